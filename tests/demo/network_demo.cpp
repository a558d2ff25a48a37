// network_demo - the network settings, the live network status and a
// configuration backup on a running appliance (sprockd under TAVIX_ROOT):
// shows the status read from the status files the root holds (the demo links
// the host's own, read-only), saves settings, asks the daemon to apply them
// (its platform script is a recording stub), and backs the configuration up
// and restores it.
#include <cstdio>
#include <cstring>
#include <string>

#include "tavix.h"

namespace {

void PrintStatus() {
    NetworkInfo info;
    // On failure the function returns before reading info, which has no initial values.
    if (!QueryNetworkInfo(&info)) {
        std::printf("  the network status cannot be read (no \"eth0\" MAC address or interface list)\n");
        return;
    }
    std::printf("  host name %s, MAC of %s %s\n", info.hostname, g_szIface, info.mac);
    for (uint32_t i = 0; i < info.addressCount; ++i) {
        const NetworkAddress& a = info.addresses[i];
        // Family 2 is AF_INET; any other value is printed as IPv6.
        std::printf("  address %s/%u (%s)\n", a.address, a.prefixLength, a.family == 2 ? "IPv4" : "IPv6");
    }
    std::printf("  IPv4 gateway %s, IPv6 gateway %s\n", info.ipv4Gateway[0] ? info.ipv4Gateway : "none",
                info.ipv6Gateway[0] ? info.ipv6Gateway : "none");
    for (uint32_t i = 0; i < info.dnsCount; ++i) std::printf("  name server %s\n", info.dnsServers[i].address);
}

// Collects the backup in the std::string passed as user. The explicit length matters because the
// data is binary and may contain zero bytes.
int CollectBytes_Callback(void* user, const void* data, int length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 1;
}

}  // namespace

int main(int, char** argv) {
    InitializeLog(argv[0], nullptr);
    TavixHandle handle;
    if (!InitTavix(&handle)) {
        std::fprintf(stderr, "network_demo: cannot reach sprockd\n");
        return 1;
    }
    // Only a failed RestartNetworking or a failed chunked restore turns this to 1; the other
    // results are just printed.
    int status = 0;
    std::printf("== Live network status (read only)\n");
    PrintStatus();

    std::printf("\n== Saving network settings and asking sprockd to apply them\n");
    NetworkCfg cfg{};
    std::snprintf(cfg.ipaddr, sizeof cfg.ipaddr, "192.0.2.10");
    std::snprintf(cfg.netmask, sizeof cfg.netmask, "255.255.255.0");
    std::snprintf(cfg.gatewayip, sizeof cfg.gatewayip, "192.0.2.1");
    std::printf("  WriteNetworkCfg: %d\n", WriteNetworkCfg(&cfg));
    // The address and netmask stay as in the accepted call, so the gateway alone accounts for a
    // different result.
    std::snprintf(cfg.gatewayip, sizeof cfg.gatewayip, "1.2.3.4\ndhcp=on");
    std::printf("  WriteNetworkCfg with a line break in the gateway: %d (refused, file kept)\n", WriteNetworkCfg(&cfg));
    std::printf("  SetHostname(\"lumora-demo\"): %d, SetHostname(\"bad name\"): %d\n", SetHostname("lumora-demo"),
                SetHostname("bad name"));
    int restarted = RestartNetworking(&handle, 1);
    std::printf("  RestartNetworking: %d\n", restarted);
    if (!restarted) status = 1;

    std::printf("\n== Backup and restore\n");
    std::string backup;
    int made = CreateBackupFile(CollectBytes_Callback, &backup);
    std::printf("  CreateBackupFile: %d, %zu bytes\n", made, backup.size());
    RestoreBackupState state;
    // The three steps must run in this order, and && skips the rest once one fails, so the end
    // step never follows a failed piece. The whole backup goes in as a single piece.
    int restored = BeginRestoreBackupFile(&state) &&
                   RestoreBackupFileBytes(&state, backup.data(), static_cast<int>(backup.size())) &&
                   EndRestoreBackupFile(&state);
    std::printf("  chunked restore of it: %d\n", restored);
    if (!restored) status = 1;
    // Works on a copy, leaving backup intact.
    std::string damaged = backup;
    // Flips a single bit of the middle byte and keeps the length: for 1000 bytes, bit 5 of byte
    // 500. The restore thus gets a file of the right size whose content differs in one place.
    damaged[damaged.size() / 2] ^= 0x20;
    // This restore takes the whole buffer in one call, unlike the stepwise one above, and its
    // result does not affect the exit status.
    std::printf("  restore of a damaged copy: %d (refused, configuration kept)\n",
                RestoreBackupFile(damaged.data(), damaged.size()));
    ShutdownTavix(&handle);
    return status;
}
