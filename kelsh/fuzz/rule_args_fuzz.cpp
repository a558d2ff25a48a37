// Fuzzes the rule option parser (the rule and connection lines of layout
// scripts), the create-filter= and create-rule= values, conversation types
// and the rule and filter printers over damaged records: every text stays
// within its field and its buffer, and every record text is terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelsh.h"

namespace {

void CheckTerminated(const char* field, size_t size) {
    if (std::memchr(field, '\0', size) == nullptr) __builtin_trap();
}

void CheckRule(const TapRule& rule) {
    CheckTerminated(rule.name, sizeof rule.name);
    CheckTerminated(rule.description, sizeof rule.description);
    CheckTerminated(rule.expression, sizeof rule.expression);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    if (size < 2 || size > CLI_LINE_SIZE) return 0;
    const uint8_t mode = data[0];
    const int width = 1 + data[1];
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    // The words of a line, split at blanks as the tokenizer would leave them.
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const auto& w : words) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    for (auto& s : storage) argv.push_back(s.data());

    TapLayoutProcessor connection{};
    TapRule rule{};
    cliUtil_StrCopy(rule.name, "conn", sizeof rule.name);
    rule.id = (mode & 2) ? CLI_NEW_RULE_ID : 0;
    TapFilter filters[CLI_MAX_CREATE_FILTERS];
    int count = 0;
    NumberList options{};
    char err[256];
    const int ok = cliUtil_ParseRuleOptions(static_cast<int>(argv.size()), argv.data(), (mode & 1) ? &connection : nullptr,
                                            &rule, (mode & 4) ? filters : nullptr, &count, &options, err, sizeof err);
    CheckTerminated(err, sizeof err);
    if (count < 0 || count > CLI_MAX_CREATE_FILTERS || options.count < 0 || options.count > NUMBER_LIST_MAX)
        __builtin_trap();
    CheckRule(rule);
    for (int i = 0; i < count; ++i) {
        CheckTerminated(filters[i].name, sizeof filters[i].name);
        CheckTerminated(filters[i].description, sizeof filters[i].description);
        CheckTerminated(filters[i].expression, sizeof filters[i].expression);
    }
    if (ok && rule.options.loadBalanceFlags == 0 && !(mode & 1)) __builtin_trap();

    TapRule created{};
    created.id = CLI_NEW_RULE_ID;
    cliUtil_StrCopy(created.name, text.c_str(), sizeof created.name);
    cliUtil_ParseCreateRuleValue(text.c_str(), &created, err, sizeof err);
    CheckRule(created);
    uint8_t flags = 0;
    cliUtil_ParseConversationTypes(text.c_str(), &flags, err, sizeof err);
    if (flags > 15) __builtin_trap();

    // A damaged record straight from a file: its texts need not be terminated.
    TapRule damaged;
    std::memset(&damaged, 0, sizeof damaged);
    std::memcpy(&damaged, text.data(), text.size() < sizeof damaged ? text.size() : sizeof damaged);
    static char block[10240];
    WrapWriter w;
    const int blockSize = 1 + (mode >> 3) * 97;
    cliUtil_WrapInit(&w, block, blockSize, width, data[1] % 40, mode % 11, (mode >> 4) % 9);
    cliUtil_WrapAppend(&w, text.c_str(), mode & 1);
    cliUtil_WrapNewline(&w);
    if (w.length >= blockSize || std::strlen(block) != static_cast<size_t>(w.length)) __builtin_trap();
    cliUtil_PrintRule(nullptr, &damaged, block, sizeof block, 1, mode & 1, 0, mode % 9);
    if (std::strlen(block) >= sizeof block) __builtin_trap();
    TapFilter filter;
    std::memcpy(&filter, &damaged, sizeof filter);
    cliUtil_PrintFilter(nullptr, &filter, block, sizeof block, 1, mode & 1, mode % 9);
    return 0;
}
