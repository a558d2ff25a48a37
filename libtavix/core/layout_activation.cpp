// layout_activation.cpp - making a layout the one the switch board runs.
//
// The library validates the layout against the current capabilities,
// compiles it, writes the image as "/var/hwconfig/layouts/__pending" and asks
// the daemon (request 2) to load it; the daemon's reply comes once the switch
// board has taken the image and "__pending" has become "__active". The
// exported entry points add the alert that tells the administrator why an
// activation failed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/layout_messages.h"
#include "core/rootpath.h"
#include "core/storecommon.h"
#include "tavix.h"

namespace {

using tavix::kProductName;

// Does nothing when the caller passed no buffer, so failure paths can call it unconditionally.
// Longer text is cut to TAP_ACTIVATE_ERROR_SIZE - 1 characters; strncpy leaves such text
// unterminated, hence the explicit zero in the last byte.
void SetError(char* errorText, const char* text) {
    if (errorText == nullptr) return;
    strncpy(errorText, text, TAP_ACTIVATE_ERROR_SIZE - 1);
    errorText[TAP_ACTIVATE_ERROR_SIZE - 1] = '\0';
}

// The reason of a failure travels only through errorText. A caller that passes NULL therefore gets
// an alert with the generic unknown text, even though the log may hold the details.
const char* AlertReason(const char* errorText) { return errorText != nullptr ? errorText : LAYOUT_MSG_UNKNOWN; }

bool IsConnected(const TavixHandle* handle) {
    return handle != nullptr && handle->initialized != 0 && handle->socketClient.connected != 0;
}

// The nothrow form turns a failed allocation into an empty pointer that callers test together with
// the load. The record is not cleared, so a load has to fill it before anything reads it.
std::unique_ptr<TapLayout> NewLayout() { return std::unique_ptr<TapLayout>(new (std::nothrow) TapLayout); }

}  // namespace

extern "C" {

// Runs the whole chain and stops at the first failure, leaving the reason in errorText, which must
// hold TAP_ACTIVATE_ERROR_SIZE bytes when it is given. It raises no alert itself; the exported
// callers do that. A NULL layout is turned down by ValidateTapLayout.
int InternalActivateTapLayout(TavixHandle* handle, const TapLayout* layout, char* errorText) {
    if (errorText != nullptr) memset(errorText, 0, TAP_ACTIVATE_ERROR_SIZE);
    if (!IsConnected(handle)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_NOT_CONNECTED_LOG);
        SetError(errorText, LAYOUT_MSG_NOT_CONNECTED);
        return 0;
    }
    TapCapabilities caps;
    if (!GetTapCapabilities(handle, &caps)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_NO_CAPS_LOG);
        SetError(errorText, LAYOUT_MSG_NO_CAPS);
        return 0;
    }
    // ValidateTapLayout writes its own reason into errorText, so this path does not call SetError.
    // Size 0 goes with a NULL buffer.
    if (!ValidateTapLayout(&caps, layout, errorText, errorText != nullptr ? TAP_ACTIVATE_ERROR_SIZE : 0)) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, LAYOUT_MSG_NOT_VALID_LOG, kProductName);
        return 0;
    }
    auto ctx = std::unique_ptr<TapLayoutCompileContext>(new (std::nothrow) TapLayoutCompileContext);
    if (!ctx) {
        SetError(errorText, LAYOUT_MSG_INTERNAL);
        return 0;
    }
    if (!CompileTapLayout(layout, &caps, ctx.get())) {
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, LAYOUT_MSG_COMPILE_LOG, kProductName, ctx->errorText);
        SetError(errorText, ctx->errorText);
        return 0;
    }
    if (ctx->result == nullptr) {
        SetError(errorText, LAYOUT_MSG_INTERNAL);
        return 0;
    }
    const std::string pending = tavix::RootPath(TAP_PENDING_LAYOUT_PATH);
    int written = WriteCompiledTapLayout(pending.c_str(), ctx->result);
    // The image is released before the outcome of the write is tested, so both outcomes free it.
    // The context has no owner that would do so on the later returns.
    FreeCompiledTapLayout(ctx->result);
    ctx->result = nullptr;
    if (!written) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_SAVE_PENDING_LOG, kProductName);
        SetError(errorText, LAYOUT_MSG_SAVE_PENDING);
        return 0;
    }
    // The request is a bare message header without a payload: the daemon finds the image in the
    // pending file. The file must therefore be completely written before this request goes out.
    QueuedRequest* slot = TavixSendRequest(handle, TAVIX_MSG_ACTIVATE_LAYOUT, sizeof(TavixMessageHeader), nullptr);
    if (slot == nullptr) {
        SetError(errorText, LAYOUT_MSG_SEND);
        return 0;
    }
    if (!TavixWaitForResponse(handle, slot, nullptr, 0)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_COMMIT_LOG);
        SetError(errorText, LAYOUT_MSG_COMMIT);
        return 0;
    }
    return 1;
}

