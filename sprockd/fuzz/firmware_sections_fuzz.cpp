// firmware_sections_fuzz.cpp - a firmware file header as an uploading
// program might hand it to the library, and the host section chunks the
// switch board might send after an apply, through caching, finalize and (for
// sections that pass) flashing into small partitions of a scratch root. The
// first input byte says how many of the following bytes form the header;
// the rest is cut into chunk payloads of up to 3940 bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/firmware.h"
#include "firmware_maker.h"
#include "firmware_update.h"
#include "temp_root.h"
#include "test_keys.h"

namespace {

constexpr size_t kPayloadArea = 3940;  // packet bytes 148 to the CRC at 4088

int NoRestart() { return -1; }

struct Fixture {
    tavixtest::TempRoot root;
    FirmwareTransferShared* fw = new FirmwareTransferShared{};
    Fixture() {
        tavixtest::InstallTestPublicKey(root, tavixtest::kFirmwareKeyBits);
        InitializeLog("firmware_sections_fuzz", nullptr);  // records go nowhere
        FirmwareSettings& s = FirmwareSettingsOf();
        s.finalizeFailWaitMs = s.flashFailWaitMs = 0;
        s.restart = NoRestart;
    }
    void Partitions() {
        root.writeFile("/dev/mtd2", std::string(65536, '\0'));
        root.writeFile("/dev/mtd3", std::string(65536, '\0'));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;  // its root goes away at exit
    Fixture* f = &fixture;
    if (size < 1 || size > 16 * kPayloadArea) return 0;
    size_t headerLength = data[0] < size - 1 ? data[0] : size - 1;
    std::vector<uint8_t> header(data + 1, data + 1 + headerLength);
    tavix::CheckFirmwareHeader(header.data(), header.size());

    const uint8_t* rest = data + 1 + headerLength;
    size_t left = size - 1 - headerLength;
    std::memset(f->fw, 0, sizeof *f->fw);
    auto* update = static_cast<FirmwareUpdate*>(std::calloc(1, sizeof(FirmwareUpdate)));
    update->active = 1;
    update->needed = static_cast<uint8_t>(1 + (data[0] & 1));
    update->status = f->fw;
    f->Partitions();
    while (left > 0) {
        uint8_t chunk[kPayloadArea] = {};
        size_t n = left < kPayloadArea ? left : kPayloadArea;
        std::memcpy(chunk, rest, n);
        ReceiveFirmwareSection(update, chunk);
        rest += n;
        left -= n;
    }
    FinalizeFirmwareUpdate(update, nullptr);
    FreeFirmwareUpdate(update);
    return 0;
}
