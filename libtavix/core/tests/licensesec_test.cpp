// licensesec_test.cpp - the key context, the random password and the root
// password block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/licensesec.h"
#include "log_sink.h"
#include "temp_root.h"
#include "test_keys.h"
#include "tavix.h"

namespace {

using tavixtest::MakeTestKeyPair;
using tavixtest::TempRoot;
using tavixtest::TestKeyPair;

// One key pair for the whole test binary's process: generation is slow.
const TestKeyPair& Keys() {
    // A function-local static is built at the first call, so a run that filters out the tests
    // needing a key does not pay for the generation.
    static const TestKeyPair pair = MakeTestKeyPair(2048);
    return pair;
}

// Loads the public half into the one key context of the process. It returns false while another
// context is held, so a test that changes keys calls LicenseSecCleanup first.
bool LoadPublic() {
    return LicenseSecInitFromBuffer(Keys().publicPem.data(), Keys().publicPem.size(), 0, 1) == 1;
}
// Same as LoadPublic, but with the private flag set to 1.
bool LoadPrivate() {
    return LicenseSecInitFromBuffer(Keys().privatePem.data(), Keys().privatePem.size(), 1, 1) == 1;
}

// Returns the block, or "error N" with the code, so a caller can tell failure by the prefix. 2048
// bytes are ample: with the 2048-bit test key a block takes 481 bytes including its NUL.
std::string Encrypt(const std::string& password) {
    std::vector<char> block(2048);
    int error = 0;
    if (!LicenseEncryptPassword(password.c_str(), block.data(), block.size(), &error))
        return "error " + std::to_string(error);
    return block.data();
}

// Splits at newlines and drops them. A final newline adds no empty line, while an empty line in
// the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    // Text after the last newline counts as a line too.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

class KeyContextTest : public ::testing::Test {
protected:
    // The key context outlives the test object, so it is released here even when a failed
    // assertion ended the test early. Otherwise the next test could not load its key.
    void TearDown() override { LicenseSecCleanup(); }
};

TEST_F(KeyContextTest, RandomPasswordIsPrintableAndTerminated) {
    // Room for 16 characters, the NUL at index 16 and one guard at index 17. The length passed
    // does not count the NUL, and the guard shows that nothing is written past it.
    std::array<char, 18> buffer;
    buffer.fill('#');
    ASSERT_EQ(CreateRandomPassword(buffer.data(), 16), 1);
    for (int i = 0; i < 16; ++i) {
        // '!' to '~' are the 94 printable ASCII characters without the space.
        EXPECT_GE(buffer[i], '!');
        EXPECT_LE(buffer[i], '~');
    }
    EXPECT_EQ(buffer[16], '\0');
    EXPECT_EQ(buffer[17], '#');
    // A length of zero or a null buffer is refused with 0.
    EXPECT_EQ(CreateRandomPassword(buffer.data(), 0), 0);
    EXPECT_EQ(CreateRandomPassword(nullptr, 16), 0);
}

TEST_F(KeyContextTest, RandomPasswordCharactersAreEquallyLikely) {
    // Reducing a random byte modulo 94 would make "!" to "d" half again as
    // likely as the rest; 2000 draws per character show that plainly.
    constexpr int kPerChar = 2000;
    std::vector<char> buffer(94 * kPerChar + 1);
    ASSERT_EQ(CreateRandomPassword(buffer.data(), 94 * kPerChar), 1);
    std::array<int, 94> counts{};
    for (int i = 0; i < 94 * kPerChar; ++i) {
        // These have to be assertions that stop the test: a character out of range would index
        // outside counts in the next step.
        ASSERT_GE(buffer[i], '!');
        ASSERT_LE(buffer[i], '~');
        ++counts[buffer[i] - '!'];
    }
    for (int c = 0; c < 94; ++c) {
        // A fair draw gives 2000 per character with a standard deviation near 44, so a margin of
        // 400 is about nine deviations and chance failures are negligible. The modulo bias would
        // give about 2203 for the first 68 characters and 1469 for the other 26, so the lower
        // bound is the one that catches it.
        EXPECT_GT(counts[c], kPerChar - 400) << "character " << char('!' + c);
        EXPECT_LT(counts[c], kPerChar + 400) << "character " << char('!' + c);
    }
}

TEST_F(KeyContextTest, BlockRoundTripsThroughThePrivateKey) {
    ASSERT_TRUE(LoadPublic());
    const std::string block = Encrypt("Pa$$w0rd!~{}abcd");
    // rfind with position 0 only tests the prefix, so npos here means that Encrypt did not report
    // an error.
    ASSERT_EQ(block.rfind("error", 0), std::string::npos) << block;
    // The public key must go before the private one can be loaded, because a second load is
    // refused while a context exists.
    LicenseSecCleanup();

    ASSERT_TRUE(LoadPrivate());
    char password[64];
    int error = 0;
    ASSERT_EQ(LicenseDecryptPassword(block.c_str(), password, sizeof password, &error), 1) << error;
    EXPECT_STREQ(password, "Pa$$w0rd!~{}abcd");
}

TEST_F(KeyContextTest, BlockIsTwoMarkerLinesAroundBase64) {
    ASSERT_TRUE(LoadPublic());
    const std::string block = Encrypt("0123456789abcdef");
    const auto lines = Lines(block);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(block.back(), '\n');
    for (const std::string* marker : {&lines.front(), &lines.back()}) {
        EXPECT_EQ(marker->size(), 64u) << *marker;
        EXPECT_EQ(marker->rfind("====", 0), 0u) << *marker;
        EXPECT_NE(marker->find("Oxvane"), std::string::npos) << *marker;
    }
    EXPECT_NE(lines.front().find("Begin"), std::string::npos);
    EXPECT_NE(lines.back().find("End"), std::string::npos);
    std::string text;
    // Walks the lines between the markers, from index 1 to the one before the last, and joins them
    // so that the total base64 length can be checked.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 64u);
        // Every body line but the last must be full. 344 characters make five lines of 64 and a
        // sixth of 24.
        if (i + 2 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 64u);
        }
        text += lines[i];
    }
    // A 2048-bit block is 256 bytes: 344 base64 characters in six lines.
    EXPECT_EQ(text.size(), 344u);
    // The 131 are two marker lines of 64 characters with a newline each, plus the NUL. Adding 344
    // base64 characters and six newlines gives 481 bytes.
    EXPECT_EQ(block.size() + 1, 131u + 344u + 6u);
}

