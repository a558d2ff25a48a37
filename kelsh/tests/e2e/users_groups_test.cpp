// Users and groups on a terminal against the real authentication library in
// the temporary root: created, listed, changed and deleted by an
// administrator; the built-in accounts refused what they may not do; and a
// session without the administrator set refused everything that carries it.
#include <algorithm>
#include <cstring>

#include "kelsh.h"
#include "shell_fixture.h"

namespace {

using kelshtest::kAdmin;
using tavixtest::RunTranscript;
using Step = tavixtest::TranscriptStep;

// A password typed twice at the prompts.
std::vector<Step> Password(const std::string& first, const std::string& second, const std::string& after) {
    // The first step types nothing: it waits for the prompt that the command, or a rejected
    // attempt before it, has left on the screen. That lets several attempts be chained, each with
    // its own outcome in the last argument.
    return {{"", "Enter password:"}, {first + "\r", "Reenter password:"}, {second + "\r", after}};
}

// A command that prints nothing: done when the next prompt follows its line.
Step Quiet(const std::string& command) { return {command + "\r", command + "\n\nLUMORA#"}; }

// Joins command steps and password dialogues into one transcript, in the order given.
std::vector<Step> Concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Keeps its own handle to the authentication library open beside the shells, so a test can prepare
// accounts without typing and check what was really stored, not just what the terminal says.
class UsersAndGroups : public kelshtest::ShellTest {
protected:
    void SetUp() override {
        kelshtest::ShellTest::SetUp();
        // A fatal failure in the base does not stop this function by itself, and the library needs
        // the root the base sets up.
        if (HasFatalFailure()) return;
        ASSERT_EQ(InitializeAuthApi(&api_), 1);
    }
    void TearDown() override {
        // TearDown() runs even when SetUp() gave up early, so the handle may never have been
        // opened. It is closed before the base takes down the root it works in.
        if (api_.initialized) DestroyAuthApi(&api_);
        kelshtest::ShellTest::TearDown();
    }

    // A terminal wide enough that listing rows do not wrap.
    std::unique_ptr<tavixtest::PtySession> enabledShell(const std::string& user) {
        auto shell = std::make_unique<tavixtest::PtySession>(std::vector<std::string>{KELSH_PROGRAM}, 160, 24,
                                                             std::vector<std::pair<std::string, std::string>>{
                                                                 {"USER", user}});
        // Helpers that return a value must use EXPECT: the fatal ASSERT macros return without a
        // value and so compile only in void functions.
        EXPECT_TRUE(RunTranscript(*shell, {{"", "LUMORA>", true}, {"enable\r", "LUMORA#", true}}));
        return shell;
    }
    // Looks the record up afresh on each call, so a result taken before a command does not show
    // what that command changed. For names that should be missing the library is called directly,
    // since a miss counts as a failure here.
    AuthUser user(const char* name) {
        AuthUser record{};
        EXPECT_EQ(LookupUserByName(&api_, name, &record, nullptr), 1) << name;
        return record;
    }
    AuthGroup group(const char* name) {
        AuthGroup record{};
        EXPECT_EQ(LookupGroupByName(&api_, name, &record), 1) << name;
        return record;
    }
    int32_t addGroup(const char* name, int32_t set) {
        AuthGroup record{};
        record.flags = AUTH_GROUP_STANDARD;
        std::snprintf(record.name, sizeof record.name, "%s", name);
        record.permissionId = set;
        EXPECT_EQ(CreateGroup(&api_, &record), 1) << name;
        // The id is filled in by CreateGroup(), and callers use it to put users into the group.
        return record.id;
    }
    int32_t addUser(const char* name, int32_t groupId, const char* password) {
        AuthUser record{};
        record.flags = AUTH_USER_STANDARD;
        std::snprintf(record.name, sizeof record.name, "%s", name);
        // The user gets exactly one group, which is what later checks of groupCount start from.
        record.groupIds[0] = groupId;
        record.groupCount = 1;
        EXPECT_EQ(CreateUser(&api_, &record, password), 1) << name;
        return record.id;
    }

