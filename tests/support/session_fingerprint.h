// session_fingerprint.h - what the REST service's log lines name a web
// session by: the first 8 hex digits of a SHA-256 of its id, worked out here
// independently of the service's code.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace tavixtest {

inline std::string SessionFingerprintOf(const std::string& id) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return text;
}

}  // namespace tavixtest
