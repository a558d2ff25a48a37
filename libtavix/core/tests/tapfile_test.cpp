// Record files: golden bytes of each record, the header rules, damaged files
// and failed writes.
#include <gtest/gtest.h>


#include <cstring>
#include <string>

#include "file_size_limit.h"
#include "gzip_bytes.h"
#include "log_sink.h"
#include "tavix.h"
#include "temp_root.h"

namespace {

using tavixtest::Gunzip;
using tavixtest::Gzip;

// Expected record bytes, placed by offset independently of the structs.
struct Golden {
    // Starts as all zeros, so a byte that no setter names is expected to be zero in the record
    // too, padding and text tails included.
    std::string bytes;
    explicit Golden(size_t size) : bytes(size, '\0') {}
    // Copies the characters without their null; the zero fill already provides it. The caller must
    // keep at plus the text length within the size given to the constructor.
    Golden& text(size_t at, const char* s) {
        memcpy(&bytes[at], s, strlen(s));
        return *this;
    }
    Golden& u8(size_t at, uint8_t v) {
        bytes[at] = static_cast<char>(v);
        return *this;
    }
    // Low byte first, whatever the byte order of the machine: u16(168, 256) puts 00 at 168 and 01
    // at 169.
    Golden& u16(size_t at, uint16_t v) { return u8(at, v & 0xFF).u8(at + 1, v >> 8); }
    Golden& u32(size_t at, uint32_t v) { return u16(at, v & 0xFFFF).u16(at + 2, v >> 16); }
};

// Builds the 8 bytes in front of the compressed record: magic at 0, version at 4 and type at 6.
// They are not compressed themselves.
std::string Header(uint32_t magic, uint16_t version, uint16_t type) {
    return Golden(8).u32(0, magic).u16(4, version).u16(6, type).bytes;
}

// Takes the raw bytes of the object, padding too, so a record must be zeroed before its fields are
// set or the comparison would read leftovers.
template <class T>
std::string Bytes(const T& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

TapFilter GoldenFilter() {
    TapFilter f;
    memset(&f, 0, sizeof f);
    strcpy(f.name, "Web servers;1");
    strcpy(f.description, "front end");
    f.id = 7;
    strcpy(f.expression, "${web} and tcp port 80");
    return f;
}

TapRule GoldenRule() {
    TapRule r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "Dedup web");
    strcpy(r.description, "d");
    r.id = 12;
    r.options.deduplicate = 1;
    // A two-bit value of 2 sets the upper of its bits, which is bit 2 of the option byte. With
    // bits 0, 3, 4, 5 and 6 for the switches this makes 1 + 4 + 8 + 16 + 32 + 64 = 0x7D.
    r.options.dedupOptions = 2;
    r.options.trim = 1;
    r.options.slice = 1;
    r.options.loadBalance = 1;
    r.options.timestamp = 1;
    r.options.timestampType = 1;
    r.options.loadBalanceType = 1;
    r.options.loadBalanceFlags = TAP_LB_FLAG_IP | TAP_LB_FLAG_MAC;
    r.options.trimLength = 256;
    r.options.sliceOffset = 14;
    r.options.sliceLength = 100;
    strcpy(r.expression, "tcp");
    return r;
}

TapLayout GoldenLayout() {
    TapLayout l;
    memset(&l, 0, sizeof l);
    l.id = 3;
    strcpy(l.name, "Lab");
    strcpy(l.description, "two ports");
    l.ports[0].type = TAP_PORT_TOOL;
    l.ports[0].autoNegotiate = 1;
    l.ports[0].uplink = 1;
    l.ports[0].speed = TAP_PORT_SPEED_10G;
    strcpy(l.ports[0].name, "uplink-a");
    // The last port checks the stride of the array: 1060 + 23 * 40 = 1980, with the speed in the
    // byte after that. The 24 ports end at 2020, where the processor count begins.
    l.ports[23].speed = TAP_PORT_SPEED_1G;
    l.processorCount = 2;
    l.processors[0].id = 5;
    l.processors[0].enabled = 1;
    strcpy(l.processors[0].name, "c1");
    l.processors[0].ruleId = 12;
    l.processors[0].portsSelectIn = 0x1;
    l.processors[0].portsSelectOut = 0x800000;
    // The largest id that fits beside the enabled flag, which is the top bit of the same 16 bits.
    // Id 5 with the flag set is stored as 0x8005, and this one, not enabled, stays 0x7FFF.
    l.processors[1].id = 0x7FFF;
    l.dedupIgnoreTTL = 1;
    l.dedupIgnoreMac = 1;
    l.dedupIgnoreIp = 1;
    return l;
}

struct GoldenCase {
    const char* what;
    uint32_t type;
    std::string record;
    std::string golden;
    // Size of the leading part of the record that FileIoReadInfo fills. For a layout it ends at
    // 1060, just before the ports; for a filter or a rule it ends at 164.
    size_t infoSize;
};

// Pairs the bytes of each struct with bytes placed by hand. If a field moves, the two disagree,
// and files already saved would be read wrongly, so the offsets must not simply be adjusted to a
// changed struct.
std::vector<GoldenCase> GoldenCases() {
    return {
        {"filter", TAP_RECORD_FILTER, Bytes(GoldenFilter()),
         Golden(676).text(0, "Web servers;1").text(32, "front end").u32(160, 7).text(164, "${web} and tcp port 80").bytes,
         164},
        {"rule", TAP_RECORD_RULE, Bytes(GoldenRule()),
         Golden(688)
             .text(0, "Dedup web")
             .text(32, "d")
             .u32(160, 12)
             .u8(164, 0x7D)  // dedup, sub-option bit 2, trim, slice, balance, trailer
             .u8(165, 1)
             .u8(166, 0x29)  // conversation, fields IP | MAC
             .u16(168, 256)
             .u16(170, 14)
             .u16(172, 100)
             .text(176, "tcp")
             .bytes,
         164},
        {"layout", TAP_RECORD_LAYOUT, Bytes(GoldenLayout()),
         Golden(8940)
             .u32(0, 3)
             .text(4, "Lab")
             .text(36, "two ports")
             .u8(1060, 0x0D)  // tool, auto-negotiation, uplink
             .u8(1061, 2)
             .text(1068, "uplink-a")
             .u8(1060 + 23 * 40 + 1, 1)
             .u16(2020, 2)
             .u16(2024, 0x8005)  // id 5, enabled
             .text(2026, "c1")
             .u16(2050, 12)
             .u32(2052, 0x1)
             .u32(2056, 0x800000)
             .u16(2060, 0x7FFF)  // id 32767, disabled
             .u8(8936, 0x25)     // TTL, MAC, IP
             .bytes,
         1060},
    };
}

class TapFile : public ::testing::Test {
protected:
    void SetUp() override { InitializeLog("tapfile_test", nullptr); }
    std::string Path(const char* name = "rec") const { return root.path(std::string("/var/hwconfig/") + name); }
    // Writes the content as given, without the record writer, which lets a test store files that
    // the writer would not produce.
    void Put(const std::string& content, const char* name = "rec") const {
        root.writeFile(std::string("/var/hwconfig/") + name, content);
    }

