// logs.cpp - the event log files: "logs" (the list), "logs/current",
// "logs/${idx}" and "logs/all" (a gzip-compressed tar of the log directory,
// made in this process while it is sent).
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "json.h"
#include "json_views.h"
#include "path_number.h"
#include "request_support.h"
#include "rest_handlers.h"

namespace {

using rest::Refuse;

// The paths here are those of the appliance. They go through TavixRootedPath before the disk is
// touched, and the archive uses the unrooted form for its member names.
constexpr char kLogDir[] = "/var/log";
constexpr char kCurrentLog[] = "/var/log/oxlog";
constexpr char kRotatedPrefix[] = "oxlog.";
// Bounds the listing and, through it, GetLogHandler: a rotated file that did not fit in the list
// cannot be fetched by number either.
constexpr uint32_t kMaxLogFiles = 8;
constexpr uint32_t kArchivePiece = 2048;

constexpr char kIdx[] = "idx";
constexpr char kCompressed[] = "compressed";
constexpr char kMod[] = "mod";

struct LogFileEntry {
    uint32_t index;
    uint32_t mtime;
    uint32_t compressed;
};

struct LogFileList {
    uint32_t count;
    LogFileEntry entries[kMaxLogFiles];
};

// The rotated files "oxlog.N" and "oxlog.N.gz" of the log directory, in
// directory order, at most 8: 1, or 0 when the directory cannot be opened.
int ListLogFiles(LogFileList* list) {
    list->count = 0;
    std::string dir = TavixRootedPath(kLogDir);
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* entry = readdir(d)) {
        // Tested before a slot is used, so the index at the end of the loop stays in range. A full
        // list still counts as success.
        if (list->count >= kMaxLogFiles) break;
        if (std::strncmp(entry->d_name, kRotatedPrefix, sizeof kRotatedPrefix - 1) != 0) continue;
        // Only "oxlog.N" and "oxlog.N.gz" that are regular files themselves
        // (not links) are log files.
        std::string number = entry->d_name + sizeof kRotatedPrefix - 1;
        // "3.gz" is compressed and leaves "3"; a bare ".gz" has no number in front, fails the size
        // test and goes to ReadPathNumber unchanged.
        const bool compressed = number.size() > 3 && number.compare(number.size() - 3, 3, ".gz") == 0;
        if (compressed) number.resize(number.size() - 3);
        uint32_t index = 0;
        if (!ReadPathNumber(number.c_str(), &index)) continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st;
        // lstat looks at the link itself, where stat would follow it and let a link to some other
        // file pass as regular.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The count grows only after the checks have passed, so the entries below it are complete.
        LogFileEntry& out = list->entries[list->count++];
        out.index = index;
        out.compressed = compressed;
        out.mtime = static_cast<uint32_t>(st.st_mtime);
    }
    closedir(d);
    return 1;
}

// Carries the response through libarchive's void pointer. It lives on the stack of
// GetAllLogsHandler and must outlast the archive, which still writes through it while closing.
struct ArchiveSink {
    HttpResponse* response;
    bool failed;
};

// libarchive hands over its compressed output here. A block of 5000 bytes goes out as 2048, 2048
// and 904. The -1 on a short write tells libarchive that the output has failed, which ends the
// walk through its error returns.
la_ssize_t WriteArchivePiece(struct archive*, void* user, const void* data, size_t length) {
    auto* sink = static_cast<ArchiveSink*>(user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length - done, kArchivePiece));
        if (WriteResponseBody(sink->response, bytes + done, piece) != piece) {
            sink->failed = true;
            return -1;
        }
        done += piece;
    }
    return static_cast<la_ssize_t>(length);
}

// Writes the log directory, walked on disk, into the archive; members are
// named "var/log/..." as on the appliance. false when the walk fails.
bool ArchiveLogDirectory(struct archive* out, const std::string& hostDir) {
    struct archive* disk = archive_read_disk_new();
    if (!disk) return false;
    archive_read_disk_set_standard_lookup(disk);
    // Links are stored as links and not followed, so the walk does not leave the log directory
    // through one.
    archive_read_disk_set_symlink_physical(disk);
    bool ok = archive_read_disk_open(disk, hostDir.c_str()) == ARCHIVE_OK;
    struct archive_entry* entry = archive_entry_new();
    while (ok) {
        int r = archive_read_next_header2(disk, entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's error codes are negative and grow worse downwards, so this lets warnings
        // pass and stops at real failures. The header write below uses the same test.
        if (r < ARCHIVE_WARN) {
            ok = false;
            break;
        }
        // Without this call a directory would be listed but its contents would not be visited.
        archive_read_disk_descend(disk);
        const char* source = archive_entry_sourcepath(entry);
        // Swaps the host's directory for the appliance's, without the leading slash: a source of
        // hostDir plus "/oxlog.1" becomes "var/log/oxlog.1", and the directory itself becomes
        // "var/log".
        std::string name = std::string(kLogDir + 1) + (source + hostDir.size());
        archive_entry_set_pathname(entry, name.c_str());
        if (archive_write_header(out, entry) < ARCHIVE_WARN) {
            ok = false;
            break;
        }
        if (archive_entry_filetype(entry) == AE_IFREG) {
            FILE* file = std::fopen(source, "rb");
            // A file that cannot be opened does not end the walk, though its header is already
            // written.
            if (file) {
                char piece[8192];
                size_t n;
                while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) {
                    // The header has fixed the member's size, so what a growing log gained since
                    // then is dropped by libarchive. A result below n is therefore no error, only
                    // a negative one is.
                    if (archive_write_data(out, piece, n) < 0) {
                        ok = false;
                        break;
                    }
                }
                std::fclose(file);
            }
        }
        // The same entry object serves the whole walk and must not carry fields over to the next
        // member.
        archive_entry_clear(entry);
    }
    archive_entry_free(entry);
    archive_read_close(disk);
    archive_read_free(disk);
    return ok;
}

