// validate.cpp - checks of setting texts typed by an administrator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "network.h"
#include "tavix_validate.h"

namespace {

// Judges setting texts and answers 1 or 0, with null refused throughout. Addresses are left to
// inet_pton, host names to tavix::IsValidHostName plus a rule on the last label. A time zone name
// must pass the shape check before it is appended to a directory path and looked up as a file.
constexpr size_t kMaxTimeZoneLength = 79;
constexpr size_t kMaxCommunityLength = 31;
constexpr char kDefaultZoneDir[] = "/usr/share/zoneinfo";

bool ParsesAs(int family, const char* text) {
    // Sized for the larger family, so one buffer takes the 4 bytes of AF_INET and the 16 of
    // AF_INET6.
    unsigned char bytes[sizeof(in6_addr)];
    return text != nullptr && inet_pton(family, text, bytes) == 1;
}

bool IsZoneChar(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '+' || ch == '-' || ch == '.';
}

// The shape of a zone name, before the file is looked for.
bool IsZoneNameShape(std::string_view name) {
    if (name.empty() || name.size() > kMaxTimeZoneLength || name.front() == '/') return false;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part comes from a doubled or trailing slash, as in "Europe/"; a ".." part would
        // let the path climb out of the zone directory.
        if (part.empty() || part == "." || part == "..") return false;
        for (char ch : part)
            if (!IsZoneChar(ch)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

extern "C" {

// A top label of digits only is refused: such a text reads as a (possibly
// octal or short) IPv4 address to the resolver, never as a name.
int IsValidHostNameText(const char* name) {
    if (name == nullptr || !tavix::IsValidHostName(name)) return 0;
    const char* top = std::strrchr(name, '.');
    top = top == nullptr ? name : top + 1;
    for (const char* p = top; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 1;
    return 0;
}

int IsValidIPv4AddressText(const char* text) { return ParsesAs(AF_INET, text) ? 1 : 0; }

int IsValidIPv6AddressText(const char* text) { return ParsesAs(AF_INET6, text) ? 1 : 0; }

int IsValidRemoteHostText(const char* text) {
    return IsValidIPv4AddressText(text) || IsValidIPv6AddressText(text) || IsValidHostNameText(text) ? 1 : 0;
}

int IsValidTimeZoneText(const char* name) {
    if (name == nullptr || !IsZoneNameShape(name)) return 0;
    const char* dir = std::getenv("TZDIR");
    std::string path = (dir != nullptr && dir[0] != '\0') ? dir : kDefaultZoneDir;
    path += '/';
    path += name;
    struct stat st {};
    // A region directory such as Europe exists but is no regular file, so it is refused.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int IsValidSnmpCommunityText(const char* text) {
    if (text == nullptr) return 0;
    size_t length = std::strlen(text);
    if (length == 0 || length > kMaxCommunityLength) return 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        // Leaves 0x21 to 0x7E, so a space is refused here although IsPrintableText takes it.
        if (ch <= 0x20 || ch >= 0x7F) return 0;
    }
    return 1;
}

int IsPrintableText(const char* text) {
    if (text == nullptr) return 0;
    // Read as unsigned, bytes from 0x80 up pass, and so does an empty text.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7F) return 0;
    return 1;
}

}  // extern "C"
