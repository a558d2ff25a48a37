// oxconfig.cpp - the log daemon's and the time settings files.
//
// "/var/hwconfig/oxlogd.cfg" and "/var/hwconfig/oxtime.cfg" are key=value
// text files read through the buffered-file property iterator and rewritten
// whole. One table per file names each key, its field and its text form; the
// reader and the writer both work from it.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "core/rootpath.h"
#include "tavix.h"

namespace {

// Reads and rewrites two settings files by walking tables that tie each key to an offset and a
// text form in a plain record. Reading clears the record, then hands each property to a callback
// that finds its key and passes the value to Store. Writing empties the buffered file, adds lines
// through Append and commits in FinishRewrite only if they all succeeded. NTP entries repeat per
// index, so their keys are built and taken apart by code while two shared settings describe the
// fields.
constexpr const char kLogConfigPath[] = "/var/hwconfig/oxlogd.cfg";
constexpr const char kTimeConfigPath[] = "/var/hwconfig/oxtime.cfg";
constexpr const char kMsgReadLog[] = "Unable to read logging config file <%s>: %d - %s";
constexpr const char kMsgReadTime[] = "Unable to read time config file <%s>: %d - %s";
constexpr const char kMsgOpenLog[] = "Unable to open logging config file <%s>: %d - %s";
constexpr const char kMsgOpenTime[] = "Unable to open time config file <%s>: %d - %s";
constexpr const char kDefaultTz[] = "CST6CDT5";
constexpr const char kNtpSourcePrefix[] = "ntp.source";

// The kind fixes both the field's width and its text form. U16Low8 is a two-byte field that takes
// just the low byte of a number read from the file.
enum class Kind { U8, U16, U16Low8, U32, I32, Text };

// One key of a settings file: its field in the record and its text form.
struct Setting {
    // Compared whole and with case, so a key that differs in one letter is ignored on reading.
    const char* key;
    Kind kind;
    size_t offset;
    size_t size;      // of the field; texts keep at most maxChars of it
    // Must stay below size, because Store puts the terminator at index maxChars when a value fills
    // the field.
    size_t maxChars;  // texts only
    bool groupEnd;    // an empty line follows (log file)
};

// The table order is the order of the lines in the file. The groupEnd marks split it into four
// blocks: console, file, syslog and snmp.
constexpr Setting kLogSettings[] = {
    {"appender.console", Kind::U32, offsetof(OxLogConfig, console), 4, 0, true},
    {"appender.file", Kind::U32, offsetof(OxLogConfig, file), 4, 0, false},
    {"appender.file.compressed", Kind::U32, offsetof(OxLogConfig, fileCompressed), 4, 0, false},
    {"appender.file.files", Kind::U32, offsetof(OxLogConfig, fileCount), 4, 0, false},
    {"appender.file.size", Kind::U32, offsetof(OxLogConfig, fileSize), 4, 0, true},
    {"appender.syslog", Kind::U32, offsetof(OxLogConfig, syslog), 4, 0, false},
    {"appender.syslog.host", Kind::Text, offsetof(OxLogConfig, syslogHost), 256, 254, false},
    {"appender.syslog.port", Kind::U16, offsetof(OxLogConfig, syslogPort), 2, 0, false},
    {"appender.syslog.threshold", Kind::I32, offsetof(OxLogConfig, syslogThreshold), 4, 0, true},
    {"appender.snmp", Kind::U32, offsetof(OxLogConfig, snmp), 4, 0, false},
    {"appender.snmp.host", Kind::Text, offsetof(OxLogConfig, snmpHost), 255, 254, false},
    {"appender.snmp.community", Kind::Text, offsetof(OxLogConfig, snmpCommunity), 33, 31, false},
    {"appender.snmp.threshold", Kind::I32, offsetof(OxLogConfig, snmpThreshold), 4, 0, true},
};

// In the order the writer puts them; the NTP entries follow.
constexpr Setting kTimeSettings[] = {
    {"tz", Kind::Text, offsetof(OxTimeConfig, tz), 80, 79, false},
    {"source", Kind::U8, offsetof(OxTimeConfig, source), 1, 0, false},
    {"groupId", Kind::U16Low8, offsetof(OxTimeConfig, groupId), 2, 0, false},
    {"boxId", Kind::U16Low8, offsetof(OxTimeConfig, boxId), 2, 0, false},
    {"ntp.sourceCount", Kind::U8, offsetof(OxTimeConfig, sourceCount), 1, 0, false},
};
// These two offsets count from one OxTimeNtpSource, so Store and Append must be given the address
// of an array entry, not of the whole OxTimeConfig.
constexpr Setting kNtpType = {"type", Kind::I32, offsetof(OxTimeNtpSource, type), 4, 0, false};
constexpr Setting kNtpHost = {"host", Kind::Text, offsetof(OxTimeNtpSource, host), 256, 254, false};

// The length must not be negative: the cast would turn -1 into a huge size.
std::string_view Span(const char* text, int length) { return {text, static_cast<size_t>(length)}; }

// Stores a property's value into the field the setting names.
void Store(const Setting& s, void* record, std::string_view value) {
    char* field = static_cast<char*>(record) + s.offset;
    if (s.kind == Kind::Text) {
        // A longer value is cut without notice. For the SNMP community, 40 characters become 31
        // plus the terminator, which fits the 33 bytes.
        size_t n = value.size() < s.maxChars ? value.size() : s.maxChars;
        std::memcpy(field, value.data(), n);
        field[n] = '\0';
        return;
    }
    // Every kind left from here on is a number in decimal text.
    unsigned long number = ParseCountedUInt(value.data(), value.size(), 10);
    switch (s.kind) {
        case Kind::U8: {
            // The cast keeps the low eight bits, so 300 is stored as 44.
            uint8_t v = static_cast<uint8_t>(number);
            std::memcpy(field, &v, sizeof v);
            break;
        }
        case Kind::U16:
        case Kind::U16Low8: {
            // A U16 of 70000 is stored as 4464, while a U16Low8 of 300 is stored as 44.
            uint16_t v = static_cast<uint16_t>(s.kind == Kind::U16 ? number & 0xffff : number & 0xff);
            std::memcpy(field, &v, sizeof v);
            break;
        }
        // Both kinds store the same 32 bits; the sign matters only when Append prints them.
        case Kind::U32:
        case Kind::I32: {
            uint32_t v = static_cast<uint32_t>(number);  // "-1" reads back as 0xffffffff
            std::memcpy(field, &v, sizeof v);
            break;
        }
        // Texts have returned above; the case is here so that the switch names each kind.
        case Kind::Text:
            break;
    }
}

// Appends "key=value\n" in the setting's text form. A text stops at its first
// control character: a value must not be able to add lines of its own.
bool Append(BufferedFile* file, const char* key, const Setting& s, const void* record) {
    // The key is passed beside the setting because the setting of an NTP field holds only the last
    // part of its key.
    const char* field = static_cast<const char*>(record) + s.offset;
    switch (s.kind) {
        case Kind::Text: {
            // Comparing as unsigned char keeps bytes from 0x80 up, which a signed char would make
            // negative and end the text. The terminator is below 0x20 and stops the count too, and
            // maxChars bounds a text that has none. "ab\ncd" is written as "ab".
            int n = 0;
            while (static_cast<size_t>(n) < s.maxChars && static_cast<unsigned char>(field[n]) >= 0x20) ++n;
            return WriteBufferedFileLine(file, "%s=%.*s\n", key, n, field);
        }
        case Kind::U8: {
            uint8_t v;
            std::memcpy(&v, field, sizeof v);
            return WriteBufferedFileLine(file, "%s=%hhu\n", key, v);
        }
        case Kind::U16:
        case Kind::U16Low8: {
            uint16_t v;
            std::memcpy(&v, field, sizeof v);
            return WriteBufferedFileLine(file, "%s=%hu\n", key, v);
        }
        case Kind::U32: {
            uint32_t v;
            std::memcpy(&v, field, sizeof v);
            return WriteBufferedFileLine(file, "%s=%u\n", key, v);
        }
        case Kind::I32: {
            int32_t v;
            std::memcpy(&v, field, sizeof v);
            return WriteBufferedFileLine(file, "%s=%d\n", key, v);
        }
    }
    // Reached only with a value outside the enum; false then makes the writer drop the whole
    // rewrite.
    return false;
}

// A key found in no table row is passed over and still returns 1. When a key occurs twice in the
// file, the later value overwrites the earlier one.
int OxLogConfigPropertyCallback(void* user, const char* key, int keyLength, const char* value, int valueLength) {
    for (const Setting& s : kLogSettings)
        if (Span(key, keyLength) == s.key) Store(s, user, Span(value, valueLength));
    return 1;
}

int OxTimeConfigPropertyCallback(void* user, const char* key, int keyLength, const char* value, int valueLength) {
    std::string_view k = Span(key, keyLength);
    std::string_view v = Span(value, valueLength);
    // "ntp.sourceCount" also begins with the NTP prefix, so the fixed keys are tried before the
    // indexed ones.
    for (const Setting& s : kTimeSettings) {
        if (k == s.key) {
            Store(s, user, v);
            return 1;
        }
    }
    // "ntp.source<N>.type" and "ntp.source<N>.host".
    std::string_view prefix = kNtpSourcePrefix;
    // A key no longer than the prefix has no index to parse.
    if (k.size() <= prefix.size() || k.substr(0, prefix.size()) != prefix) return 1;
    std::string_view rest = k.substr(prefix.size());
    // For "ntp.source2.host" the rest is "2.host": the dot is at 1, the index is 2 and the field
    // is "host".
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return 1;
    unsigned index = static_cast<unsigned>(ParseCountedUInt(rest.data(), dot, 10) & 0xff);
    // The index comes from the file, so it is checked before it selects an array entry.
    if (index >= OXTIME_MAX_NTP_SOURCES) return 1;
    auto* config = static_cast<OxTimeConfig*>(user);
    std::string_view field = rest.substr(dot + 1);
    if (field == kNtpType.key) Store(kNtpType, &config->ntp[index], v);
    if (field == kNtpHost.key) Store(kNtpHost, &config->ntp[index], v);
    return 1;
}

// A result of 1 means that the file could be opened, not that it held any key. Keys missing from
// it leave their fields zero, not at the values of the Init functions.
int ReadConfig(const char* appliancePath, const char* failMessage, BufferedFilePropertyFn handler, void* record,
               size_t size) {
    std::memset(record, 0, size);
    std::string path = tavix::RootPath(appliancePath);
    BufferedFile file;
    if (!OpenBufferedFile(&file, path.c_str(), BUFFERED_FILE_READ)) {
        // Copied at once, since later calls may change errno before the message is built.
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, failMessage, path.c_str(), err, strerror(err));
        std::memset(record, 0, size);
        return 0;
    }
    IterateBufferedFileProperties(&file, handler, record);
    // The 0 closes without writing back, unlike the 1 in FinishRewrite.
    CloseBufferedFile(&file, 0);
    return 1;
}

