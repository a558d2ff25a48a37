// json_parser.cpp - the event-driven JSON parser.
//
// Calls the handler once per member, element and container end, without
// building a tree. Nesting is bounded at 16 levels, keys at 31 and strings
// at 511 bytes, so the stack use of a parse is bounded too. Integers
// convert like the appliance's 32-bit strtoul (a leading "-" wraps, so -1
// arrives as 4294967295), reals like atof narrowed to a float.
#include <cstdlib>
#include <cstring>

#include "json.h"

namespace {

// Parses a JSON text by recursive descent and reports what it finds to a handler as it goes, so
// events already delivered stand even if an error follows. ParseJSON opens the outermost
// container, the object and array loops call ParseValue for their contents, and ParseValue
// recurses for nested containers. The calls share one JSONParseState, whose cursor and remaining
// count move together. On success a value's parser leaves the cursor on the value's last
// character, and the calling loop steps over it; a parser that moved one further would swallow the
// next comma or bracket.
bool IsSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

void SkipSpace(JSONParseState* state) {
    while (state->remaining > 0 && IsSpace(*state->cursor)) {
        ++state->cursor;
        --state->remaining;
    }
}

// Does not check n against remaining, which is unsigned and would wrap to a huge count, so callers
// must know that n characters are left.
void Advance(JSONParseState* state, uint32_t n = 1) {
    state->cursor += n;
    state->remaining -= n;
}

bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

bool EndsNumber(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ']' || c == '}';
}

// strtoul on a 32-bit unsigned long: optional sign, digits up to the first
// other character; out of range gives the maximum; a "-" negates modulo 2^32.
uint32_t ToUInt32(const char* text) {
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint64_t magnitude = 0;
    bool any = false, overflow = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        any = true;
        // The magnitude is at most UINT32_MAX before each step, so times ten plus a digit fits
        // easily in 64 bits. After an overflow the remaining digits are only passed over.
        if (!overflow) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(*text - '0');
            if (magnitude > UINT32_MAX) overflow = true;
        }
    }
    if (!any) return 0;
    // Tested before the sign, so an out-of-range negative number gives the maximum as well.
    if (overflow) return UINT32_MAX;
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(magnitude);
}

bool Matches(const JSONParseState* state, const char* word, uint32_t length) {
    // The length test comes first so that memcmp never reads past the end of the input, which need
    // not be zero-terminated.
    return state->remaining >= length && std::memcmp(state->cursor, word, length) == 0;
}

// One value inside a container: a member with its key, or an element
// without one. Nested containers are announced before their contents.
uint32_t ParseValue(JSONParseState* state, int depth, const char* key) {
    // The key pointer alone decides: an empty key "" is still a member, and only a null pointer
    // means an array element.
    const uint32_t event = key ? JSON_MEMBER : JSON_ELEMENT;
    // Reads without a check; both container loops have skipped spaces and made sure a character
    // remains.
    char c = *state->cursor;
    if (c == '{') {
        state->handler(state->context, event, JSON_OBJECT, key, nullptr);
        return ParseJSONObject(state, depth + 1);
    }
    if (c == '[') {
        state->handler(state->context, event, JSON_ARRAY, key, nullptr);
        return ParseJSONArray(state, depth + 1);
    }
    if (c == '"') {
        char value[JSON_STRING_SIZE];
        uint32_t r = ParseJSONString(state, value, sizeof value);
        // The text lives in this stack frame, so a handler that wants to keep it must copy it.
        // After a failed parse it may lack its terminator and is not passed on.
        if (!r) state->handler(state->context, event, JSON_STRING, key, value);
        return r;
    }
    return ParseJSONPrimitive(state, key);
}

}  // namespace