    // The braces clear the handle, so the test of its initialized field in TearDown() is well
    // defined before the library is opened.
    AuthApi api_{};
};

TEST_F(UsersAndGroups, AdministratorCreatesListsChangesAndDeletes) {
    auto shell = enabledShell(kAdmin);
    // Two groups are created and the rest is refused. Permission sets are matched by case, so
    // "operator" fails where "Operator" worked, and a name of 64 characters is one over the limit.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth create group ops Operator desc=\"night shift\"\r", "Created group ops"},
        {"system auth create group watchers Monitor login=disable\r", "Created group watchers"},
        {"system auth create group ops Operator\r", "Command Error: group name (ops) is already defined"},
        {"system auth create group bad! Operator\r", "Argument Error: group name (bad!) is invalid"},
        {"system auth create group g2 Wizard\r", "Argument Error: invalid permission set (Wizard)"},
        {"system auth create group g2 operator\r", "Argument Error: invalid permission set (operator)"},
        {"system auth create group " + std::string(64, 'g') + " Monitor\r",
         "value for option (GroupName) exceeds maximum length (63)"},
        {"system auth create group g3 Monitor color=red\r", "Argument Error: unsupported Id (color)"},
    }));
    // Users: a password mismatch and a short one are asked again.
    ASSERT_TRUE(RunTranscript(*shell, Concat({
        {{"system auth create user carl ops desc=tester\r", "Enter password:"}},
        Password("pw-one", "pw-two", "Passwords did not match"),
        Password("x", "x", "Password length must be 2 to 63 characters in length"),
        Password(std::string(63, 'p'), std::string(63, 'p'), "Created user carl"),
    })));
    // A remotely authenticated user is created without a password dialogue, so "rem" is done in
    // one step. The refusals after it cover the name, the group list and the options in turn, and
    // each stops before a password is asked for.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth create user rem ops,watchers authenticate=remote\r", "Created user rem"},
        {"system auth create user carl ops\r", "Command Error: username (carl) is already defined"},
        {"system auth create user 'x ops\r", "Argument Error: username ('x) is invalid"},
        {"system auth create user " + std::string(64, 'u') + " ops\r",
         "value for option (UserName) exceeds maximum length (63)"},
        {"system auth create user eve ops,ops\r", "Argument Error: group (ops) is listed more than once"},
        {"system auth create user eve nosuch\r", "Argument Error: undefined group name (nosuch)"},
        {"system auth create user eve 999\r", "Argument Error: undefined group ID (999)"},
        {"system auth create user eve ops blue\r", "expecting Id=Value format parsing option (blue)"},
        {"system auth create user eve ops login=later\r", "unsupported value (later) with parameter (login)"},
    }));
    // A list may name a group once (by name or number) and at most 8 groups.
    std::string nine;
    // Makes groups g1 to g9 and joins their ids with commas, giving a list one longer than the 8 a
    // user may have.
    for (int i = 1; i <= 9; ++i) nine += (i > 1 ? "," : "") + std::to_string(addGroup(("g" + std::to_string(i)).c_str(),
                                                                                    PERMISSION_ID_MONITOR));
    // "ops" and its number are the same group, so duplicates must be found by the group meant and
    // not by the text typed.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth create user eve ops," + std::to_string(group("ops").id) + "\r",
         "Argument Error: group (" + std::to_string(group("ops").id) + ") is listed more than once"},
        {"system auth create user eve " + nine + "\r",
         "Argument Error: exceeds maximum number of groups per user (8)"},
        {"system auth create user eve \"ops\r", "Argument Error: unmatched quote"},
    }));
    const AuthUser carl = user("carl");
    const AuthGroup ops = group("ops");
    const AuthGroup watchers = group("watchers");
    // Flags are compared as a whole and not bit by bit, so a flag set by mistake fails the test
    // too.
    EXPECT_EQ(carl.flags, static_cast<uint32_t>(AUTH_USER_STANDARD));
    EXPECT_STREQ(carl.desc, "tester");
    ASSERT_EQ(carl.groupCount, 1u);
    EXPECT_EQ(carl.groupIds[0], ops.id);
    // 63 characters is the longest password allowed, and it must work in full. It was the third
    // attempt, after a mismatch and one that was too short.
    EXPECT_EQ(AuthenticateUser(&api_, "carl", std::string(63, 'p').c_str(), nullptr, nullptr), 1);
    // The remote flag comes on top of the standard one.
    EXPECT_EQ(user("rem").flags, static_cast<uint32_t>(AUTH_USER_STANDARD | AUTH_USER_REMOTE));
    EXPECT_EQ(ops.permissionId, PERMISSION_ID_OPERATOR);
    EXPECT_STREQ(ops.desc, "night shift");
    EXPECT_EQ(watchers.flags, static_cast<uint32_t>(AUTH_GROUP_STANDARD | AUTH_GROUP_LOGIN_DISABLED));
    EXPECT_EQ(ValidateUserName(&api_, "eve"), AUTH_NAME_FREE) << "no refused user was stored";

    char row[160];
    // Lays the expected row out as the listing does: name and groups, each with its id, padded to
    // 20 columns. With id 5, "carl(5)" takes 7 columns and gets 13 blanks.
    std::snprintf(row, sizeof row, "%-20s %-20s Login enabled, Locally authenticated  - tester",
                  ("carl(" + std::to_string(carl.id) + ")").c_str(), ("ops(" + std::to_string(ops.id) + ")").c_str());
    const std::string remoteGroups =
        "ops(" + std::to_string(ops.id) + "),watchers(" + std::to_string(watchers.id) + ")";
    ASSERT_TRUE(RunTranscript(*shell, {
        {"show auth users\r", row},
        {"show auth groups\r", "Group(Group ID)      Permission           Settings - Description"},
        {"", "LUMORA#", true},
    }));
    const std::string listed = shell->screen().text();
    // The three blanks after the groups are two of padding and one separator, because
    // "ops(2),watchers(3)" is 18 characters long; this holds for group ids of one digit. The line
    // break at the end of the first and last text shows that a record without a description ends
    // at its settings.
    for (const std::string& text : {remoteGroups + "   Login enabled, Remotely authenticated\n",
                                    std::string("Operator             Login enabled - night shift\n"),
                                    std::string("Monitor              Login disabled\n")}) {
        EXPECT_NE(listed.find(text), std::string::npos) << text << "\n---\n" << listed;
    }

    // Changes, each refusal storing nothing.
    ASSERT_TRUE(RunTranscript(*shell, {
        Quiet("system auth modify user description carl \"day shift\""),
        Quiet("system auth modify user group add carl watchers"),
        {"system auth modify user group add carl watchers\r",
         "Command Error: user (carl) already belongs to group (watchers)"},
        Quiet("system auth modify user group remove carl " + std::to_string(ops.id)),
        {"system auth modify user group remove carl ops\r", "Argument Error: user (carl) does not belong to group (ops)"},
        Quiet("system auth modify user login carl disable"),
        {"system auth modify user password rem\r",
         "Command Error: Passwords cannot be changed for remotely authenticated users."},
        {"system auth modify user login carl sometimes\r", "Argument Error: unsupported value (sometimes)"},
        {"system auth modify user description nobody x\r", "Argument Error: undefined user name: nobody"},
        Quiet("system auth modify group name ops operators"),
        {"system auth modify group name operators watchers\r", "group name (watchers) is already defined"},
        Quiet("system auth modify group permission operators Monitor"),
        Quiet("system auth modify group description operators \"on call\""),
        Quiet("system auth modify group login watchers enable"),
    }));
    // A remote user made local needs a new password.
    ASSERT_TRUE(RunTranscript(*shell, Concat({
        {{"system auth modify user authenticate rem local\r", "Enter password:"}},
        Password("rem-local", "rem-local", "LUMORA#"),
    })));
    const AuthUser changed = user("carl");
    EXPECT_STREQ(changed.desc, "day shift");
    // Carl was added to watchers before being removed from ops by number, so one group is left and
    // it has moved up to the first place.
    ASSERT_EQ(changed.groupCount, 1u);
    EXPECT_EQ(changed.groupIds[0], watchers.id);
    EXPECT_EQ(changed.flags, static_cast<uint32_t>(AUTH_USER_STANDARD | AUTH_USER_LOGIN_DISABLED));
    // Switching to local authentication must clear the remote flag, and the password typed in that
    // dialogue must work at once.
    EXPECT_EQ(user("rem").flags, static_cast<uint32_t>(AUTH_USER_STANDARD));
    EXPECT_EQ(AuthenticateUser(&api_, "rem", "rem-local", nullptr, nullptr), 1);
    const AuthGroup renamed = group("operators");
    // Renaming keeps the id. Users refer to their groups by id, so their membership survives a new
    // name.
    EXPECT_EQ(renamed.id, ops.id);
    EXPECT_EQ(renamed.permissionId, PERMISSION_ID_MONITOR);
    EXPECT_STREQ(renamed.desc, "on call");
    // Enabling the login removes the flag that login=disable had set and leaves the standard one.
    EXPECT_EQ(group("watchers").flags, static_cast<uint32_t>(AUTH_GROUP_STANDARD));
    // The log names who made the change as well as the user it was made to. The group change is
    // recorded under the new name.
    EXPECT_TRUE(sink_->waitForText("admin(Unknown) updated user (carl)"));
    EXPECT_TRUE(sink_->waitForText("updated group (operators)"));

    // The built-in administrator account and group.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth modify user login admin disable\r", "Command Error: Cannot disable login for this user"},
        {"system auth modify user group add admin watchers\r", "Command Error: Groups cannot be added to this account"},
        {"system auth modify user group remove admin admin\r",
         "Command Error: Groups cannot be removed from this account"},
        {"system auth modify user authenticate admin remote\r",
         "Command Error: This user must always be locally authenticated"},
        {"system auth delete user admin\r", "Command Error: unable to delete user admin"},
        {"system auth modify group login admin disable\r", "Command Error: Login cannot be disabled for this group"},
        {"system auth modify group permission admin Monitor\r",
         "Command Error: This permission setting is not allowed on this group"},
        {"system auth delete group admin\r", "Command Error: unable to delete group admin"},
    }));
    // After all the refusals the account has the flags of a protected standard user and no others,
    // so neither the disabled login nor the remote setting got through.
    EXPECT_EQ(user(kAdmin).flags, static_cast<uint32_t>(AUTH_USER_STANDARD | AUTH_USER_PROTECTED));
    EXPECT_EQ(group("admin").permissionId, PERMISSION_ID_ADMINISTRATOR);

    // Deleting, by name and by number.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth delete group watchers\r", "Group watchers was deleted"},
        {"system auth delete user " + std::to_string(carl.id) + "\r", "User " + std::to_string(carl.id) + " was deleted"},
        {"system auth delete user carl\r", "Argument Error: undefined user name: carl"},
        {"system auth delete user a b\r", "Argument Error:"},
    }));
    // Carl was still a member of watchers when that group was deleted, and could be deleted
    // afterwards by number. The lookups are made directly because 0, for not found, is the wanted
    // result.
    AuthUser gone{};
    EXPECT_EQ(LookupUserByName(&api_, "carl", &gone, nullptr), 0);
    AuthGroup goneGroup{};
    EXPECT_EQ(LookupGroupByName(&api_, "watchers", &goneGroup), 0);
    EXPECT_TRUE(sink_->waitForText("deleted group watchers"));
    // No logged record may contain a password. The wait just above ensures that the records of the
    // password commands, which came earlier, have had time to arrive before they are searched.
    for (const auto& r : sink_->records()) {
        EXPECT_EQ(r.text().find("rem-local"), std::string::npos) << r.text();
        EXPECT_EQ(r.text().find(std::string(63, 'p')), std::string::npos) << r.text();
    }
}

