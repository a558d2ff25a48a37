// internal.h - what the parts of libmuren share inside the library.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "muren.h"

namespace muren {

// ---- appliance paths (under the root prefix) ----
inline constexpr const char* kAuthDir = "/var/auth";
inline constexpr const char* kUsersFile = "/var/auth/users";
inline constexpr const char* kGroupsFile = "/var/auth/groups";
inline constexpr const char* kRemoteUsersFile = "/var/auth/remoteusers";
inline constexpr const char* kConfigFile = "/var/auth/auth.cfg";
inline constexpr const char* kAppliedConfigFile = "/var/auth/auth.applied";
inline constexpr const char* kRootFile = "/var/auth/root";
inline constexpr const char* kTapIdFile = "/var/auth/tapid";
inline constexpr const char* kLockFile = "/var/auth/.lock";
inline constexpr const char* kFirstAdminFile = "/var/auth/firstadmin";

// Environment variables a platform may set instead of the first-admin file.
inline constexpr const char* kFirstAdminUserEnv = "MUREN_FIRST_ADMIN_USER";
inline constexpr const char* kFirstAdminPasswordEnv = "MUREN_FIRST_ADMIN_PASSWORD";
inline constexpr const char* kDefaultAdminName = "admin";
inline constexpr const char* kAdminGroupName = "admin";

// Host path of an appliance path; "" when it does not fit.
std::string HostPath(const char* appliancePath);

// ---- files ----
// Identity of a file as stat() sees it; a rewrite (rename of a new file)
// always changes it.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

enum class ReadResult { Ok, Missing, Failed };
// Reads the whole file under its shared lock.
ReadResult ReadWholeFile(const std::string& path, std::string& out, FileStamp* stamp = nullptr);
// Makes "/var/auth" (0750) when missing.
bool EnsureAuthDir();
// Replaces the file's content atomically; a new file is made 0600. false (old
// content kept) on any failure.
bool WriteWholeFile(const std::string& path, std::string_view content);

// The lock that serialises every change of the library's files across
// processes and threads; held while the object lives.
class ChangeLock {
public:
    ChangeLock();
    ~ChangeLock();
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// ---- names ----
bool IsValidUserName(const char* name);
bool IsValidGroupName(const char* name);
bool SameName(std::string_view a, std::string_view b);  // without regard to ASCII case
// A bounded C string field as text (stops at the first NUL or at size).
std::string_view FieldText(const char* field, size_t size);

// ---- password hashes ----
// "$p1$<iterations>$<salt, 16 base64>$<key, 32 base64>": PBKDF2-HMAC-SHA256,
// 12-byte random salt, 24-byte key.
inline constexpr uint32_t kHashIterations = 100000;
bool MakePasswordHash(std::string_view password, char (&out)[AUTH_PASSWORD_HASH_SIZE],
                      uint32_t iterations = kHashIterations);
bool IsWellFormedHash(std::string_view hash);
// Constant-time comparison of the derived key; false for a malformed hash.
bool VerifyPasswordHash(std::string_view hash, std::string_view password);
// Spends the time of one verification, so that an unknown name takes as long
// as a wrong password.
void SpendVerificationTime(std::string_view password);
bool PasswordLengthOk(const char* password);

// ---- stores ----
struct UserStore {
    int32_t nextId = 1;
    std::vector<AuthUser> users;  // id order
};
struct GroupStore {
    int32_t nextId = 1;
    std::vector<AuthGroup> groups;  // id order
};
struct RemoteUser {
    int32_t id = 0;
    std::string name;
    int64_t firstSeen = 0;  // first accepted, seconds since 1970
};
struct RemoteStore {
    int32_t nextId = AUTH_REMOTE_USER_ID_BASE;
    std::vector<RemoteUser> users;
};
std::string FormatUsers(const UserStore& store);
bool ParseUsers(std::string_view text, UserStore& out);
std::string FormatGroups(const GroupStore& store);
bool ParseGroups(std::string_view text, GroupStore& out);
std::string FormatRemoteUsers(const RemoteStore& store);
bool ParseRemoteUsers(std::string_view text, RemoteStore& out);
// Percent-escapes "%", tab, and control characters, so a text is one field.
std::string EscapeField(std::string_view text);
bool UnescapeField(std::string_view text, std::string& out);

// ---- configuration ----
std::string FormatAuthCfg(const AuthCfg& cfg);
// Applies every key=value line through SetAuthCfgProperty; refused lines are
// skipped.
void ParseAuthCfg(std::string_view text, AuthCfg& cfg);
bool SchemeListsRemoteUsers(const char* scheme);
bool SchemeIsRemote(const char* scheme);
// Whether the configuration can be applied: known scheme, RADIUS complete.
bool CanApply(const AuthCfg& cfg);

// ---- permission sets ----
// Rank of a set for "highest": 0 for an unknown id.
int PermissionRank(int32_t id);

// ---- RADIUS ----
struct RadiusSettings {
    std::string server;
    uint16_t port = 1812;
    std::string secret;
    uint32_t timeoutSeconds = 5;
};
std::optional<RadiusSettings> RadiusSettingsOf(const AuthCfg& cfg);
enum class RadiusResult { Accepted, Rejected, NoAnswer, Failed };
RadiusResult RadiusAuthenticate(const RadiusSettings& settings, const std::string& user,
                                const std::string& password);

}  // namespace muren