    tavixtest::TempRoot root;
    tavixtest::LogSink log;
};

TEST_F(TapFile, EachRecordWritesItsGoldenBytesAndReadsBack) {
    for (const GoldenCase& c : GoldenCases()) {
        SCOPED_TRACE(c.what);
        // Stops here on a mismatch, since the file checks below would only repeat the same error.
        ASSERT_EQ(c.record, c.golden) << "struct layout differs from the record table";
        std::string record = c.record;
        ASSERT_EQ(FileIoWriteData(Path().c_str(), TAP_FILE_VERSION, c.type, record.data()), 1);
        std::string file = root.readFile("/var/hwconfig/rec");
        ASSERT_GT(file.size(), 10u);
        // The version on disk is 1 with the writer flag 0x8000 added, which gives 0x8001.
        EXPECT_EQ(file.substr(0, 8), Header(TAP_FILE_MAGIC, 0x8001, static_cast<uint16_t>(c.type)));
        // The same start of the file spelled out byte by byte, so a wrong byte order in the Header
        // helper could not hide.
        EXPECT_EQ(file.substr(0, 6), std::string("\x10\x99\x22\x0F\x01\x80", 6));
        // The two gzip identification bytes come directly after the header.
        EXPECT_EQ(file.substr(8, 2), "\x1F\x8B");
        EXPECT_EQ(Gunzip(file, 8).value_or("<not gzip>"), c.golden);

        // Filled with 0xAA so that bytes the read does not deliver show up as a difference.
        std::string back(c.record.size(), '\xAA');
        ASSERT_EQ(FileIoReadData(Path().c_str(), c.type, back.data()), 1);
        EXPECT_EQ(back, c.golden);
        // Holds exactly the info part, and the result must equal the start of the full record.
        std::string info(c.infoSize, '\xAA');
        ASSERT_EQ(FileIoReadInfo(Path().c_str(), c.type, info.data()), 1);
        EXPECT_EQ(info, c.golden.substr(0, c.infoSize));
    }
}

TEST_F(TapFile, VersionTableHasOneRowPerRecordType) {
    ASSERT_EQ(g_nTapFileVersions, 3u);
    const uint32_t types[] = {TAP_RECORD_LAYOUT, TAP_RECORD_FILTER, TAP_RECORD_RULE};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_tapFileVersions[i].version, 1);
        EXPECT_EQ(g_tapFileVersions[i].recordType, types[i]);
        // Compares addresses: the lookup returns the row of the table itself, not a copy.
        EXPECT_EQ(GetFileIOVersion(types[i], 1), &g_tapFileVersions[i]);
    }
    // Type and version must both match: a known type with version 2 finds nothing, nor does type 4
    // with version 1.
    EXPECT_EQ(GetFileIOVersion(1, 2), nullptr);
    EXPECT_EQ(GetFileIOVersion(4, 1), nullptr);
    EXPECT_EQ(GetFileIOVersion(0x10002, 1), &g_tapFileVersions[1]);  // 16-bit compare
}