// Opens a settings file for rewriting with its content emptied.
bool OpenForRewrite(BufferedFile* file, const char* appliancePath, const char* failMessage) {
    // After a false result the file is already closed or was never opened, so the caller returns
    // without FinishRewrite.
    std::string path = tavix::RootPath(appliancePath);
    if (!OpenBufferedFile(file, path.c_str(), BUFFERED_FILE_WRITE)) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, failMessage, path.c_str(), err, strerror(err));
        return false;
    }
    // Without this, a new text shorter than the old one would leave the old tail behind it.
    if (!ResizeBufferedFile(file, 0)) {
        CloseBufferedFile(file, 0);
        return false;
    }
    return true;
}

// Writes the file back only when every line went in; the old file stays else.
int FinishRewrite(BufferedFile* file, bool ok) {
    if (!ok) {
        CloseBufferedFile(file, 0);
        return 0;
    }
    // The commit itself can fail, and the caller then gets 0 even though each line went in.
    return CloseBufferedFile(file, 1) ? 1 : 0;
}

}  // namespace

extern "C" {

// Console and file output start switched on; the memset leaves syslog and SNMP off with empty
// hosts.
void InitOxLogConfigDefaults(OxLogConfig* config) {
    if (config == nullptr) return;
    std::memset(config, 0, sizeof *config);
    config->console = 1;
    config->file = 1;
    config->fileCompressed = 1;
    config->fileCount = 3;
    config->fileSize = 131072;
}

int ReadOxLogConfig(OxLogConfig* config) {
    if (config == nullptr) return 0;
    return ReadConfig(kLogConfigPath, kMsgReadLog, OxLogConfigPropertyCallback, config, sizeof *config);
}

int ReadOxLogConfigOrDefaults(OxLogConfig* config) {
    if (config == nullptr) return 0;
    struct stat st {};
    const std::string path = tavix::RootPath(kLogConfigPath);
    // Only a missing file yields defaults. Any other stat failure falls through to
    // ReadOxLogConfig, which tries to open the file and returns 0 with a zeroed record if it
    // cannot.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        InitOxLogConfigDefaults(config);
        return 1;
    }
    return ReadOxLogConfig(config);
}

