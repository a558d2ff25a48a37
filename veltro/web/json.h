// json.h - the JSON writer (onto an OutputStream) and the callback parser.
//
// The writer emits a document token by token with no tree in memory; callers
// write a comma after every member and element, and the closing functions
// take back a trailing comma. The parser calls a JSONHandler once per
// member, element and container end; it bounds nesting at 16 levels, keys
// at 31 and strings at 511 bytes, and reduces \u escapes to single bytes.
#pragma once

#include <stdint.h>

#include "http.h"

enum JSONEvent : uint32_t {
    JSON_MEMBER = 0,
    JSON_DOCUMENT_OBJECT = 1,
    JSON_OBJECT_END = 2,
    JSON_DOCUMENT_ARRAY = 3,
    JSON_ELEMENT = 4,
    JSON_ARRAY_END = 5
};

// What the value points to during the call: JSON_BOOL and JSON_INT a u32,
// JSON_REAL a float, JSON_STRING a terminated text; the others nothing.
enum JSONValueType : uint32_t {
    JSON_BOOL = 1,
    JSON_INT = 2,
    JSON_REAL = 3,
    JSON_STRING = 4,
    JSON_ARRAY = 5,
    JSON_OBJECT = 6,
    JSON_NULL = 7
};

enum JSONResult : uint32_t {
    JSON_OK = 0,
    JSON_SYNTAX_ERROR = 1,
    JSON_TOO_DEEP = 2,
    JSON_UNTERMINATED = 3,
    JSON_NO_HANDLER = 4
};

constexpr int JSON_MAX_DEPTH = 16;
constexpr int JSON_KEY_SIZE = 32;
constexpr int JSON_STRING_SIZE = 512;
// A number's text longer than this is a syntax error.
constexpr int JSON_NUMBER_SIZE = 64;

typedef void (*JSONHandler)(void* context, uint32_t event, uint32_t type, const char* key, const void* value);

struct JSONParseState {
    const char* cursor;
    uint32_t remaining;
    JSONHandler handler;
    void* context;
};

// Writer: 1, or 0 when the stream refused a write.
int JSONBeginObject(OutputStream* stream);
int JSONEndObject(OutputStream* stream);
int JSONBeginArray(OutputStream* stream);
int JSONEndArray(OutputStream* stream);
int JSONWriteKey(OutputStream* stream, const char* key);
int JSONWriteComma(OutputStream* stream);
int JSONWriteNull(OutputStream* stream);
int JSONWriteBool(OutputStream* stream, uint32_t value);
int JSONWriteFormat(OutputStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int JSONWriteRawString(OutputStream* stream, const char* text);
int JSONWriteString(OutputStream* stream, const char* text);
int JSONWriteIPv6(OutputStream* stream, const uint8_t address[16]);
int ParseIPv6(const char* text, uint8_t address[16]);

struct JSONFormField {
    const char* name;
    const char* label;
    const char* description;
    uint32_t required;
};

struct JSONFormSection {
    const char* shortName;
    const char* name;
    uint32_t fieldCount;
    const JSONFormField* fields;
};

struct JSONForm {
    const char* name;
    uint32_t sectionCount;
    const JSONFormSection* sections;
};

int JSONWriteFormDescription(OutputStream* stream, const JSONForm* form);

// Parser.
uint32_t ParseJSON(const char* text, uint32_t length, JSONHandler handler, void* context);
uint32_t ParseJSONObject(JSONParseState* state, int depth);
uint32_t ParseJSONArray(JSONParseState* state, int depth);
uint32_t ParseJSONString(JSONParseState* state, char* destination, uint32_t size);
uint32_t ParseJSONPrimitive(JSONParseState* state, const char* key);
