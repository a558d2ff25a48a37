// logview.h - the event-log viewer behind "show log events": the log
// daemon's current and rotated files read into one memory block, filtered,
// sorted and paged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/cli.h"

struct SysLogRecord {
    uint32_t time;  // seconds since 1970, from the line's UTC stamp
    int32_t sequence;
    uint32_t severity;
    uint32_t category;
    char categoryTag[4];  // first three letters of the category word
    const char *source;
    const char *message;
};

struct SysLogBuffer {
    int32_t count;
    SysLogRecord *records;
    int valid;
    int32_t nextSequence;
    char *block;
    size_t blockSize;
    size_t frontUse;
    size_t backUse;
    int overflow;
};

struct SysLogSortKey {
    uint32_t field;  // 0 none, 1 severity, 2 category, 3 source
    uint32_t reverse;
    uint32_t dateReverse;
};

int SysLogBufferInit(SysLogBuffer *buffer);
void SysLogBufferFree(SysLogBuffer *buffer);
SysLogRecord *SysLogAllocRecord(SysLogBuffer *buffer);
const char *SysLogStoreString(SysLogBuffer *buffer, const char *text);
int SysLogParseLine(SysLogBuffer *buffer, char *line);
int SysLogParseChunk(SysLogBuffer *buffer, char *chunk, int length, const char *filter, int *consumed);
int SysLogLoadFile(SysLogBuffer *buffer, const char *path, int gzip, int32_t sequenceBase, const char *filter);
int SysLogLoadFiles(SysLogBuffer *buffer, const char *filter);
int32_t SysLogSequenceBase(const char *name);
void SysLogSort(SysLogBuffer *buffer, const SysLogSortKey *key);
int pfnSysLogCompare(const void *a, const void *b);
int SysLogDisplay(PCLIStruct cli, SysLogBuffer *buffer);
