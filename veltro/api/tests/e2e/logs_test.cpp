// logs_test.cpp - the event log resources behind the appliance's nginx: the
// list, one file, the current file and the archive of the log directory,
// with the service's routes and sessions in the test process.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>

#include "gzip_bytes.h"
#include "veltro_root.h"

using namespace tavixtest;

namespace {

// Fills a log directory under the test root, then asks the log routes for it over HTTP and
// compares the replies with the bytes that were written. The fixture writes the files first,
// starts the service through its base class, and opens a session for each of two numeric sets. The
// tests build on that state: plain listing and reading, links and a FIFO among the logs, the
// archive of the whole directory, and a directory that is gone. The last two of the links test's
// steps and the missing directory change the tree while the service runs.
class LogsTest : public VeltroInProcess {
protected:
    bool WithHub() override { return false; }
    void SetUp() override {
        root.makeDir("/var/log/sub");
        root.writeFile("/var/log/oxlog", "current log\n");
        root.writeFile("/var/log/oxlog.1", "older log\n");
        // Kept in a member because the tests expect these exact compressed bytes back, from the
        // file route and inside the archive.
        gzipped = Gzip("oldest log\n");
        root.writeFile("/var/log/oxlog.2.gz", gzipped);
        root.writeFile("/var/log/sub/other", "kept too\n");
        root.writeFile("/var/log/secret", "not listed\n");
        VeltroInProcess::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check sessions would be requested from a half-built fixture.
        if (HasFatalFailure()) return;
        for (uint32_t set : {100u, 300u}) cookies[set] = Session(set);
    }
    // Pass 100 or 300 only: for another set, operator[] would insert an empty cookie and the
    // request would go out with that.
    HttpResult Get(const std::string& path, uint32_t set = 300) { return Request("GET", path, cookies[set]); }

    std::map<uint32_t, std::string> cookies;
    std::string gzipped;
};

TEST_F(LogsTest, ListAndFiles) {
    HttpResult list = Get("/api/logs");
    ASSERT_EQ(list.status, 200);
    // The index and the flag follow the file name: oxlog.1 gives 1 and false, oxlog.2.gz gives 2
    // and true.
    std::regex one("\\{\"idx\":1,\"compressed\":false,\"mod\":[0-9]+\\}");
    std::regex two("\\{\"idx\":2,\"compressed\":true,\"mod\":[0-9]+\\}");
    EXPECT_TRUE(std::regex_search(list.body, one)) << list.body;
    EXPECT_TRUE(std::regex_search(list.body, two)) << list.body;
    // Exactly two entries means that the current log, secret and sub stay out of the list.
    size_t entries = 0;
    for (size_t at = list.body.find("\"idx\""); at != std::string::npos; at = list.body.find("\"idx\"", at + 1))
        ++entries;
    EXPECT_EQ(entries, 2u) << list.body;

    struct Case {
        const char* path;
        uint32_t set;
        int status;
        // A std::string rather than a char pointer, since compressed data may contain zero bytes.
        std::string body;
        const char* encoding;
    } cases[] = {
        {"/api/logs/current", 300, 200, "current log\n", ""},
        {"/api/logs/1", 300, 200, "older log\n", ""},
        {"/api/logs/2", 300, 200, gzipped, "gzip"},
        {"/api/logs/3", 300, 404, "", ""},
        {"/api/logs/x", 300, 404, "", ""},
        {"/api/logs/..%2Fsecret", 300, 404, "", ""},
        {"/api/logs/1", 100, 403, "", ""},
    };
    for (const Case& c : cases) {
        HttpResult r = Get(c.path, c.set);
        EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.headers;
        if (c.status != 200) continue;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "text/plain") << c.path;
        // File 2 is sent as stored, still as text/plain, and the gzip encoding tells the client to
        // unpack it.
        EXPECT_EQ(HeaderValue(r.headers, "Content-Encoding"), c.encoding) << c.path;
    }
}

