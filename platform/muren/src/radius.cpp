// radius.cpp - one RADIUS Access-Request through the radcli client library.
//
// Each request builds its own client handle from the settings it is given, so
// threads never share radcli state, and nothing is read from the host's radcli
// configuration: the few attributes needed are defined here.
#include <radcli/radcli.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "internal.h"

namespace muren {
namespace {

constexpr char kDictionary[] =
    "ATTRIBUTE\tUser-Name\t1\tstring\n"
    "ATTRIBUTE\tUser-Password\t2\tstring\n"
    "ATTRIBUTE\tNAS-IP-Address\t4\tipaddr\n"
    "ATTRIBUTE\tNAS-Port\t5\tinteger\n"
    "ATTRIBUTE\tService-Type\t6\tinteger\n"
    "ATTRIBUTE\tReply-Message\t18\tstring\n"
    "ATTRIBUTE\tNAS-Identifier\t32\tstring\n";

constexpr uint32_t kServiceTypeLogin = 1;
// radcli refuses passwords longer than its buffer.
constexpr size_t kMaxRadiusPassword = AUTH_PASS_LEN;

struct HandleDeleter {
    void operator()(rc_handle* handle) const { rc_destroy(handle); }
};
struct PairsDeleter {
    void operator()(VALUE_PAIR* pairs) const { rc_avpair_free(pairs); }
};

// Wipes a text holding the secret or the password before it is freed.
struct WipedText {
    std::string text;
    ~WipedText() {
        volatile char* p = text.data();
        for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }
};

bool Configure(rc_handle* handle, const RadiusSettings& settings) {
    WipedText server;
    bool ipv6 = settings.server.find(':') != std::string::npos;
    server.text = (ipv6 ? "[" + settings.server + "]" : settings.server) + ":" + std::to_string(settings.port) + ":" +
                  settings.secret;
    std::string timeout = std::to_string(settings.timeoutSeconds);
    return rc_add_config(handle, "authserver", server.text.c_str(), "muren", 0) == 0 &&
           rc_add_config(handle, "radius_timeout", timeout.c_str(), "muren", 0) == 0 &&
           rc_add_config(handle, "radius_retries", "0", "muren", 0) == 0 &&
           rc_add_config(handle, "radius_deadtime", "0", "muren", 0) == 0 &&
           rc_add_config(handle, "bindaddr", "*", "muren", 0) == 0 && rc_apply_config(handle) == 0 &&
           rc_read_dictionary_from_buffer(handle, kDictionary, sizeof kDictionary - 1) == 0;
}

}  // namespace

RadiusResult RadiusAuthenticate(const RadiusSettings& settings, const std::string& user, const std::string& password) {
    if (password.empty() || password.size() > kMaxRadiusPassword) return RadiusResult::Rejected;
    std::unique_ptr<rc_handle, HandleDeleter> handle(rc_new());
    if (!handle || rc_config_init(handle.get()) == nullptr || !Configure(handle.get(), settings))
        return RadiusResult::Failed;

    VALUE_PAIR* send = nullptr;
    uint32_t serviceType = kServiceTypeLogin;
    bool built = rc_avpair_add(handle.get(), &send, PW_USER_NAME, user.c_str(), -1, 0) != nullptr &&
                 rc_avpair_add(handle.get(), &send, PW_USER_PASSWORD, password.c_str(), -1, 0) != nullptr &&
                 rc_avpair_add(handle.get(), &send, PW_SERVICE_TYPE, &serviceType, -1, 0) != nullptr;
    std::unique_ptr<VALUE_PAIR, PairsDeleter> request(send);
    if (!built) return RadiusResult::Failed;

    VALUE_PAIR* received = nullptr;
    int result = rc_auth(handle.get(), 0, request.get(), &received, nullptr);
    std::unique_ptr<VALUE_PAIR, PairsDeleter> reply(received);
    switch (result) {
    case OK_RC:
        return RadiusResult::Accepted;
    case REJECT_RC:
        return RadiusResult::Rejected;
    case TIMEOUT_RC:
        return RadiusResult::NoAnswer;
    default:
        return RadiusResult::Failed;
    }
}

}  // namespace muren
