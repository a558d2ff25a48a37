// firmware_maker.h - firmware files as the maker ships them, for tests.
//
// ProtectFirmwareFile turns a file whose header carries the plain 24-byte
// file key (as the switch board's BuildFirmwareFile writes it) into the
// shipped form: the key block is one RSA block made with the test private
// key (PKCS#1 v1.5 type 1) and header flags bit 0 is clear. The key pair is
// made at test time (a 512-bit RSA key holds the 64-byte block); no key or
// firmware file is ever kept in the tree. DamageFirmwareFile gives the
// broken variants the tests feed the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavixtest {

inline constexpr unsigned kFirmwareKeyBits = 512;

std::vector<uint8_t> ProtectFirmwareFile(const std::vector<uint8_t>& plainKeyFile, const std::string& privatePem);

enum class FirmwareDamage {
    ShortHeader,   // 71 bytes only
    BadMagic,      // "OXFX"
    Version2,      // version 2
    KeyFlagSet,    // flags bit 0 already set
    MarkZero,      // mark byte 0
    WrongKey,      // the key block does not open with the installed key
    BodyByte,      // one body byte flipped: the switch board's digest fails
};
std::vector<uint8_t> DamageFirmwareFile(std::vector<uint8_t> protectedFile, FirmwareDamage damage);

// A self-signed certificate for 127.0.0.1 and localhost and its key in one
// PEM text, made with the openssl command line tool (for the status page
// and the web server).
std::string MakeTestCertificatePem();

}  // namespace tavixtest