TEST_F(KeyContextTest, BlockNeedsRoomForItselfAndItsNul) {
    ASSERT_TRUE(LoadPublic());
    const std::string block = Encrypt("0123456789abcdef");
    // The size argument counts the NUL. One byte less must fail with the memory error, and the
    // exact size must succeed and be filled to its last byte.
    const size_t needed = block.size() + 1;
    std::vector<char> buffer(needed);
    int error = 0;
    EXPECT_EQ(LicenseEncryptPassword("0123456789abcdef", buffer.data(), needed - 1, &error), 0);
    EXPECT_EQ(error, LICENSE_ERROR_MEMORY);
    EXPECT_EQ(LicenseEncryptPassword("0123456789abcdef", buffer.data(), needed, &error), 1);
    EXPECT_EQ(std::strlen(buffer.data()), needed - 1);
}

TEST_F(KeyContextTest, EncryptionErrors) {
    char buffer[1024];
    int error = 0;
    // Nothing has been loaded yet in this test, so even a good password and buffer end in the
    // missing-key error.
    EXPECT_EQ(LicenseEncryptPassword("secret", buffer, sizeof buffer, &error), 0);
    EXPECT_EQ(error, LICENSE_ERROR_NO_KEY);

    ASSERT_TRUE(LoadPublic());
    EXPECT_EQ(LicenseEncryptPassword(nullptr, buffer, sizeof buffer, &error), 0);
    EXPECT_EQ(error, LICENSE_ERROR_ARGUMENT);
    // 245 bytes leave PKCS#1 v1.5 its 11 bytes of a 256-byte key; 246 do not.
    EXPECT_EQ(LicenseEncryptPassword(std::string(245, 'x').c_str(), buffer, sizeof buffer, &error), 1);
    // The buffer would hold the 481 bytes of any block under this key, so this failure comes from
    // the password length and not from lack of room.
    EXPECT_EQ(LicenseEncryptPassword(std::string(246, 'x').c_str(), buffer, sizeof buffer, &error), 0);
    EXPECT_EQ(error, LICENSE_ERROR_ARGUMENT);
}

