// Fuzzes the tokenizer and the matcher over the test table: any line, in any
// mode and with any permission mask, is tokenized, matched with both tests,
// parsed as a layout-import line and completed, without reading or writing
// outside the session's buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cli.h"
#include "tavix_base.h"
#include "test_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    static PCLIStruct cli = cliCreate(clitest::g_testTable, clitest::g_testTableSize, 0, nullptr, "en", nullptr,
                                      "", stdin, stdout, stderr);
    if (cli == nullptr || size < 2) return 0;
    static const int kModes[] = {CLI_MODE_USER, CLI_MODE_PRIVILEGED, CLI_MODE_CONFIGURE, CLI_MODE_POWER_OFF};
    cliSetMode(cli, kModes[data[0] & 3]);
    cliSetPermissions(cli, data[1]);
    data += 2;
    size -= 2;
    if (size > CLI_LINE_SIZE + 16) size = CLI_LINE_SIZE + 16;

    char text[CLI_LINE_SIZE + 32];
    std::memcpy(text, data, size);
    text[size] = '\0';
    const int length = static_cast<int>(size);

    char* tokens[CLI_MAX_WORDS];
    int count = cliTokenize(cli, text, length, tokens, CLI_MAX_WORDS);
    for (int i = 0; i < count; ++i) {
        if (tokens[i] < cli->scratch || tokens[i] >= cli->scratch + CLI_LINE_SIZE) __builtin_trap();
        if (std::strlen(tokens[i]) == 0 && tokens[i][0] != '\0') __builtin_trap();
    }
    int words = 0;
    CmdNode* node = nullptr;
    int match = cliMatchCommand(cli, tokens, count, &words, &node, CLI_TEST_VISIBLE);
    if (match == 0 && (node == nullptr || words < 1 || words > count)) __builtin_trap();

    const CmdDef* row = nullptr;
    int tokenCount = 0;
    (void)cliParseCommand(cli, text, length, tokens, 8, &tokenCount, &row, &words);
    if (tokenCount > 8) __builtin_trap();

    // Completion works on the edited line, which holds at most 4095 bytes.
    size_t lineLength = std::strlen(text);
    if (lineLength > CLI_LINE_SIZE - 1) lineLength = CLI_LINE_SIZE - 1;
    std::memcpy(cli->line, text, lineLength);
    cli->line[lineLength] = '\0';
    cli->lineLength = static_cast<int32_t>(lineLength);
    cli->cursor = cli->lineLength;
    char* results[CLI_ARG_VALUE_MAX];
    int prefix = 0;
    int n = cliCompleteLine(cli, results, CLI_ARG_VALUE_MAX, &prefix);
    if (n < 0 || n > CLI_ARG_VALUE_MAX || prefix < 0 || prefix > cli->lineLength) __builtin_trap();
    return 0;
}
