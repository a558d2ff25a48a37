// cmd_helpers.h - small helpers the command handlers share: the
// argument-count check, messages into the error buffer, an argument cut to
// the length messages quote, yes/no questions and a scoped layout
// transaction.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "cli_layout.h"
#include "kelsh_state.h"
#include "kelsh_util.h"
#include "tavix_transaction.h"

namespace kelsh {

// Log severities and categories of the audit lines.
inline constexpr int kLogInfo = 1;
inline constexpr int kLogError = 4;
inline constexpr int kCatNone = 0;
inline constexpr int kCatUser = 2;

// True when argc is the expected count; else the engine's count error.
inline bool ArgCount(int expected, int argc, char** argv, char* errText, int errSize) {
    if (argc == expected) return true;
    cliFormatArgCountError(errText, errSize, expected, argc, argv);
    return false;
}

inline void SetError(char* errText, int errSize, const char* text) {
    cliUtil_StrCopy(errText, text, static_cast<size_t>(errSize));
}

template <typename... Args>
void FormatError(char* errText, int errSize, const char* format, Args... args) {
    std::snprintf(errText, static_cast<size_t>(errSize), format, args...);
}

// Formats the message into the error buffer and logs it at ERROR in the
// category given: a refused or failed change.
template <typename... Args>
int RefuseLogged(char* errText, int errSize, int category, const char* format, Args... args) {
    FormatError(errText, errSize, format, args...);
    OutputLogU(kLogError, category, "%s", errText);
    return CLI_ERR_COMMAND;
}

// An argument as messages quote it: its first 127 characters.
struct Quoted {
    char text[128];
    explicit Quoted(const char* arg) { cliUtil_StrCopy(text, arg != nullptr ? arg : "", sizeof text); }
};

// printf-style message into the error buffer (format checked by the compiler).
inline void SetText(char* errText, int errSize, const char* format, ...) __attribute__((format(printf, 3, 4)));
inline void SetText(char* errText, int errSize, const char* format, ...) {
    if (errText == nullptr || errSize <= 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(errText, static_cast<size_t>(errSize), format, args);
    va_end(args);
}

// A y/n question answered "y" (no answer or a time-out is no).
inline bool Confirmed(PCLIStruct cli, const char* question) {
    return cliAskChoice(cli, question, "y", "n", nullptr) == 0;
}

// One of the shell's nested layout transactions for the lifetime of the
// object (or until end()); open() tells whether it began.
struct LayoutTransaction
    : tavix::ScopedLayoutTransaction<cliUtil_BEGIN_LAYOUT_TRANSACTION, cliUtil_END_LAYOUT_TRANSACTION> {
    LayoutTransaction() : ScopedLayoutTransaction(&g_tavix) {}
};

}  // namespace kelsh