TEST_F(KeyContextTest, EncryptedPasswordBufferLogsItsError) {
    TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("licensesec_test", nullptr), 1);
    ASSERT_TRUE(LoadPublic());
    char buffer[1024];
    // This function takes no error pointer, so the code reaches a reader only through the log. A
    // size of 10 is far below what a block needs.
    EXPECT_EQ(CreateEncryptedPasswordBuffer("secret", buffer, 10), 0);
    EXPECT_TRUE(sink.waitForText("Error creating encrypted password buffer: 6"));
    EXPECT_EQ(CreateEncryptedPasswordBuffer("secret", buffer, sizeof buffer), 1);
}

// The block is a std::string because most cases are assembled at run time from a real block. The
// name labels the case in failure messages.
struct DecryptCase {
    const char* name;
    std::string block;
    int error;
};

TEST_F(KeyContextTest, DecryptionErrors) {
    ASSERT_TRUE(LoadPublic());
    const std::string good = Encrypt("0123456789abcdef");
    LicenseSecCleanup();

    const auto lines = Lines(good);
    const std::string& begin = lines.front();
    const std::string& end = lines.back();
    // 65 is a marker of 64 characters plus its newline, so the two substr calls cut off exactly
    // the first and the last line. Missing or misplaced markers are argument errors; bad content
    // between well-placed markers is a decryption error. The short ciphertext is well-formed
    // base64, but it yields 4 bytes where the key needs 256.
    const DecryptCase cases[] = {
        {"no opening marker", good.substr(65), LICENSE_ERROR_ARGUMENT},
        {"no closing marker", good.substr(0, good.size() - 65), LICENSE_ERROR_ARGUMENT},
        {"closing marker first", end + "\n" + begin + "\n", LICENSE_ERROR_ARGUMENT},
        {"nothing between", begin + "\n" + end + "\n", LICENSE_ERROR_DECRYPT},
        {"not base64", begin + "\n!!!!****\n" + end + "\n", LICENSE_ERROR_DECRYPT},
        {"short ciphertext", begin + "\nQUJDRA==\n" + end + "\n", LICENSE_ERROR_DECRYPT},
    };
    char password[64];
    int error = 0;
    // A good block without a key context reports the missing key.
    EXPECT_EQ(LicenseDecryptPassword(good.c_str(), password, sizeof password, &error), 0);
    EXPECT_EQ(error, LICENSE_ERROR_NO_KEY);

    ASSERT_TRUE(LoadPrivate());
    for (const auto& c : cases) {
        // Reset for each case, so that the code left by the previous one cannot pass for this
        // one's.
        error = 0;
        EXPECT_EQ(LicenseDecryptPassword(c.block.c_str(), password, sizeof password, &error), 0) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // The password has 16 characters, so 16 bytes are refused and 17 are just enough.
    EXPECT_EQ(LicenseDecryptPassword(good.c_str(), password, 16, &error), 0) << "no room for the NUL";
    EXPECT_EQ(error, LICENSE_ERROR_ARGUMENT);
    EXPECT_EQ(LicenseDecryptPassword(good.c_str(), password, 17, &error), 1);
    // The error pointer is required: without it the call returns 0 even though block, key and
    // buffer are good.
    EXPECT_EQ(LicenseDecryptPassword(good.c_str(), password, sizeof password, nullptr), 0);
}

TEST_F(KeyContextTest, DamagedBlockNeverYieldsThePassword) {
    // OpenSSL 3.2 and later turn a bad PKCS#1 v1.5 block into random bytes
    // instead of an error; either way the password must not come back.
    ASSERT_TRUE(LoadPublic());
    const std::string good = Encrypt("0123456789abcdef");
    LicenseSecCleanup();
    ASSERT_TRUE(LoadPrivate());
    // The opening line takes offsets 0 to 64, and body lines follow at 65, 130 and 195 with their
    // newlines at 129 and 194. The three offsets therefore hit base64 characters in the first
    // three body lines, not a marker or a newline.
    for (size_t at : {size_t{70}, size_t{100}, size_t{200}}) {
        std::string damaged = good;
        // Picking 'B' where an 'A' already stands guarantees a change, and both letters are
        // base64, so the damage reaches the decryption instead of being caught as bad encoding.
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        // Random bytes returned in place of an error can be as long as the largest message, 245
        // bytes for this key, so the buffer is larger than a password needs.
        char password[300] = {};
        int error = 0;
        int ok = LicenseDecryptPassword(damaged.c_str(), password, sizeof password, &error);
        if (ok)
            EXPECT_STRNE(password, "0123456789abcdef") << "damaged at " << at;
        else
            EXPECT_TRUE(error == LICENSE_ERROR_DECRYPT || error == LICENSE_ERROR_ARGUMENT) << error;
    }
}

TEST_F(KeyContextTest, OnlyOneContextAtATime) {
    ASSERT_TRUE(LoadPublic());
    // The second load must fail and leave the first context usable; 256 bytes is the size of the
    // 2048-bit key.
    EXPECT_FALSE(LoadPublic());
    EXPECT_EQ(tavix::KeyContextSize(), 256u) << "the first key stays";
    LicenseSecCleanup();
    LicenseSecCleanup();  // harmless without a context
    EXPECT_FALSE(tavix::HaveKeyContext());
    EXPECT_TRUE(LoadPublic());
}

TEST_F(KeyContextTest, KeyFilesByName) {
    TempRoot root;
    root.writeFile("/keys/public.pem", Keys().publicPem);
    root.writeFile("/keys/PUBLIC.PEM", Keys().publicPem);
    root.writeFile("/keys/private.pem", Keys().privatePem);
    root.writeFile("/keys/public.der",
                   std::string(Keys().publicDer.begin(), Keys().publicDer.end()));
    root.writeFile("/keys/garbage.pem", "not a key\n");
    // isPrivate is what the caller asks for, and loads is the expected outcome. A PEM file must
    // match the request, so the private file asked for as public fails, while the DER file loads
    // under either flag. The extension is accepted in capitals too.
    struct Case {
        const char* path;
        uint32_t isPrivate;
        bool loads;
    } cases[] = {
        {"/keys/public.pem", 0, true},  {"/keys/PUBLIC.PEM", 0, true}, {"/keys/private.pem", 1, true},
        {"/keys/public.der", 0, true},  {"/keys/public.der", 1, true}, {"/keys/private.pem", 0, false},
        {"/keys/garbage.pem", 0, false}, {"/keys/missing.pem", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LicenseSecInit(root.path(c.path).c_str(), c.isPrivate), c.loads ? 1 : 0) << c.path;
        EXPECT_EQ(tavix::HaveKeyContext(), c.loads) << c.path << ": a failed load leaves no context";
        // Needed after each case that loads, since the next LicenseSecInit would be refused while
        // a context is held.
        LicenseSecCleanup();
    }
    // A DER key is public whatever was asked: its block decrypts with the private key.
    ASSERT_EQ(LicenseSecInit(root.path("/keys/public.der").c_str(), 1), 1);
    const std::string block = Encrypt("from a der key");
    LicenseSecCleanup();
    ASSERT_TRUE(LoadPrivate());
    char password[64];
    int error = 0;
    ASSERT_EQ(LicenseDecryptPassword(block.c_str(), password, sizeof password, &error), 1);
    EXPECT_STREQ(password, "from a der key");
}

TEST_F(KeyContextTest, PrivateKeyEncryptsForThePublicKey) {
    // The other direction, which the firmware header's key uses.
    ASSERT_TRUE(LoadPrivate());
    // The bytes all differ, so a shifted or shortened result cannot compare equal.
    const uint8_t key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    std::vector<uint8_t> cipher(256), plain(256);
    size_t n = 0;
    ASSERT_TRUE(tavix::RsaEncryptWithKey(key, sizeof key, cipher.data(), cipher.size(), &n));
    // The output has the full key size, 256 bytes, however short the input is.
    ASSERT_EQ(n, 256u);
    LicenseSecCleanup();
    ASSERT_TRUE(LoadPublic());
    size_t m = 0;
    ASSERT_TRUE(tavix::RsaDecryptWithKey(cipher.data(), n, plain.data(), plain.size(), &m));
    ASSERT_EQ(m, sizeof key);
    EXPECT_EQ(std::memcmp(plain.data(), key, sizeof key), 0);
    cipher[100] ^= 0x40;
    // Depending on the OpenSSL version, the damaged block may fail or decrypt to other bytes, so
    // only the combination of success, equal length and equal bytes is ruled out. The && order
    // matters: after a failed call, plain may still hold the key from the first decryption, and it
    // is not looked at then.
    EXPECT_FALSE(tavix::RsaDecryptWithKey(cipher.data(), n, plain.data(), plain.size(), &m) &&
                 m == sizeof key && std::memcmp(plain.data(), key, sizeof key) == 0);
}

}  // namespace