// The listing of "/var/log", or false once the reply is a 500.
bool ListLogFilesOrRefuse(HttpResponse* response, LogFileList* list) {
    if (ListLogFiles(list)) return true;
    Refuse(response, 500);
    return false;
}

}  // namespace

// The array keeps directory order, not the order of the numbers, so a client that wants them
// sorted has to do it by "idx" or "mod".
void GetLogsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    LogFileList list;
    if (!ListLogFilesOrRefuse(response, &list)) return;
    OutputStream stream;
    BeginJSONResponse(response, &stream);
    JSONBeginArray(&stream);
    for (uint32_t i = 0; i < list.count; ++i) {
        const LogFileEntry& e = list.entries[i];
        JSONBeginObject(&stream);
        JSONWriteKey(&stream, kIdx);
        JSONWriteFormat(&stream, "%u", e.index);
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, kCompressed);
        JSONWriteBool(&stream, e.compressed);
        JSONWriteComma(&stream);
        JSONWriteKey(&stream, kMod);
        JSONWriteFormat(&stream, "%u", e.mtime);
        JSONWriteComma(&stream);
        JSONEndObject(&stream);
        JSONWriteComma(&stream);
    }
    JSONEndArray(&stream);
    EndJSONResponse(response, &stream);
}

void GetCurrentLogHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    AddResponseHeader(response, "Content-Type", "text/plain");
    // The rooted path is a temporary string that lives until the end of this statement.
    SendFileResponse(response, TavixRootedPath(kCurrentLog).c_str());
}

void GetLogHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams* params) {
    if (!DelegateToWorker(request)) return;
    uint32_t index = 0;
    if (!IsBodyComplete(request) || !params || params->count != 1) {
        Refuse(response, 400);
        return;
    }
    LogFileList list;
    if (!ListLogFilesOrRefuse(response, &list)) return;
    // Only a file the listing found is sent; the path is made from its
    // number, never from the request's text.
    const LogFileEntry* found = nullptr;
    // When "oxlog.3" and "oxlog.3.gz" both exist, the one listed first is sent. A value that is
    // not a number leaves found null and ends in the 404.
    if (ReadPathNumber(params->values[0], &index))
        for (uint32_t i = 0; i < list.count && !found; ++i)
            if (list.entries[i].index == index) found = &list.entries[i];
    if (!found) {
        Refuse(response, 404);
        return;
    }
    char path[64];
    // Index 3, compressed, gives "/var/log/oxlog.3.gz". The longest 32-bit number makes 28
    // characters, well within the buffer.
    std::snprintf(path, sizeof path, "%s/%s%u%s", kLogDir, kRotatedPrefix, found->index,
                  found->compressed ? ".gz" : "");
    AddResponseHeader(response, "Content-Type", "text/plain");
    // The type describes the unpacked text and the encoding how it travels, so a browser shows the
    // log instead of saving a gzip file.
    if (found->compressed) AddResponseHeader(response, "Content-Encoding", "gzip");
    SendFileResponse(response, TavixRootedPath(path).c_str());
}

void GetAllLogsHandler(HttpRequest* request, HttpResponse* response, AppContext*, WebSession*, UriParams*) {
    if (!DelegateToWorker(request)) return;
    if (!IsBodyComplete(request)) {
        Refuse(response, 400);
        return;
    }
    std::string dir = TavixRootedPath(kLogDir);
    struct archive* out = archive_write_new();
    ArchiveSink sink{response, false};
    // These steps can fail before anything of the reply exists, so a plain 500 is still possible
    // here.
    if (!out || dir.empty() || archive_write_set_format_pax_restricted(out) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(out) != ARCHIVE_OK) {
        if (out) archive_write_free(out);
        Refuse(response, 500);
        return;
    }
    char disposition[96];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // The name carries the UTC time and needs 47 characters plus the terminator.
    strftime(disposition, sizeof disposition, "attachment; filename=\"Logs_%Y%m%d-%H%M%S.tgz\"", &utc);
    AddResponseHeader(response, "Content-Type", "application/x-gtar");
    AddResponseHeader(response, "Content-Disposition", disposition);
    // Stops libarchive from padding the last block of output to its full block size.
    archive_write_set_bytes_in_last_block(out, 1);
    if (archive_write_open2(out, &sink, nullptr, WriteArchivePiece, nullptr, nullptr) == ARCHIVE_OK) {
        ArchiveLogDirectory(out, dir);
        // Closing writes the end of the tar and the rest of the gzip stream through the sink, so
        // it must come before the response is ended.
        archive_write_close(out);
    }
    archive_write_free(out);
    EndHttpResponse(response);
}
