// multipart_test.cpp - the streaming multipart parser, fed in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_sink.h"
#include "multipart.h"
#include "tavix_base.h"
#include "temp_root.h"
#include "web_texts.h"

namespace {

// The body arrives in reads that end at the given cuts, then in reads of
// at most piece bytes.
struct Source {
    std::string body;
    // Offsets into body in ascending order; read walks them once from front to back.
    std::vector<size_t> cuts;
    // The default of 1 MiB is far above the bodies used here, so it sets no limit of its own.
    size_t piece = 1 << 20;
    size_t at = 0;
    size_t nextCut = 0;

    static int32_t Read(void* context, uint8_t* destination, uint32_t size) {
        return static_cast<Source*>(context)->read(destination, size);
    }
    // Returns 0 once the body is used up, which the parser takes as the end of input.
    int32_t read(uint8_t* destination, uint32_t size) {
        if (at >= body.size()) return 0;
        // A read ends at the nearest of four points: the end of the body, size, piece, and the
        // next cut. With at 0, piece 5 and a cut at 3, the first read gives 3 bytes and the second
        // up to 5.
        size_t end = std::min(body.size(), at + std::min<size_t>(size, piece));
        while (nextCut < cuts.size() && cuts[nextCut] <= at) ++nextCut;
        // Cuts at or before at were skipped above, so end stays beyond at and a cut can't cause an
        // early 0, which would look like the end of the body.
        if (nextCut < cuts.size()) end = std::min(end, cuts[nextCut]);
        std::memcpy(destination, body.data() + at, end - at);
        int32_t n = static_cast<int32_t>(end - at);
        at = end;
        return n;
    }
};

// What the events said, as text: "B(name|filename|type)", the data, "E".
struct Events {
    Source* source = nullptr;
    std::string log;
    // The event decides what data points to: a PartInfo at the start of a part, a MultipartData
    // for its bytes.
    static void Handle(void* context, uint32_t event, const void* data) {
        auto* self = static_cast<Events*>(context);
        if (event == MULTIPART_PART_BEGIN) {
            auto* part = static_cast<const PartInfo*>(data);
            self->log += "B(" + std::string(part->name) + "|" + part->filename + "|" + part->contentType + "|" +
                         std::to_string(part->dispositionType) + ")";
        } else if (event == MULTIPART_PART_DATA) {
            auto* d = static_cast<const MultipartData*>(data);
            // Pieces are joined without a mark between them, so the log is the same however the
            // parser splits the data. That lets one expected text serve for all cuts.
            self->log.append(reinterpret_cast<const char*>(d->data), d->length);
        } else if (event == MULTIPART_PART_END) {
            self->log += "E";
        }
    }
};

struct Both {
    Source source;
    Events events;
};

int Parse(Both& both, const char* boundary) {
    // The parser gets one context: the source reads and the events log.
    struct Bound {
        // Lives on the stack of Parse, which is enough because both callbacks run inside the
        // ParseMultipart call.
        Both* both;
    } bound{&both};
    // The lambdas capture nothing, so they convert to plain function pointers; Both is reached
    // through the context alone.
    auto read = [](void* c, uint8_t* d, uint32_t s) { return Source::Read(&static_cast<Bound*>(c)->both->source, d, s); };
    auto event = [](void* c, uint32_t e, const void* d) { Events::Handle(&static_cast<Bound*>(c)->both->events, e, d); };
    return ParseMultipart(&bound, boundary, event, read);
}

// Content full of near misses: a delimiter short of its last letter, dashes at the start of a
// line, lone CRs, and a blank line like the one that ends headers. All of it must come through as
// data.
const std::string kFile = "line one\r\nline two\r\n--boundar\r\n-- not it\r\r\n\r\n\rend";
// Built from kFile, which therefore has to be defined first. One name is quoted and the other is
// not.
const std::string kBody =
    "--boundary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n" + kFile + "\r\n"
    "--boundary\r\nContent-Disposition: form-data; name=note\r\n\r\nhi\r\n--boundary--\r\n";
// The CR LF before a boundary belongs to the delimiter, so it appears neither after kFile nor
// after "hi".
const std::string kExpected = "B(f|a.bin|application/octet-stream|2)" + kFile + "EB(note|||2)hiE";

TEST(Multipart, EverySplitOfTheBodyGivesTheSameParts) {
    // Starts at 1 because a cut at 0 would be skipped and split nothing.
    for (size_t cut = 1; cut < kBody.size(); ++cut) {
        Both both;
        both.source.body = kBody;
        both.source.cuts = {cut};
        EXPECT_EQ(Parse(both, "boundary"), 1) << cut;
        EXPECT_EQ(both.events.log, kExpected) << cut;
    }
    // Here all reads are short, down to single bytes, so a delimiter can be spread over many reads
    // and not just two.
    for (size_t piece = 1; piece < 40; ++piece) {
        Both both;
        both.source.body = kBody;
        both.source.piece = piece;
        EXPECT_EQ(Parse(both, "boundary"), 1) << piece;
        EXPECT_EQ(both.events.log, kExpected) << piece;
    }
}

TEST(Multipart, LargeFileCrossesWindowsUnchanged) {
    std::string file;
    // One piece in five is a near miss of the delimiter, cut short by a lone CR; the rest are
    // numbered, so lost or swapped bytes would show.
    for (int i = 0; file.size() < 20000; ++i) file += (i % 5 == 0) ? "\r\n--boun\r" : "data-" + std::to_string(i);
    // The CR LF before the closing boundary at and around a window's end.
    for (size_t shift = 0; shift < 8; ++shift) {
        Both both;
        std::string padded = std::string(shift, 'p') + file;
        both.source.body = "--bound\r\nContent-Disposition: form-data; name=\"x\"; filename=\"big\"\r\nContent-Type: a/b\r\n\r\n" +
                           padded + "\r\n--bound--";
        // Reads end one byte before and one byte after the first window's length, while shift
        // moves the content by 0 to 7 bytes against those points.
        both.source.cuts = {MULTIPART_WINDOW_SIZE - 1, MULTIPART_WINDOW_SIZE + 1, 2 * MULTIPART_WINDOW_SIZE};
        EXPECT_EQ(Parse(both, "bound"), 1);
        // EXPECT_TRUE on the comparison keeps some 20000 bytes of text out of a failure message;
        // shift and the log's size are printed instead.
        EXPECT_TRUE(both.events.log == "B(x|big|a/b|2)" + padded + "E") << shift << ": " << both.events.log.size();
    }
}

TEST(Multipart, HeaderForms) {
    // The last number in begin is the disposition: 1 inline, 2 form-data, 3 attachment, 4 file, 0
    // for an unknown or absent one. A file name of 200 characters is cut to 127, and a parameter
    // without a value stays empty.
    struct Case {
        std::string header;
        std::string begin;
    } cases[] = {
        {"Content-Disposition: form-data; name=\"a\"; filename=\"x.txt\"", "B(a|x.txt||2)"},
        {"Content-Disposition: form-data; name=a; filename=x.txt", "B(a|x.txt||2)"},
        {"Content-Disposition: attachment; filename=\"" + std::string(200, 'n') + "\"", "B(|" + std::string(127, 'n') + "||3)"},
        {"Content-Disposition: file", "B(|||4)"},
        {"Content-Disposition: inline; name", "B(|||1)"},
        {"Content-Disposition: other; name=q", "B(q|||0)"},
        {"Content-Type: text/plain", "B(||text/plain|0)"},
        {"Content-Type:", "B(|||0)"},
        {"X-Other: 1", "B(|||0)"},
    };
    for (const Case& k : cases) {
        Both both;
        both.source.body = "--b\r\n" + k.header + "\r\n\r\nv\r\n--b--";
        EXPECT_EQ(Parse(both, "b"), 1) << k.header;
        EXPECT_EQ(both.events.log, k.begin + "vE") << k.header;
    }
}

TEST(Multipart, RefusedBodiesAndBoundaries) {
    tavixtest::TempRoot root;
    tavixtest::LogSink sink;
    ASSERT_EQ(InitializeLog("multipart_test", nullptr), 1);
    // Events go out as the body is read, so a refused body may already have delivered some. "xE"
    // appears where a delimiter ended the part before the closing dashes were found wanting;
    // unterminated data gets no E.
    struct Case {
        std::string body;
        std::string boundary;
        std::string log;  // every event before the failure
    } cases[] = {
        {"preamble\r\n--b\r\n\r\nx\r\n--b--", "b", ""},
        {"--b\r\n\r\nx\r\n--b", "b", "B(|||0)xE"},               // no closing "--"
        {"--b\r\n\r\nunterminated data", "b", "B(|||0)unterminated data"},
        {"--bX\r\n\r\nx\r\n--b--", "b", ""},
        {"--b\r\n" + std::string(4000, 'h'), "b", ""},          // header line longer than the window
        {"--b\r\n\r\nx\r\n--b--", "", ""},
        {"--b\r\n\r\nx\r\n--b--", std::string(94, 'b'), ""},
    };
    for (const Case& k : cases) {
        Both both;
        both.source.body = k.body;
        EXPECT_EQ(Parse(both, k.boundary.c_str()), 0) << k.body.substr(0, 20);
        EXPECT_EQ(both.events.log, k.log);
    }
    char line[64];
    // The logged length counts the two leading dashes: 94 + 2 = 96.
    std::snprintf(line, sizeof line, WEB_MSG_BOUNDARY_TOO_LARGE, static_cast<unsigned short>(96));
    EXPECT_TRUE(sink.waitForText(line));

    Both longest;
    // 93 characters is the longest boundary accepted, one less than the refused row above.
    std::string b93(93, 'q');
    longest.source.body = "--" + b93 + "\r\n\r\nok\r\n--" + b93 + "--";
    EXPECT_EQ(Parse(longest, b93.c_str()), 1);
    EXPECT_EQ(longest.events.log, "B(|||0)okE");
}

TEST(Multipart, LineEnds) {
    const uint8_t bytes[] = {'a', '\r', 'b', '\r', '\n'};
    // The result is the index of the CR of the first full pair, so the lone CR at index 1 is
    // passed over. With length 4 the LF lies outside and the CR at index 3 does not count.
    EXPECT_EQ(FindCrLf(bytes, 5), 3);
    EXPECT_EQ(FindCrLf(bytes, 4), -1);
}

}  // namespace
