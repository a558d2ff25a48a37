// Compiled layout image files: the bit layout of the image records, and the
// readers and writer of "__pending" and "__active".
#include <gtest/gtest.h>


#include <cstring>
#include <functional>
#include <string>

#include "file_size_limit.h"
#include "gzip_bytes.h"
#include "saved_objects.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using tavixtest::Gunzip;
using tavixtest::Gzip;

// Renders bytes as two-digit lowercase hex with a space before each byte but the first, so the
// expected strings can be typed as a plain dump. The buffer of 4 holds exactly a space, two digits
// and the NUL. The cast to unsigned char matters: a signed 0xAB would be widened to ffffffab and
// cut to " ff".
std::string Hex(const void* data, size_t size) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(byte, sizeof byte, i ? " %02x" : "%02x", static_cast<const unsigned char*>(data)[i]);
        out += byte;
    }
    return out;
}

// Each row sets a few fields in a zeroed record and compares the whole record, so a field that
// spills into a neighbour fails too. The flag bits start at byte 4: trimIndex covers bits 5 to 8,
// so 6 gives c0 in byte 4, while 8 crosses into byte 5 as 01. conversation is bit 9 (02) and its
// four fields are bits 10 to 13 (3c), together 3e.
TEST(CompiledLayoutRecords, ProcessorFieldsLandOnTheirBits) {
    struct Case {
        const char* what;
        std::function<void(CompiledTapProcessor&)> set;
        const char* bytes;
    } cases[] = {
        {"ids and masks",
         [](CompiledTapProcessor& p) {
             p.id = 0x1234;
             p.programRef = COMPILED_PROGRAM_FILTER | 5;
             p.portsSelectIn = 0x00ABCDEF;
             p.portsSelectOut = 0x00FFF000;
         },
         "34 12 05 80 00 00 00 00 ef cd ab 00 00 f0 ff 00"},
        {"fixed bits", [](CompiledTapProcessor& p) { p.fixedBit0 = p.fixedBit4 = 1; },
         "00 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00"},
        {"dedup, balance, trailer",
         [](CompiledTapProcessor& p) { p.deduplicate = p.loadBalance = p.timestamp = 1; },
         "00 00 00 00 0e 00 00 00 00 00 00 00 00 00 00 00"},
        {"trim index 6", [](CompiledTapProcessor& p) { p.trimIndex = 6; },
         "00 00 00 00 c0 00 00 00 00 00 00 00 00 00 00 00"},
        {"trim index bit 3", [](CompiledTapProcessor& p) { p.trimIndex = 8; },
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"},
        {"conversation and its fields",
         [](CompiledTapProcessor& p) {
             p.conversation = 1;
             p.conversationFields = 0xF;
         },
         "00 00 00 00 00 3e 00 00 00 00 00 00 00 00 00 00"},
        {"dedup options", [](CompiledTapProcessor& p) { p.dedupOptions = 3; },
         "00 00 00 00 00 c0 00 00 00 00 00 00 00 00 00 00"},
        {"timestamp code", [](CompiledTapProcessor& p) { p.timestampCode = 1; },
         "00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        CompiledTapProcessor p;
        // The setters assign a few fields each, and the remaining bytes are compared as well, so
        // they must start at zero.
        memset(&p, 0, sizeof p);
        c.set(p);
        EXPECT_EQ(Hex(&p, sizeof p), c.bytes) << c.what;
    }
}

class ImageFile : public ::testing::Test {
protected:
    void SetUp() override { root.makeDir("/var/hwconfig/layouts"); }
    std::string Path() const { return root.path("/var/hwconfig/layouts/__pending"); }
    void Put(const std::string& content) const { root.writeFile("/var/hwconfig/layouts/__pending", content); }
    // Returned as a string so that tests can cut it, patch it and pass it to Gzip; the bytes may
    // contain NULs, which the iterator constructor keeps.
    static std::string Image(uint32_t id = 9, const char* name = "Lab") {
        std::vector<uint8_t> bytes = tavixtest::MakeMinimalImage(id, name);
        return std::string(bytes.begin(), bytes.end());
    }

    tavixtest::TempRoot root;
};

TEST_F(ImageFile, EmptyLayoutImageIsWrittenAsOneGzipStreamAndReadsBack) {
    const std::string image = Image();
    ASSERT_EQ(image.size(), 156u);  // 58 + 96 + 2
    // Header and the first port entry, by offset.
    EXPECT_EQ(Hex(image.data(), 60),
              "9c 00 00 00 01 00 00 00 09 00 00 00 4c 61 62 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 18 00 00 00 04 00 60 00 00 00 60 00 f0 10");

    // The writer gets no length argument, so the image's own size word has to be right before the
    // call.
    ASSERT_EQ(WriteCompiledTapLayout(Path().c_str(), reinterpret_cast<const CompiledTapLayout*>(image.data())), 1);
    std::string file = root.readFile("/var/hwconfig/layouts/__pending");
    EXPECT_EQ(file.substr(0, 2), "\x1F\x8B");  // no record header
    // value_or turns a failed inflate into an empty string, which then fails the comparison
    // instead of throwing.
    EXPECT_EQ(Gunzip(file).value_or(""), image);

    CompiledTapLayout* back = ReadCompiledTapLayout(Path().c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), back->size), image);
    // Equal offsets mean that the processor section holds no bytes.
    EXPECT_EQ(back->processorSectionOffset, 96);
    EXPECT_EQ(back->programSectionOffset, 96);
    FreeCompiledTapLayout(back);

    CompiledTapLayoutInfo head;
    ASSERT_EQ(ReadCompiledTapLayoutInfo(Path().c_str(), &head), 1);
    EXPECT_EQ(head.size, 156u);
    EXPECT_EQ(head.version, 1);
    EXPECT_EQ(head.layoutId, 9u);
    EXPECT_STREQ(head.layoutName, "Lab");
}