// A NULL handle or layout returns 0 without an alert and leaves errorText untouched; a failure
// after that raises one.
int SetActiveTapLayout(TavixHandle* handle, const TapLayout* layout, char* errorText) {
    if (handle == nullptr || layout == nullptr) return 0;
    if (InternalActivateTapLayout(handle, layout, errorText)) return 1;
    // Copying one byte less than the zero-filled buffer holds keeps the name terminated for the
    // alert, even when the name in the record fills its field.
    char name[TAP_NAME_SIZE] = {};
    memcpy(name, layout->name, sizeof name - 1);
    WriteAlert(ALERT_SEV_WARNING, LAYOUT_MSG_ALERT, name, AlertReason(errorText));
    return 0;
}

// Failing to get the capabilities or to load the layout is only logged: errorText stays as the
// caller passed it and no alert is raised. The alert covers failures from
// InternalActivateTapLayout onwards.
int SetActiveTapLayoutByName(TavixHandle* handle, const char* name, char* errorText) {
    if (handle == nullptr) return 0;
    TapCapabilities caps;
    if (!GetTapCapabilities(handle, &caps)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_NO_CAPS_ACTIVATE_LOG);
        return 0;
    }
    auto layout = NewLayout();
    if (!layout || !LoadTapLayoutByName(name, layout.get(), &caps)) {
        // errno is saved at once, before the calls that follow can change it.
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_LOAD_BY_NAME_LOG, name != nullptr ? name : "", err,
                   strerror(err));
        return 0;
    }
    if (InternalActivateTapLayout(handle, layout.get(), errorText)) return 1;
    WriteAlert(ALERT_SEV_WARNING, LAYOUT_MSG_ALERT, name, AlertReason(errorText));
    return 0;
}

// An id without a saved layout returns 0 silently, with neither log entry nor alert. The later
// steps match the activation by name, except that the alert shows the id.
int SetActiveTapLayoutById(TavixHandle* handle, uint32_t id, char* errorText) {
    if (handle == nullptr || !LayoutExists(id)) return 0;
    TapCapabilities caps;
    if (!GetTapCapabilities(handle, &caps)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_NO_CAPS_ACTIVATE_LOG);
        return 0;
    }
    auto layout = NewLayout();
    if (!layout || !LoadTapLayout(id, layout.get(), &caps)) {
        int err = errno;
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_LOAD_BY_ID_LOG, id, err, strerror(err));
        return 0;
    }
    if (InternalActivateTapLayout(handle, layout.get(), errorText)) return 1;
    WriteAlert(ALERT_SEV_WARNING, LAYOUT_MSG_ALERT_ID, id, AlertReason(errorText));
    return 0;
}

// Compiles the active layout again. The layout refers to its rules by id and the compiler loads
// rules and filters afresh, so edits saved since the last activation reach the switch board this
// way. Unlike the activations by name or id, a failed load here sets errorText and raises an
// alert.
int ReactivateTapLayout(TavixHandle* handle, char* errorText) {
    if (handle == nullptr) return 0;
    TapCapabilities caps;
    if (!GetTapCapabilities(handle, &caps)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, LAYOUT_MSG_NO_CAPS_REACTIVATE_LOG);
        return 0;
    }
    auto layout = NewLayout();
    if (!layout || !LoadActiveTapLayout(layout.get(), &caps)) {
        SetError(errorText, LAYOUT_MSG_LOAD_ACTIVE);
        WriteAlert(ALERT_SEV_WARNING, LAYOUT_MSG_ALERT_REACTIVATE_LOAD);
        return 0;
    }
    if (InternalActivateTapLayout(handle, layout.get(), errorText)) return 1;
    char name[TAP_NAME_SIZE] = {};
    memcpy(name, layout->name, sizeof name - 1);
    WriteAlert(ALERT_SEV_WARNING, LAYOUT_MSG_ALERT_REACTIVATE, name, AlertReason(errorText));
    return 0;
}

}  // extern "C"
