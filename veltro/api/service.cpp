// service.cpp - the service context's start-up, the general settings file
// and the session time-out from the authentication settings.
#include <cstdio>
#include <cstring>
#include <string>

#include "app_context.h"

namespace {

// A given path wins over the default file. An empty string stands for a default path that could
// not be built, and both callers treat it like a file that does not open.
std::string SettingsPath(const char* path) {
    if (path) return path;
    char host[256];
    return TavixRootPath(GENERAL_SETTINGS_FILE, host, sizeof host) ? std::string(host) : std::string();
}

// The key is counted rather than terminated, so the lengths are compared first; that keeps memcmp
// within both texts and stops a mere prefix from matching.
bool KeyIs(const char* key, int keyLength, const char* wanted) {
    return static_cast<size_t>(keyLength) == std::strlen(wanted) && std::memcmp(key, wanted, keyLength) == 0;
}

// Adapts the hub's check to the callback type; the untyped pointer must be the LongPollHub that
// AddSessionSubscription passes along with it.
int IsSubscriptionAlive_Callback(void* hub, const char* sessionId, uint32_t clientId) {
    return IsHubSubscriptionAlive(static_cast<LongPollHub*>(hub), sessionId, clientId);
}

}  // namespace

void InitGeneralSettings(GeneralSettings* settings) {
    settings->showTooltipHelp = 1;
    settings->tooltipHelpDelay = 500;
}

// Unknown keys are skipped and still return 1. Any nonzero number switches the tooltips on, so a
// value of 7 is stored as 1.
int GeneralSettingsPropertyCallback(void* user, const char* key, int keyLength, const char* value, int valueLength) {
    auto* settings = static_cast<GeneralSettings*>(user);
    const char* end = nullptr;
    if (KeyIs(key, keyLength, g_szShowTooltipHelp))
        settings->showTooltipHelp = ParseCountedUInt(value, static_cast<size_t>(valueLength), &end, 10) != 0;
    else if (KeyIs(key, keyLength, g_szTooltipHelpDelay))
        settings->tooltipHelpDelay =
            static_cast<uint32_t>(ParseCountedUInt(value, static_cast<size_t>(valueLength), &end, 10));
    return 1;
}

// Defaults go in first, so a key absent from the file keeps its default, and after a return of 0
// the settings are still usable.
int ReadGeneralSettings(GeneralSettings* settings, const char* path) {
    InitGeneralSettings(settings);
    std::string file = SettingsPath(path);
    BufferedFile buffered{};
    if (file.empty() || !OpenBufferedFile(&buffered, file.c_str(), BUFFERED_FILE_READ)) return 0;
    IterateBufferedFileProperties(&buffered, GeneralSettingsPropertyCallback, settings);
    CloseBufferedFile(&buffered, 0);
    return 1;
}

int WriteGeneralSettings(const GeneralSettings* settings, const char* path) {
    std::string file = SettingsPath(path);
    BufferedFile buffered{};
    if (file.empty() || !OpenBufferedFile(&buffered, file.c_str(), BUFFERED_FILE_READWRITE)) return 0;
    // Emptying the file first keeps the tail of a longer old text from surviving. The chain stops
    // at the first failed step, and the close is then told not to keep the result.
    bool ok =
        ResizeBufferedFile(&buffered, 0) &&
        WriteBufferedFileLine(&buffered, "%s=%d\n", g_szShowTooltipHelp, static_cast<int>(settings->showTooltipHelp)) &&
        WriteBufferedFileLine(&buffered, "%s=%u\n", g_szTooltipHelpDelay, settings->tooltipHelpDelay);
    // Only a complete rewrite replaces the file.
    return CloseBufferedFile(&buffered, ok ? 1 : 0) && ok;
}

// Needs the session manager and the loaded authentication settings. A configured 15 minutes gives
// 900 seconds; with the time-out flag off, 600 seconds apply, and long polls then refresh the
// session too.
void UpdateSessionTimeout(AppContext* context) {
    uint32_t seconds =
        (context->auth.cfgFlags & AUTH_CFG_SESSION_TIMEOUT) ? context->auth.sessionTimeoutMinutes * 60 : 600;
    SetSessionTimeout(&context->sessions, seconds);
}

// When the reload fails, the sessions keep the time-out they had.
int ReloadAuthConfig(AppContext* context) {
    if (!ReloadAuthApiConfig(&context->auth)) return 0;
    UpdateSessionTimeout(context);
    return 1;
}

int AddSessionSubscription(AppContext* context, WebSession* session, const Subscription* subscription) {
    return AddSubscriptionToSession(session, subscription, IsSubscriptionAlive_Callback, &context->hub);
}

void sig_user2_handler(int) {
    // Caught so that the signal does not end the service.
}

// Returns 1 once every part is up, else 0. Missing general settings only cause a warning, since
// the defaults are already in place.
int InitRestService(AppContext* context) {
    if (!ReadGeneralSettings(&context->generalSettings, nullptr))
        OutputLogU(LOG_SEV_WARN, LOG_CAT_NONE, SERVICE_MSG_NO_GENERAL_CONFIG);

    context->uriTree = BuildUriTree(g_RestRoutes, g_nRestRoutesCount);
    if (!context->uriTree) {
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, SERVICE_MSG_NO_URI_TREE);
        return 0;
    }
    if (!InitSessionManager(&context->sessions, WEB_MAX_SESSIONS, WEB_DEFAULT_SESSION_SECONDS)) {
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, SERVICE_MSG_NO_SESSIONS);
        return 0;
    }
    SetSessionPermissionLookup(&context->sessions, LookupPermissionSet);
    context->operations = CreateOperationList(g_pRestOperations, g_nRestOperationsCount);
    if (!context->operations) {
        OutputLogU(LOG_SEV_FATAL, LOG_CAT_NONE, SERVICE_MSG_NO_OPERATIONS);
        return 0;
    }
    if (!InitTavixEx(&context->tavixHandle, 1)) {
        OutputLogU(LOG_SEV_ERROR, LOG_CAT_NONE, SERVICE_MSG_NO_HARDWARE);
        DestroySessionManager(&context->sessions);
        return 0;
    }
    // The context is handed over as the callback's argument, so it must stay valid as long as
    // events can arrive.
    SetTavixEventCallback(&context->tavixHandle, context, TavixEventCallback);
    if (!InitializeAuthApiEx(&context->auth, 1)) {
        DestroySessionManager(&context->sessions);
        ShutdownTavix(&context->tavixHandle);
        return 0;
    }
    UpdateSessionTimeout(context);
    // Comes last because the hub works on the opened hardware handle; if it fails, authentication,
    // sessions and that handle are shut down in turn.
    if (!StartLongPollHub(&context->hub, &context->tavixHandle)) {
        DestroyAuthApi(&context->auth);
        DestroySessionManager(&context->sessions);
        ShutdownTavix(&context->tavixHandle);
        return 0;
    }
    return 1;
}