// The two readers are checked side by side because they differ: the whole-image reader needs a
// size word that is within the limit and covered by intact content, while the head reader accepts
// some files whose later part is unusable.
TEST_F(ImageFile, ReadersRefuseWhatMustNotReachTheSwitchBoard) {
    // Overwrites the first four bytes, the size word, and leaves the content at 156 bytes.
    auto withSize = [](uint32_t size) {
        std::string image = Image();
        memcpy(image.data(), &size, sizeof size);
        return image;
    };
    std::string oversize = withSize(COMPILED_LAYOUT_MAX_SIZE + 1);
    // The content is padded to the announced 131073 bytes, so the limit is the one thing wrong and
    // the row cannot fail for missing content.
    oversize.resize(COMPILED_LAYOUT_MAX_SIZE + 1);
    std::string good = Gzip(Image());
    std::string badCrc = good;
    // A gzip stream ends in a 4-byte CRC and a 4-byte length, so the byte 8 from the end is the
    // first of the CRC.
    badCrc[badCrc.size() - 8] ^= 0x40;
    // The size word 40 is below the 58-byte header, so both readers refuse it; 200 exceeds the 156
    // bytes present, which only the whole-image reader notices. Cutting 6 bytes leaves the
    // compressed data complete but the 8-byte trailer broken, so the head can still be read.
    struct Case {
        const char* what;
        std::string file;  // empty: no file
        bool image;        // ReadCompiledTapLayout succeeds
        bool head;         // ReadCompiledTapLayoutInfo succeeds
    } cases[] = {
        {"good", good, true, true},
        {"size word 131073", Gzip(oversize), false, true},
        {"size word below the header", Gzip(withSize(40)), false, false},
        {"size word past the content", Gzip(withSize(200)), false, true},
        {"not gzip", Image(), false, false},
        {"stream cut short", good.substr(0, good.size() - 6), false, true},
        {"bad checksum", badCrc, false, false},  // a small image inflates whole, checksum and all
        {"shorter than a head", Gzip(Image().substr(0, 30)), false, false},
        {"empty file", std::string(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(c.file);
        CompiledTapLayout* image = ReadCompiledTapLayout(Path().c_str());
        EXPECT_EQ(image != nullptr, c.image);
        // Refused rows pass null here, so the free function has to accept it.
        FreeCompiledTapLayout(image);
        CompiledTapLayoutInfo head;
        EXPECT_EQ(ReadCompiledTapLayoutInfo(Path().c_str(), &head), c.head ? 1 : 0);
    }
    unlink(Path().c_str());
    EXPECT_EQ(ReadCompiledTapLayout(Path().c_str()), nullptr);
    CompiledTapLayoutInfo head;
    EXPECT_EQ(ReadCompiledTapLayoutInfo(Path().c_str(), &head), 0);
    EXPECT_EQ(ReadCompiledTapLayoutInfo(nullptr, &head), 0);
    EXPECT_EQ(ReadCompiledTapLayout(nullptr), nullptr);
}

TEST_F(ImageFile, WriterRefusesImpossibleSizesAndKeepsTheOldFileOnFailure) {
    std::string image = Image();
    auto* header = reinterpret_cast<CompiledTapLayout*>(image.data());
    // One byte more than the 58-byte header is still refused: a size that merely covers the header
    // is not enough.
    header->size = 59;
    EXPECT_EQ(WriteCompiledTapLayout(Path().c_str(), header), 0);
    EXPECT_FALSE(root.exists("/var/hwconfig/layouts/__pending"));
    EXPECT_EQ(WriteCompiledTapLayout(nullptr, header), 0);
    EXPECT_EQ(WriteCompiledTapLayout(Path().c_str(), nullptr), 0);

    header->size = static_cast<uint32_t>(image.size());
    ASSERT_EQ(WriteCompiledTapLayout(Path().c_str(), header), 1);
    const std::string before = root.readFile("/var/hwconfig/layouts/__pending");
    std::string big(COMPILED_LAYOUT_MAX_SIZE, '\0');
    // The multiplied index scatters the bytes so that gzip cannot shrink the buffer below the
    // 4096-byte file limit set further down. A buffer of zeros would compress to a few hundred
    // bytes and the write would succeed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto* bigHeader = reinterpret_cast<CompiledTapLayout*>(big.data());
    // Set after the fill, which has overwritten the size word. The value is the limit itself, so
    // the refusal has to come from the failing write and not from the size.
    bigHeader->size = COMPILED_LAYOUT_MAX_SIZE;
    {
        tavixtest::ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
        EXPECT_EQ(WriteCompiledTapLayout(Path().c_str(), bigHeader), 0);
    }
    // A write that fails partway must leave the earlier image byte for byte, so the target cannot
    // be truncated before the new content is complete.
    EXPECT_EQ(root.readFile("/var/hwconfig/layouts/__pending"), before);
}

}  // namespace