TEST_F(TapFile, DamagedOrForeignFilesFailWithAClearMessage) {
    const std::string filter = Bytes(GoldenFilter());
    const std::string layout = Bytes(GoldenLayout());
    const std::string filterHeader = Header(TAP_FILE_MAGIC, 0x8001, TAP_RECORD_FILTER);
    std::string gzFilter = Gzip(filter);
    std::string badCrc = gzFilter;
    // A gzip stream ends with a 4-byte checksum and a 4-byte length, so this flips one bit in the
    // checksum while the compressed data stays intact.
    badCrc[badCrc.size() - 8] ^= 0x01;
    // A full read needs all 676 bytes of a filter and a sound gzip trailer, so a record that is
    // complete but has its trailer cut off still fails. An info read needs only the first 164
    // bytes, so the 600-byte body passes there. Bytes beyond the record are accepted.
    struct Case {
        const char* what;
        std::string content;
        bool infoOnly;
        uint32_t type;
        bool ok;
        const char* message;  // nullptr: none asserted
    } cases[] = {
        {"writer flag clear", Header(TAP_FILE_MAGIC, 0x0001, TAP_RECORD_FILTER) + gzFilter, false, TAP_RECORD_FILTER,
         true, nullptr},
        {"version 2", Header(TAP_FILE_MAGIC, 0x8002, TAP_RECORD_FILTER) + gzFilter, false, TAP_RECORD_FILTER, false,
         "Error, unexpected filter file version found: 2, type: 2"},
        {"wrong magic", Header(0x12345678, 0x8001, TAP_RECORD_FILTER) + gzFilter, false, TAP_RECORD_FILTER, false,
         "Error expected filter file identifier of (0xf229910) but got (0x12345678) instead"},
        {"empty file", "", false, TAP_RECORD_FILTER, false, "Error reading header (8 bytes)"},
        {"short header", filterHeader.substr(0, 5), true, TAP_RECORD_FILTER, false, "Error reading header (8 bytes)"},
        {"filter read as rule", filterHeader + gzFilter, false, TAP_RECORD_RULE, false,
         "Invalid type type: 2, expected: 3"},
        {"filter info read as rule", filterHeader + gzFilter, true, TAP_RECORD_RULE, false,
         "Invalid type type: 2, expected: 3"},
        {"layout info among filters", Header(TAP_FILE_MAGIC, 0x8001, TAP_RECORD_LAYOUT) + Gzip(layout), true,
         TAP_RECORD_FILTER, false, "Invalid type type: 1, expected: 2"},
        {"body not gzip", filterHeader + filter, false, TAP_RECORD_FILTER, false, "holds no gzip stream"},
        {"header only", filterHeader, true, TAP_RECORD_FILTER, false, "holds no gzip stream"},
        {"600-byte body", filterHeader + Gzip(filter.substr(0, 600)), false, TAP_RECORD_FILTER, false,
         "holds a short or damaged record"},
        {"600-byte body, info", filterHeader + Gzip(filter.substr(0, 600)), true, TAP_RECORD_FILTER, true, nullptr},
        {"longer body", filterHeader + Gzip(filter + std::string(100, 'x')), false, TAP_RECORD_FILTER, true, nullptr},
        {"cut in the body", filterHeader + gzFilter.substr(0, gzFilter.size() / 2), false, TAP_RECORD_FILTER, false,
         "holds a short or damaged record"},
        {"trailer cut off", filterHeader + gzFilter.substr(0, gzFilter.size() - 4), false, TAP_RECORD_FILTER, false,
         "holds a short or damaged record"},
        {"bad checksum", filterHeader + badCrc, false, TAP_RECORD_FILTER, false, "holds a short or damaged record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a message logged for an earlier row could satisfy the check of a later
        // one.
        log.clear();
        Put(c.content);
        // Sized for a layout, the largest of the three records, so it can take the result of every
        // row.
        char buffer[sizeof(TapLayout)];
        int got = c.infoOnly ? FileIoReadInfo(Path().c_str(), c.type, buffer)
                             : FileIoReadData(Path().c_str(), c.type, buffer);
        EXPECT_EQ(got, c.ok ? 1 : 0);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.waitForText(c.message));
        }
    }
    // The record read through a cleared writer flag is the record.
    Put(Header(TAP_FILE_MAGIC, 0x0001, TAP_RECORD_FILTER) + gzFilter);
    TapFilter back;
    ASSERT_EQ(FileIoReadData(Path().c_str(), TAP_RECORD_FILTER, &back), 1);
    EXPECT_EQ(Bytes(back), filter);
}

