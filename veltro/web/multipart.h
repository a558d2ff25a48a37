// multipart.h - a streaming multipart/form-data parser.
//
// The body is pulled through a read function into one fixed window and each
// part is reported as a begin event with its headers, data events straight
// from the window, and an end event, so that uploads of any size pass
// through without being held in memory.
#pragma once

#include <stdint.h>

constexpr uint16_t MULTIPART_WINDOW_SIZE = 3932;
constexpr uint16_t MULTIPART_MAX_BOUNDARY = 93;  // characters of the boundary parameter

// Events: the upload event codes of http.h.
constexpr uint32_t MULTIPART_PART_BEGIN = 0;
constexpr uint32_t MULTIPART_PART_END = 1;
constexpr uint32_t MULTIPART_PART_DATA = 2;

enum DispositionType : uint32_t {
    DISPOSITION_NONE = 0,
    DISPOSITION_INLINE = 1,
    DISPOSITION_FORM_DATA = 2,
    DISPOSITION_ATTACHMENT = 3,
    DISPOSITION_FILE = 4
};

// Bytes read, below 1 = end or error.
typedef int32_t (*MultipartReadFunction)(void* context, uint8_t* destination, uint32_t size);
typedef void (*MultipartEventHandler)(void* context, uint32_t event, const void* data);

struct MultipartParser {
    void* context;
    MultipartReadFunction readFunction;
    MultipartEventHandler eventFunction;
    char boundary[96];        // "--" and the boundary parameter
    uint16_t boundaryLength;  // at most 95
    uint8_t* window;          // MULTIPART_WINDOW_SIZE bytes, per parse
    uint16_t capacity;
    uint16_t fill;            // bytes in the window, always at its start
};

struct PartInfo {
    uint32_t dispositionType;
    char name[128];
    char filename[128];
    char contentType[128];
};

struct MultipartData {
    const uint8_t* data;      // into the window, valid during the call
    uint32_t length;
};

// 1 when the closing boundary was reached.
int ParseMultipart(void* context, const char* boundary, MultipartEventHandler eventFunction,
                   MultipartReadFunction readFunction);

// 0 a part follows, 1 closing boundary, 2 error.
int MultipartReadBoundary(MultipartParser* parser);
int MultipartReadHeaders(MultipartParser* parser, PartInfo* info);
int MultipartReadData(MultipartParser* parser, MultipartData* event);
int ParsePartHeaderLine(MultipartParser* parser, PartInfo* info, const char* line, uint32_t length);
uint32_t ParseDispositionType(const char* text, uint32_t length);
int MultipartFill(MultipartParser* parser);
int MultipartEnsure(MultipartParser* parser, uint32_t n);
void MultipartConsume(MultipartParser* parser, uint32_t n);
// Position of the first CR whose LF also lies inside length, or -1.
int32_t FindCrLf(const uint8_t* bytes, uint32_t length);