// Only an object or an array is accepted as the document. Parsing stops at its closing bracket,
// and what follows is not examined.
uint32_t ParseJSON(const char* text, uint32_t length, JSONHandler handler, void* context) {
    if (!handler) return JSON_NO_HANDLER;
    if (!text) return JSON_SYNTAX_ERROR;
    JSONParseState state{text, length, handler, context};
    SkipSpace(&state);
    if (state.remaining == 0) return JSON_SYNTAX_ERROR;
    if (*state.cursor == '{') {
        handler(context, JSON_DOCUMENT_OBJECT, JSON_OBJECT, nullptr, nullptr);
        // The document counts as level 1, so 16 nested containers pass and the 17th returns
        // JSON_TOO_DEEP, after its opening event has already been delivered.
        return ParseJSONObject(&state, 1);
    }
    if (*state.cursor == '[') {
        handler(context, JSON_DOCUMENT_ARRAY, JSON_ARRAY, nullptr, nullptr);
        return ParseJSONArray(&state, 1);
    }
    return JSON_SYNTAX_ERROR;
}

// Each turn of the loop handles one token, and the three flags say which is due. For {"a":1} the
// turns take the key, the colon, the value and then the closing brace.
uint32_t ParseJSONObject(JSONParseState* state, int depth) {
    if (depth > JSON_MAX_DEPTH) return JSON_TOO_DEEP;
    // Steps over the opening brace, which the caller has looked at but not consumed.
    Advance(state);
    // One buffer per nesting level, reused for each member, so the key is valid only during the
    // handler call.
    char key[JSON_KEY_SIZE];
    bool haveKey = false, haveColon = false, afterValue = false;
    for (;;) {
        SkipSpace(state);
        if (state->remaining == 0) return JSON_UNTERMINATED;
        char c = *state->cursor;
        // Tested ahead of the flags, which is why an empty object and a trailing comma, as in
        // {"a":1,}, are both accepted.
        if (c == '}') {
            state->handler(state->context, JSON_OBJECT_END, JSON_OBJECT, nullptr, nullptr);
            return JSON_OK;
        }
        if (afterValue) {
            if (c != ',') return JSON_SYNTAX_ERROR;
            afterValue = false;
            Advance(state);
            continue;
        }
        if (!haveKey) {
            if (c != '"') return JSON_SYNTAX_ERROR;
            uint32_t r = ParseJSONString(state, key, sizeof key);
            if (r) return r;
            // The string parser stops on the closing quote; this moves past it.
            Advance(state);
            haveKey = true;
            continue;
        }
        if (!haveColon) {
            if (c != ':') return JSON_SYNTAX_ERROR;
            haveColon = true;
            Advance(state);
            continue;
        }
        uint32_t r = ParseValue(state, depth, key);
        if (r) return r;
        Advance(state);
        afterValue = true;
        haveKey = haveColon = false;
    }
}

// Works like the object loop with a single flag, since an element has neither key nor colon.
uint32_t ParseJSONArray(JSONParseState* state, int depth) {
    if (depth > JSON_MAX_DEPTH) return JSON_TOO_DEEP;
    Advance(state);
    bool afterElement = false;
    for (;;) {
        SkipSpace(state);
        if (state->remaining == 0) return JSON_UNTERMINATED;
        char c = *state->cursor;
        // As with objects, testing the bracket first admits an empty array and a trailing comma.
        if (c == ']') {
            state->handler(state->context, JSON_ARRAY_END, JSON_ARRAY, nullptr, nullptr);
            return JSON_OK;
        }
        if (afterElement) {
            if (c != ',') return JSON_SYNTAX_ERROR;
            afterElement = false;
            Advance(state);
            continue;
        }
        uint32_t r = ParseValue(state, depth, nullptr);
        if (r) return r;
        Advance(state);
        afterElement = true;
    }
}

