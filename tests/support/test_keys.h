// test_keys.h - a fresh RSA key pair per test, standing in for the maker's.
//
// The appliance holds only the maker's public key; tests make their own pair
// and install the public half where the library looks for it. No key is
// ever kept in the tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavixtest {

struct TestKeyPair {
    std::string publicPem;           // SubjectPublicKeyInfo, PEM
    std::string privatePem;          // PKCS#8, PEM, no pass phrase
    std::vector<uint8_t> publicDer;  // SubjectPublicKeyInfo, DER
};

// Generates an RSA key pair of the given size; throws when OpenSSL fails.
TestKeyPair MakeTestKeyPair(unsigned bits = 2048);

class TempRoot;

// Makes a pair, installs its public half as "/usr/share/ox_key/public.pem"
// of the root and returns it.
TestKeyPair InstallTestPublicKey(const TempRoot& root, unsigned bits = 2048);

}  // namespace tavixtest
