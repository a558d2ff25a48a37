// Fuzzes the reading side of layout import over the shell's own command
// table: any text is split into lines and classified, every script rule,
// filter and layout is then taken as clashing with a saved one so that all
// of them are renamed, and the stored lines are rewritten in place. Nothing
// runs and nothing is saved; the lines must stay within their buffers, and
// every stored line must name a command a layout script is made of.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "kelsh.h"
#include "layout_script.h"

namespace {

struct CtxFree {
    void operator()(LayoutImportCtx* ctx) const { cliImportCtxFree(ctx); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (DisableConsoleLogging(), true);
    (void)quiet;
    static PCLIStruct cli = cliCreate(g_cmdDefArray, g_nCmdDefSize, 0, nullptr, "en", nullptr, "", stdin, stdout,
                                      stderr);
    if (cli == nullptr) return 0;
    cliSetPermissions(cli, CLI_ALL_PERMISSIONS);
    std::unique_ptr<LayoutImportCtx, CtxFree> ctx(cliImportCtxCreate());
    if (!ctx) return 0;

    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    int number = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (cliImportAddLine(cli, line.c_str(), static_cast<int>(line.size()), ++number, ctx.get()) != 0) break;
        start = end + 1;
    }

    // Saved lists that hold every script name.
    auto filters = std::make_unique<TapFilterList>();
    auto rules = std::make_unique<TapRuleList>();
    auto layouts = std::make_unique<TapLayoutList>();
    std::memset(filters.get(), 0, sizeof *filters);
    std::memset(rules.get(), 0, sizeof *rules);
    std::memset(layouts.get(), 0, sizeof *layouts);
    for (int i = 0; i < ctx->filterCount; ++i) std::memcpy(filters->filters[filters->count++].name, ctx->filters[i].name, TAP_NAME_SIZE);
    for (int i = 0; i < ctx->ruleCount; ++i) std::memcpy(rules->rules[rules->count++].name, ctx->rules[i].name, TAP_NAME_SIZE);
    std::memcpy(layouts->layouts[layouts->count++].name, ctx->layoutName, TAP_NAME_SIZE);
    if (!cliImportRenameLayout(ctx.get(), layouts.get()) || !cliImportRenameFilters(ctx.get(), filters.get()) ||
        !cliImportRenameRules(ctx.get(), rules.get()))
        return 0;
    cliImportApplyRenames(ctx.get());
    for (int i = 0; i < ctx->lineCount; ++i) {
        const ImportLine& line = ctx->lines[i];
        if (std::strlen(line.text) >= line.size || !cliImportIsScriptCommand(line.commandId)) __builtin_trap();
    }
    return 0;
}