// The file is rebuilt from the table alone, so keys and notes the table does not know are lost
// from it.
int WriteOxLogConfig(const OxLogConfig* config) {
    if (config == nullptr) return 0;
    BufferedFile file;
    if (!OpenForRewrite(&file, kLogConfigPath, kMsgOpenLog)) return 0;
    bool ok = true;
    for (const Setting& s : kLogSettings) {
        // After the first failed line the remaining rows write nothing, and FinishRewrite discards
        // the buffer.
        ok = ok && Append(&file, s.key, s, config);
        if (s.groupEnd) ok = ok && WriteBufferedFileLine(&file, "\n");
    }
    return FinishRewrite(&file, ok);
}

void InitOxTimeConfigDefaults(OxTimeConfig* config) {
    if (config == nullptr) return;
    std::memset(config, 0, sizeof *config);
    // The size counts the terminator, so nine bytes are copied.
    std::memcpy(config->tz, kDefaultTz, sizeof kDefaultTz);
}

int ReadOxTimeConfig(OxTimeConfig* config) {
    if (config == nullptr) return 0;
    return ReadConfig(kTimeConfigPath, kMsgReadTime, OxTimeConfigPropertyCallback, config, sizeof *config);
}

int WriteOxTimeConfig(const OxTimeConfig* config) {
    if (config == nullptr) return 0;
    BufferedFile file;
    if (!OpenForRewrite(&file, kTimeConfigPath, kMsgOpenTime)) return 0;
    bool ok = true;
    for (const Setting& s : kTimeSettings) ok = ok && Append(&file, s.key, s, config);
    // The reader accepts a count of up to 255 from the file; the limit keeps the loop inside the
    // ntp array.
    unsigned count = config->sourceCount < OXTIME_MAX_NTP_SOURCES ? config->sourceCount : OXTIME_MAX_NTP_SOURCES;
    for (unsigned n = 0; n < count; ++n) {
        for (const Setting* s : {&kNtpType, &kNtpHost}) {
            // With a count of 2 the keys are ntp.source0.type, ntp.source0.host, ntp.source1.type
            // and ntp.source1.host, the same form the callback takes apart.
            std::string key = std::string(kNtpSourcePrefix) + std::to_string(n) + "." + s->key;
            ok = ok && Append(&file, key.c_str(), *s, &config->ntp[n]);
        }
    }
    return FinishRewrite(&file, ok);
}

}  // extern "C"
