// cli_internal.h - what the engine's files share with each other and with
// the engine's own tests: the clock and tick seam, the terminate flag, and a
// few small text helpers.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "cli.h"

namespace cli {

// Current time in seconds (the wall clock unless a test replaced it).
time_t Now();
// Length of one wait of the main loop and of the questions, in milliseconds.
int TickMs();
bool TerminateRequested();

// Test seams: a replacement clock (NULL restores the wall clock), a shorter
// tick, and a terminate flag that is clear again for the next session.
void SetClockForTesting(time_t (*now)());
void SetTickMsForTesting(int ms);
void ResetTerminateForTesting();

// The bytes the line editor takes as typed text.
inline bool IsPrintable(unsigned char c) { return c >= 32 && c < 127; }

// Brings a display that lags the line (see displayStale) up to it: erases
// what it shows and redraws the line once. Nothing when it is in step.
void CatchUpLineDisplay(PCLIStruct cli);

// A name that may become one file name of a directory: not empty, no "/",
// not starting with ".", no control characters.
bool IsSafeFileName(std::string_view name);

// "<dir>/<base>.<suffix>" into out when it fits in outSize - 4 characters
// (the stated 251-character limit of the engine's file names); false when
// any part is missing or unsafe, or the path would have to be cut.
bool BuildFilePath(char* out, size_t outSize, const char* dir, const char* base, const char* suffix);

// The engine's log lines go to category 0.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system error of errno with a prefix, on the error stream ("read: ...").
void PrintSystemError(PCLIStruct cli, const char* prefix);

// Copies at most max characters of text into a field of size max+1.
void CopyField(char* field, size_t max, const char* text, size_t length);

// Puts text of length bytes into the line, every byte that is not printable
// becoming "?"; cursor and length at its end. Cut to 4095 characters.
void SetLineText(PCLIStruct cli, const char* text, size_t length);

// Wipes a buffer that held a secret.
void Wipe(void* data, size_t size);

// Writes text escaped (cliEscapeText) through cliWrite; returns the number of
// columns written.
int WriteEscaped(PCLIStruct cli, std::string_view text);
// The escaped form of text.
std::string Escaped(std::string_view text);

}  // namespace cli
