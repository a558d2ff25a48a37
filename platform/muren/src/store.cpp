// store.cpp - the text forms of the users, groups and remote-users files.
//
// Each file is a header line, a "next" line with the next id to hand out, and
// one tab-separated line per record. Descriptions are percent-escaped so that
// any text stays one field of one line; names and hashes never need it.
#include <charconv>
#include <cstring>

#include "internal.h"

namespace muren {
namespace {

// Converts the three stores to text and back, with a Format and a Parse function for each that
// must agree on field order and count. A parser resets its output, cuts the text into lines,
// checks the head and then takes the records one by one. It is strict: the first bad field, wrong
// field count or id out of order refuses the whole text. After a false return the output may
// already hold earlier records, so it must not be used. A new field needs a change on both sides
// and in the field count check.
constexpr std::string_view kUsersHeader = "muren-users 1";
constexpr std::string_view kGroupsHeader = "muren-groups 1";
constexpr std::string_view kRemoteHeader = "muren-remote-users 1";

// Empty parts are kept, so "a", tab, tab, "b" gives three parts and an empty text gives one empty
// part. The parts are views into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The whole text must be one number that fits T: "12x", " 12", "+12" and overflowing values are
// refused.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

template <size_t N>
bool CopyField(std::string_view text, char (&out)[N]) {
    // A NUL inside would cut the field short when it is written again.
    if (text.size() >= N || text.find('\0') != std::string_view::npos) return false;
    // Clearing the whole field supplies the closing NUL and leaves no old bytes behind the text.
    std::memset(out, 0, N);
    std::memcpy(out, text.data(), text.size());
    return true;
}

// Splits the text into lines; the last line must end with a line end.
bool Lines(std::string_view text, std::vector<std::string_view>& lines) {
    // An empty text succeeds with no lines; ParseHead then refuses it for having fewer than two.
    lines.clear();
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return true;
}

// Header and "next" line; the records start at line 2.
template <typename Id>
bool ParseHead(const std::vector<std::string_view>& lines, std::string_view header, Id& next) {
    if (lines.size() < 2 || lines[0] != header) return false;
    auto parts = Split(lines[1], '\t');
    return parts.size() == 2 && parts[0] == "next" && ParseNumber(parts[1], next);
}

}  // namespace

std::string EscapeField(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up pass through unchanged instead of looking like negative
    // control values. A tab (0x09) becomes "%09" and a percent sign "%25".
    for (unsigned char c : text) {
        if (c == '%' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool UnescapeField(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '%') {
            out += c;
            continue;
        }
        unsigned value = 0;
        // Both digits must be there: in "%41" the last index is 2 and passes, while "%4" is
        // refused.
        if (i + 2 >= text.size()) return false;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // The end check catches "%4G", where the conversion stops after one digit. "%00" is
        // refused because a NUL would end the C string field early.
        if (ec != std::errc() || end != text.data() + i + 3 || value == 0) return false;
        out += static_cast<char>(value);
        // Skips the two digits; the loop itself steps past the percent sign.
        i += 2;
    }
    return true;
}

std::string FormatUsers(const UserStore& store) {
    std::string out(kUsersHeader);
    out += "\nnext\t" + std::to_string(store.nextId) + "\n";
    for (const AuthUser& user : store.users) {
        out += std::to_string(user.id) + "\t" + std::to_string(user.flags) + "\t";
        out += FieldText(user.name, sizeof user.name);
        out += "\t";
        out += FieldText(user.passwordHash, sizeof user.passwordHash);
        out += "\t";
        // Bounded by the array size as well as the count, so a wrong groupCount cannot read past
        // groupIds. With no groups the field is empty but its tabs stay, which keeps six fields.
        for (uint32_t i = 0; i < user.groupCount && i < AUTH_MAX_USER_GROUPS; ++i) {
            if (i) out += ",";
            out += std::to_string(user.groupIds[i]);
        }
        out += "\t" + EscapeField(FieldText(user.desc, sizeof user.desc)) + "\n";
    }
    return out;
}

bool ParseUsers(std::string_view text, UserStore& out) {
    out = UserStore{};
    std::vector<std::string_view> lines;
    if (!Lines(text, lines) || !ParseHead(lines, kUsersHeader, out.nextId)) return false;
    for (size_t i = 2; i < lines.size(); ++i) {
        auto f = Split(lines[i], '\t');
        // Fields are id, flags, name, hash, group ids and description. The hash, group ids and
        // description may be empty, but their tabs must be present.
        if (f.size() != 6) return false;
        AuthUser user{};
        std::string desc;
        // Order matters: the name is copied before it is checked, and the description is unescaped
        // before it is copied, so its size limit applies to the plain text. Ids stay below
        // AUTH_REMOTE_USER_ID_BASE, where those of remote users begin.
        if (!ParseNumber(f[0], user.id) || user.id <= 0 || user.id >= AUTH_REMOTE_USER_ID_BASE ||
            !ParseNumber(f[1], user.flags) || !CopyField(f[2], user.name) || !IsValidUserName(user.name) ||
            !CopyField(f[3], user.passwordHash) || (!f[3].empty() && !IsWellFormedHash(f[3])) ||
            !UnescapeField(f[5], desc) || !CopyField(desc, user.desc))
            return false;
        // Splitting an empty field would give one empty part, which ParseNumber refuses, so a user
        // without groups skips the loop.
        if (!f[4].empty()) {
            for (std::string_view id : Split(f[4], ',')) {
                // The count is tested first, so no number is written past the array; one group too
                // many refuses the file.
                if (user.groupCount == AUTH_MAX_USER_GROUPS || !ParseNumber(id, user.groupIds[user.groupCount]))
                    return false;
                ++user.groupCount;
            }
        }
        // Ids must rise strictly, which also rules out duplicates: after 5, both 5 and 3 are
        // refused.
        if (!out.users.empty() && out.users.back().id >= user.id) return false;
        out.users.push_back(user);
    }
    return true;
}

std::string FormatGroups(const GroupStore& store) {
    std::string out(kGroupsHeader);
    out += "\nnext\t" + std::to_string(store.nextId) + "\n";
    for (const AuthGroup& group : store.groups) {
        out += std::to_string(group.id) + "\t" + std::to_string(group.flags) + "\t";
        out += FieldText(group.name, sizeof group.name);
        out += "\t" + std::to_string(group.permissionId) + "\t";
        out += EscapeField(FieldText(group.desc, sizeof group.desc)) + "\n";
    }
    return out;
}

bool ParseGroups(std::string_view text, GroupStore& out) {
    out = GroupStore{};
    std::vector<std::string_view> lines;
    if (!Lines(text, lines) || !ParseHead(lines, kGroupsHeader, out.nextId)) return false;
    for (size_t i = 2; i < lines.size(); ++i) {
        auto f = Split(lines[i], '\t');
        if (f.size() != 5) return false;
        AuthGroup group{};
        std::string desc;
        // Unlike user ids, group ids have no upper limit but their type. The permission id need
        // only be a number; whether such a set exists is not checked here.
        if (!ParseNumber(f[0], group.id) || group.id <= 0 || !ParseNumber(f[1], group.flags) ||
            !CopyField(f[2], group.name) || !IsValidGroupName(group.name) || !ParseNumber(f[3], group.permissionId) ||
            !UnescapeField(f[4], desc) || !CopyField(desc, group.desc))
            return false;
        if (!out.groups.empty() && out.groups.back().id >= group.id) return false;
        out.groups.push_back(group);
    }
    return true;
}

std::string FormatRemoteUsers(const RemoteStore& store) {
    std::string out(kRemoteHeader);
    out += "\nnext\t" + std::to_string(store.nextId) + "\n";
    // The name goes out unescaped, so it must already satisfy IsValidUserName, or the file will
    // not parse again.
    for (const RemoteUser& user : store.users)
        out += std::to_string(user.id) + "\t" + user.name + "\t" + std::to_string(user.firstSeen) + "\n";
    return out;
}

bool ParseRemoteUsers(std::string_view text, RemoteStore& out) {
    out = RemoteStore{};
    std::vector<std::string_view> lines;
    if (!Lines(text, lines) || !ParseHead(lines, kRemoteHeader, out.nextId)) return false;
    for (size_t i = 2; i < lines.size(); ++i) {
        auto f = Split(lines[i], '\t');
        if (f.size() != 3) return false;
        RemoteUser user;
        user.name = std::string(f[1]);
        // The reverse of the range in ParseUsers: an id below the base belongs to a local user and
        // is refused.
        if (!ParseNumber(f[0], user.id) || user.id < AUTH_REMOTE_USER_ID_BASE || !IsValidUserName(user.name.c_str()) ||
            !ParseNumber(f[2], user.firstSeen))
            return false;
        if (!out.users.empty() && out.users.back().id >= user.id) return false;
        out.users.push_back(std::move(user));
    }
    return true;
}

}  // namespace muren