TEST_F(TapFile, InfoOfALayoutAmongFiltersNeverPassesTheFilterInfo) {
    Put(Header(TAP_FILE_MAGIC, 0x8001, TAP_RECORD_LAYOUT) + Gzip(Bytes(GoldenLayout())));
    // The canary lies behind the 164 bytes of filter info and is as large as a layout info, so a
    // read that copied 1060 bytes before checking the type would change it.
    struct {
        TapFilterInfo info;
        char canary[sizeof(TapLayoutInfo)];
    } slot;
    memset(&slot, 0x5A, sizeof slot);
    // The type in the header must be compared with the expected one before anything is copied,
    // because the caller's buffer only suits the type it asked for.
    EXPECT_EQ(FileIoReadInfo(Path().c_str(), TAP_RECORD_FILTER, &slot.info), 0);
    EXPECT_EQ(std::string(slot.canary, sizeof slot.canary), std::string(sizeof slot.canary, '\x5A'));
}

TEST_F(TapFile, MissingFileFailsAndReadNeverChangesTheFile) {
    TapFilter f;
    EXPECT_EQ(FileIoReadData(Path("none").c_str(), TAP_RECORD_FILTER, &f), 0);
    // The 2 is the errno value ENOENT.
    EXPECT_TRUE(log.waitForText("Error opening file '" + Path("none") + "' for reading: 2:"));
    // A failed read must not leave an empty file behind.
    EXPECT_FALSE(root.exists("/var/hwconfig/none"));
}

TEST_F(TapFile, UnknownFormatIsRefusedWithoutTouchingTheFile) {
    Put("old content");
    TapFilter f = GoldenFilter();
    // Version 2 has no row in the table, so the write is refused while the old file still stands.
    EXPECT_EQ(FileIoWriteData(Path().c_str(), 2, TAP_RECORD_FILTER, &f), 0);
    EXPECT_TRUE(log.waitForText("Could not find format for Lumora 1024 Filter version: 1"));
    EXPECT_FALSE(log.contains("Filter version: 2"));
    EXPECT_EQ(root.readFile("/var/hwconfig/rec"), "old content");
}

TEST_F(TapFile, FailedWriteLeavesThePreviousFileIntact) {
    TapFilter first = GoldenFilter();
    ASSERT_EQ(FileIoWriteData(Path().c_str(), 1, TAP_RECORD_FILTER, &first), 1);
    const std::string before = root.readFile("/var/hwconfig/rec");

    // The header fits under the limit; the gzip stream, written when it is
    // closed, does not: the failure shows only at gzclose.
    {
        // 20 bytes leave room for the 8-byte header and 12 more. The inner block ends the limit's
        // lifetime before the results are checked.
        tavixtest::ScopedFileSizeLimit limit(20);
        ASSERT_TRUE(limit.set());
        TapFilter second = GoldenFilter();
        // Differs from the first record, so a file that had been replaced would be noticed.
        strcpy(second.expression, "udp port 53");
        EXPECT_EQ(FileIoWriteData(Path().c_str(), 1, TAP_RECORD_FILTER, &second), 0);
    }
    EXPECT_TRUE(log.waitForText("Error writing record file '" + Path() + "'"));

    // Compares the whole file, compressed bytes included; the read after it shows that the record
    // still decodes.
    EXPECT_EQ(root.readFile("/var/hwconfig/rec"), before);
    TapFilter back;
    ASSERT_EQ(FileIoReadData(Path().c_str(), TAP_RECORD_FILTER, &back), 1);
    EXPECT_STREQ(back.expression, first.expression);
}

}  // namespace