// Decodes a quoted string into destination and terminates it only on success, leaving the cursor
// on the closing quote. A text too long for the buffer returns JSON_UNTERMINATED, the same result
// as input that runs out.
uint32_t ParseJSONString(JSONParseState* state, char* destination, uint32_t size) {
    if (!destination || size == 0) return JSON_SYNTAX_ERROR;
    SkipSpace(state);
    if (state->remaining == 0) return JSON_UNTERMINATED;
    if (*state->cursor != '"') return JSON_SYNTAX_ERROR;
    Advance(state);
    uint32_t n = 0;
    for (;;) {
        if (state->remaining == 0) return JSON_UNTERMINATED;
        char c = *state->cursor;
        if (c == '"') {
            destination[n] = '\0';
            return JSON_OK;
        }
        if (c == '\\') {
            Advance(state);
            if (state->remaining == 0) return JSON_UNTERMINATED;
            switch (*state->cursor) {
            case '"': c = '"'; break;
            case '/': c = '/'; break;
            case '\\': c = '\\'; break;
            case 'b': c = 8; break;
            case 'f': c = 12; break;
            case 'n': c = 10; break;
            case 'r': c = 13; break;
            case 't': c = 9; break;
            case 'u': {
                // The cursor is on the "u", so the letter and its four digits need five
                // characters.
                if (state->remaining < 5) return JSON_UNTERMINATED;
                uint32_t value = 0;
                for (int i = 1; i <= 4; ++i) {
                    int digit = HexDigitValue(state->cursor[i]);
                    if (digit < 0) return JSON_SYNTAX_ERROR;
                    value = value * 16 + static_cast<uint32_t>(digit);
                }
                // A text is one byte per escape and ends at a zero byte: an
                // escape that gives 0 would cut it, and a surrogate half
                // names no character a single byte can carry.
                if ((value & 0xFF) == 0 || (value >= 0xD800 && value <= 0xDFFF)) return JSON_SYNTAX_ERROR;
                c = static_cast<char>(value & 0xFF);
                // Stops on the last hex digit; the common Advance at the loop's end then steps
                // over it, as for one-letter escapes.
                Advance(state, 4);
                break;
            }
            default:
                return JSON_SYNTAX_ERROR;
            }
        }
        // Keeps one byte for the terminator: with a 32-byte key buffer, 31 characters fit and the
        // 32nd fails.
        if (n + 1 >= size) return JSON_UNTERMINATED;
        destination[n++] = c;
        Advance(state);
    }
}

uint32_t ParseJSONPrimitive(JSONParseState* state, const char* key) {
    SkipSpace(state);
    if (state->remaining == 0) return JSON_SYNTAX_ERROR;
    const uint32_t event = key ? JSON_MEMBER : JSON_ELEMENT;
    // Only the word itself is compared. In "nullx" the handler is called, and the container loop
    // then rejects the "x".
    if (Matches(state, "null", 4)) {
        state->handler(state->context, event, JSON_NULL, key, nullptr);
        Advance(state, 3);
        return JSON_OK;
    }
    if (Matches(state, "true", 4) || Matches(state, "false", 5)) {
        uint32_t value = *state->cursor == 't';
        state->handler(state->context, event, JSON_BOOL, key, &value);
        // Moves to the final "e": three steps for true, four for false.
        Advance(state, value ? 3 : 4);
        return JSON_OK;
    }
    uint32_t length = 0;
    bool real = false;
    while (length < state->remaining && IsNumberChar(state->cursor[length])) {
        if (state->cursor[length] == '.') real = true;
        ++length;
    }
    // A number must be followed by something, at least the container's closing bracket, so
    // reaching the end of input means the text was cut off.
    if (length == state->remaining) return JSON_UNTERMINATED;
    // Rejects values that do not start like a number, and ones such as 12x that run into another
    // character.
    if (length == 0 || !EndsNumber(state->cursor[length])) return JSON_SYNTAX_ERROR;
    // At most 63 characters pass, which leaves room for the terminator that atof and ToUInt32 rely
    // on.
    if (length >= static_cast<uint32_t>(JSON_NUMBER_SIZE)) return JSON_SYNTAX_ERROR;
    char text[JSON_NUMBER_SIZE];
    std::memcpy(text, state->cursor, length);
    text[length] = '\0';
    // A decimal point selects the type: 1.5 arrives as JSON_REAL and 15 as JSON_INT.
    if (real) {
        float value = static_cast<float>(std::atof(text));
        state->handler(state->context, event, JSON_REAL, key, &value);
    } else {
        uint32_t value = ToUInt32(text);
        state->handler(state->context, event, JSON_INT, key, &value);
    }
    Advance(state, length - 1);
    return JSON_OK;
}
