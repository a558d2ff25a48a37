// names.cpp - the rules for user and group names. A valid name is also a safe
// file name (the shell keeps per-user files named after users) and a safe
// piece of a log line.
#include <cstring>

#include "internal.h"

namespace muren {
namespace {

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsValidName(const char* name, bool allowAt) {
    if (name == nullptr) return false;
    size_t length = strnlen(name, AUTH_NAME_SIZE);
    if (length == 0 || length >= AUTH_NAME_SIZE) return false;
    if (!IsAsciiAlnum(name[0]) && name[0] != '_') return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (IsAsciiAlnum(c) || c == '_' || c == '.' || c == '-' || (allowAt && c == '@')) continue;
        return false;
    }
    return true;
}

}  // namespace

bool IsValidUserName(const char* name) {
    // "root" is the support account, kept apart from the users.
    return IsValidName(name, true) && !SameName(name, "root");
}

bool IsValidGroupName(const char* name) { return IsValidName(name, false); }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view FieldText(const char* field, size_t size) { return {field, strnlen(field, size)}; }

}  // namespace muren
