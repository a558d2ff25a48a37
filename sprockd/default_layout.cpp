// default_layout.cpp - the default layout, created at start-up when no
// layout is active.
//
// The image goes straight to "__active": the SPI link loads it into the
// switch board when it starts, so no activation request is involved.
#include "default_layout.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "texts.h"

namespace {

constexpr uint32_t kDefaultLayoutId = 1;

// The id to save the default under: that of a default saved before (its
// name may be used once only), else 1, unless a layout other than the
// default holds it, which an administrator's layout must not lose to it.
uint32_t DefaultLayoutId() {
    std::unique_ptr<TapLayout> saved(new (std::nothrow) TapLayout);
    if (saved && LoadTapLayoutByName(SPROCKD_DEFAULT_LAYOUT_NAME, saved.get(), nullptr)) return saved->id;
    if (!saved || !LayoutExists(kDefaultLayoutId) || !LoadTapLayout(kDefaultLayoutId, saved.get(), nullptr))
        return kDefaultLayoutId;
    return 0;
}

}  // namespace

void BuildDefaultLayout(TapLayout& layout) {
    memset(&layout, 0, sizeof layout);
    layout.id = kDefaultLayoutId;
    strncpy(layout.name, SPROCKD_DEFAULT_LAYOUT_NAME, sizeof layout.name - 1);
    strncpy(layout.description, SPROCKD_DEFAULT_LAYOUT_DESCRIPTION, sizeof layout.description - 1);
    for (TapLayoutPort& port : layout.ports) {
        port.type = TAP_PORT_NETWORK;
        port.autoNegotiate = 1;
        port.speed = TAP_PORT_SPEED_1G;
    }
}

void BuildDefaultCapabilities(TapCapabilities& caps) {
    memset(&caps, 0, sizeof caps);
    caps.portCount = 24;
    caps.portBlockSize = 4;
    caps.maxFilterCommands = 120;
}

int CreateDefaultLayout() {
    std::unique_ptr<TapLayout> layout(new (std::nothrow) TapLayout);
    std::unique_ptr<TapLayoutCompileContext> ctx(new (std::nothrow) TapLayoutCompileContext);
    if (!layout || !ctx) return 0;
    BuildDefaultLayout(*layout);
    layout->id = DefaultLayoutId();
    TapCapabilities caps;
    BuildDefaultCapabilities(caps);
    if (!SaveTapLayout(layout.get())) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_DEFAULT_SAVE, SPROCKD_PRODUCT_NAME);
        return 0;
    }
    if (!CompileTapLayout(layout.get(), &caps, ctx.get())) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_DEFAULT_COMPILE, SPROCKD_PRODUCT_NAME, ctx->errorText);
        return 0;
    }
    const std::string active = TavixRootedPath(TAP_ACTIVE_LAYOUT_PATH);
    int written = WriteCompiledTapLayout(active.c_str(), ctx->result);
    if (written)
        OutputLogU(LOG_SEV_INFO, LOG_CAT_NONE, SPROCKD_MSG_DEFAULT_CREATED);
    else
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_DEFAULT_WRITE, SPROCKD_PRODUCT_NAME);
    FreeCompiledTapLayout(ctx->result);
    return written;
}

void EnsureActiveLayout() {
    uint32_t id = 0;
    const bool readable = GetActiveTapLayoutId(&id);
    if (readable && LayoutExists(id)) return;
    // An active image that is there but cannot be read is replaced as well;
    // the tool ports then get the default's traffic, none, and whoever
    // looks at the alerts must learn why.
    const std::string active = TavixRootedPath(TAP_ACTIVE_LAYOUT_PATH);
    struct stat st;
    if (!readable && lstat(active.c_str(), &st) == 0) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_ACTIVE_UNREADABLE, active.c_str());
        WriteAlert(ALERT_SEV_ERROR, SPROCKD_MSG_ACTIVE_UNREADABLE, active.c_str());
        // A directory, FIFO, device or link there would take the new image's
        // place or lead it elsewhere: it goes (a link itself, not its target).
        std::error_code ignored;
        if (!S_ISREG(st.st_mode)) std::filesystem::remove_all(active, ignored);
    }
    if (!CreateDefaultLayout()) OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SPROCKD_MSG_DEFAULT_FAILED);
}
