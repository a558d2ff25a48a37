// main.cpp - switchboard: the switch board's MCU in software, sprockd's SPI peer.
//
// usage: switchboard [--second-ms N] [--slave-delay-us N] [--restart-seconds N]
// Serves the board's devices under the root that TAVIX_ROOT names. The
// board's second lasts as long as the simulated clock's (sim_clock.h) unless
// --second-ms says otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server.h"
#include "sim_clock.h"

namespace {

bool ParseOption(const char* text, uint32_t min, uint32_t* out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v < min || v > 3600000ul) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sb::ServerOptions options;
    options.secondMs = hw::SimSecondMs();  // in step with the simulated host clock
    for (int i = 1; i < argc; ++i) {
        uint32_t* target = nullptr;
        uint32_t min = 0;
        if (std::strcmp(argv[i], "--second-ms") == 0) {
            target = &options.secondMs;
            min = 1;
        } else if (std::strcmp(argv[i], "--slave-delay-us") == 0) {
            target = &options.slaveDelayUs;
        } else if (std::strcmp(argv[i], "--restart-seconds") == 0) {
            target = &options.restartSeconds;
        }
        if (target == nullptr || i + 1 >= argc || !ParseOption(argv[++i], min, target)) {
            std::fprintf(stderr, "usage: %s [--second-ms N] [--slave-delay-us N] [--restart-seconds N]\n", argv[0]);
            return 2;
        }
    }
    return sb::RunSwitchboard(options);
}