TEST_F(UsersAndGroups, OnlyTheBuiltInUserSetsItsOwnPassword) {
    const int32_t adminGroup = group("admin").id;
    // This user is an administrator too, so the refusal below is not for lack of privileges: the
    // admin account's password is reserved for admin itself.
    addUser("second", adminGroup, "second-pw");
    auto other = enabledShell("second");
    ASSERT_TRUE(RunTranscript(*other, {
        {"system auth modify user password admin\r", "Command Error: Only admin can set the password for admin"},
    }));
    // The refused attempt must be logged as well as shown.
    EXPECT_TRUE(sink_->waitForText("Only admin can set the password for admin"));
    auto own = enabledShell(kAdmin);
    ASSERT_TRUE(RunTranscript(*own, Concat({
        {{"system auth modify user password admin\r", "Enter password:"}},
        Password("new-admin-pw", "new-admin-pw", "LUMORA#"),
    })));
    // Checked against the library, so the new password is known to be stored and not merely
    // accepted at the prompt.
    EXPECT_EQ(AuthenticateUser(&api_, kAdmin, "new-admin-pw", nullptr, nullptr), 1);
}

TEST_F(UsersAndGroups, SessionWithoutTheAdministratorSetCannotTouchIt) {
    // Olga's single group has the Operator set, so nothing in her session carries administrator
    // rights.
    const int32_t ops = addGroup("ops", PERMISSION_ID_OPERATOR);
    addUser("olga", ops, "olga-pw");
    auto shell = enabledShell("olga");
    // Each way to create, change, delete or hand out administrator rights, with the reason
    // expected. For sam one administrator group in the list is enough, though the other is an
    // ordinary one. The list is kept because the same texts are looked for in the log afterwards.
    const std::vector<Step> refusals = {
        {"system auth create group bosses Administrator\r",
         "insufficient privileges to create administrator group (bosses)"},
        {"system auth create user sam ops,admin authenticate=remote\r",
         "insufficient privileges to create administrator user (sam)"},
        {"system auth modify user description admin x\r",
         "insufficient privileges to update administrator user (admin)"},
        {"system auth delete user admin\r", "insufficient privileges to delete administrator user (admin)"},
        {"system auth modify group description admin x\r",
         "insufficient privileges to modify administrator group (admin)"},
        {"system auth delete group admin\r", "insufficient privileges to delete administrator group (admin)"},
        {"system auth modify group permission ops Administrator\r",
         "insufficient privileges to grant administrator to group (ops)"},
        {"system auth modify user group add olga admin\r",
         "insufficient privileges to grant administrator to user (olga)"},
    };
    ASSERT_TRUE(RunTranscript(*shell, refusals));
    // The last refusal is waited for first, so that the records copied next include those of the
    // earlier ones.
    ASSERT_TRUE(sink_->waitForText(refusals.back().expect));
    const auto records = sink_->records();
    for (const Step& step : refusals) {
        const std::string text = step.expect;
        // Each refusal must be logged with severity 4, the ERROR level. A record with the right
        // text at another severity does not count.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const tavixtest::LoggedRecord& r) {
            return r.record.severity == 4 && r.text().find(text) != std::string::npos;
        })) << "logged at ERROR: " << text;
    }
    // The refused commands must have changed nothing: no new group, no new user, the Operator set
    // still on ops, and olga still in her one group.
    AuthGroup none{};
    EXPECT_EQ(LookupGroupByName(&api_, "bosses", &none), 0);
    AuthUser sam{};
    EXPECT_EQ(LookupUserByName(&api_, "sam", &sam, nullptr), 0);
    EXPECT_EQ(group("ops").permissionId, PERMISSION_ID_OPERATOR);
    EXPECT_EQ(user("olga").groupCount, 1u);
    // What carries no administrator set stays open to the operator.
    ASSERT_TRUE(RunTranscript(*shell, {
        {"system auth create group viewers Monitor\r", "Created group viewers"},
        Quiet("system auth modify user group add olga viewers"),
    }));
    // Adding a group without administrator rights is allowed, even to her own account, so the
    // count goes from 1 to 2.
    EXPECT_EQ(user("olga").groupCount, 2u) << shell->screen().text();
}

}  // namespace