// A link or a FIFO placed among the log files is neither listed nor read:
// only the regular files themselves are served, and a link is never
// followed to what it points at.
TEST_F(LogsTest, LinksAndOtherFilesAreNotServed) {
    ASSERT_EQ(symlink(root.path("/var/log/secret").c_str(), root.path("/var/log/oxlog.3").c_str()), 0);
    ASSERT_EQ(symlink("secret", root.path("/var/log/oxlog.4.gz").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so this request must be
    // refused without such an open.
    ASSERT_EQ(mkfifo(root.path("/var/log/oxlog.5").c_str(), 0600), 0);
    // Resolves to oxlog.1, which is itself served, so a 404 here comes from the link and not from
    // its target.
    ASSERT_EQ(symlink("../log/oxlog.1", root.path("/var/log/oxlog.6").c_str()), 0);
    // A number parser that stops at the first non-digit would take this for log 7, which is
    // requested below.
    root.writeFile("/var/log/oxlog.7x", "not a log name\n");

    HttpResult list = Get("/api/logs");
    ASSERT_EQ(list.status, 200);
    EXPECT_TRUE(std::regex_match(list.body, std::regex("\\[(\\{\"idx\":[12],[^}]*\\},?){2}\\]"))) << list.body;
    for (const char* path : {"/api/logs/3", "/api/logs/4", "/api/logs/5", "/api/logs/6", "/api/logs/7"}) {
        HttpResult r = Get(path);
        EXPECT_EQ(r.status, 404) << path << "\n" << r.body;
        EXPECT_EQ(r.body.find("not listed"), std::string::npos) << path;
    }
    EXPECT_EQ(Get("/api/logs/1").body, "older log\n") << "a regular file is still served";

    // symlink fails when the name already exists, so the real file has to go first.
    ASSERT_EQ(unlink(root.path("/var/log/oxlog").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/var/log/secret").c_str(), root.path("/var/log/oxlog").c_str()), 0);
    HttpResult current = Get("/api/logs/current");
    EXPECT_EQ(current.status, 404) << current.body;
    EXPECT_EQ(current.body.find("not listed"), std::string::npos);
}

TEST_F(LogsTest, ArchiveOfTheLogDirectoryUnpacks) {
    HttpResult r = Get("/api/logs/all");
    ASSERT_EQ(r.status, 200) << r.headers;
    EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "application/x-gtar");
    EXPECT_TRUE(std::regex_match(HeaderValue(r.headers, "Content-Disposition"),
                                 std::regex("attachment; filename=\"Logs_[0-9]{8}-[0-9]{6}\\.tgz\"")))
        << r.headers;
    ASSERT_EQ(r.body.substr(0, 2), "\x1f\x8b") << "gzip-compressed";

    struct archive* in = archive_read_new();
    // Only gzip and tar are enabled, so an archive in another form yields no entries.
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    ASSERT_EQ(archive_read_open_memory(in, r.body.data(), r.body.size()), ARCHIVE_OK);
    std::map<std::string, std::string> files;
    struct archive_entry* entry;
    // Both the end and an error stop the loop; entries lost to an error show up in the final
    // comparison.
    while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(entry);
        std::string data;
        char piece[4096];
        la_ssize_t n;
        while ((n = archive_read_data(in, piece, sizeof piece)) > 0) data.append(piece, static_cast<size_t>(n));
        files[name] = archive_entry_filetype(entry) == AE_IFDIR ? "<dir>" : data;
    }
    archive_read_free(in);
    // The web server of the test writes its own log there as well.
    std::erase_if(files, [](const auto& f) { return f.first.rfind("var/log/nginx/", 0) == 0; });
    // Unlike the list, the archive holds the whole tree, secret and sub included, under names
    // without a leading slash.
    std::map<std::string, std::string> expected = {
        {"var/log/", "<dir>"},
        {"var/log/oxlog", "current log\n"},
        {"var/log/oxlog.1", "older log\n"},
        {"var/log/oxlog.2.gz", gzipped},
        {"var/log/secret", "not listed\n"},
        {"var/log/sub/", "<dir>"},
        {"var/log/sub/other", "kept too\n"},
    };
    EXPECT_EQ(files, expected);
}

TEST_F(LogsTest, MissingLogDirectory) {
    RemoveTree(root.path("/var/log"));
    EXPECT_EQ(Get("/api/logs").status, 500);
    EXPECT_EQ(Get("/api/logs/1").status, 500);
    // The current log counts as merely absent here, while the list and a numbered log report a
    // server error.
    EXPECT_EQ(Get("/api/logs/current").status, 404);
}

}  // namespace
