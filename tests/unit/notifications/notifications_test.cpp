/*
 * Drives the desktop-notification commands by name through command_rows, with a registry holding
 * an active account and a fake notification server. A post must name the active account, come from
 * the main web view and have the server's permission, and its title and body reach the server
 * unchanged. The permission state mirrors only whether the server answers. Further tests cover
 * escaping of notification markup and the choice of settings program from the desktop name. The
 * settings program is launched through PATH against a script that writes down its arguments.
 */
#include "notifications/notifications.hpp"

#include "account/active_account.hpp"
#include "shell/desktop_notifications.hpp"
#include "shell/services.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace ovra::notifications {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object, then restores the earlier value or
// unsets it if there was none; m_name is kept as a pointer, so the name must outlive the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class FakeServer final : public shell::NotificationService {
public:
    // Read by server_answers; the permission test flips it to false to see both states.
    bool answers = true;
    std::vector<std::pair<std::string, std::string>> posted;
    // Records title and body exactly as received and always succeeds, so the test can compare what
    // the command passed on.
    Result<void> show(std::string_view title, std::string_view body) override {
        posted.emplace_back(title, body);
        return {};
    }
    bool server_answers() override { return answers; }
};

class NotificationCommands : public ::testing::Test {
public:
    void SetUp() override {
        // The account is set before the registry manages it; "acct-a" is the id that show_args
        // must carry for a post to pass.
        active->set_active_account_if_changed("acct-a");
        states.manage(active);
        states.manage<shell::NotificationService>(server);
    }

    // Finds the command row with this name, builds a context that carries the web view label in
    // two fields, and runs the task to completion with block_on; an unknown name comes back as a
    // "no command" failure instead of throwing.
    core::CommandResult run(const std::string& name, json::Json args, const std::string& webview = "ovra-window") {
        for (const auto& row : command_rows()) {
            if (row.name != name) continue;
            core::CommandContext call{name, webview, webview, "ovra://localhost", &states};
            return runtime::block_on(row.run_task(std::move(call), std::move(args)));
        }
        return fail("no command " + name);
    }
    static json::Json show_args(std::string user) {
        return {{"title", "Done"}, {"body", "<b>5 & 6</b>"}, {"userId", std::move(user)}};
    }

    shell::StateRegistry states;
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
};

TEST_F(NotificationCommands, PostsForTheActiveAccountOnly) {
    ASSERT_TRUE(run("desktop_notification_show", show_args("acct-a")));
    ASSERT_EQ(server->posted.size(), 1u);
    EXPECT_EQ(server->posted[0], (std::pair<std::string, std::string>{"Done", "<b>5 & 6</b>"}));

    struct Case {
        const char* name;
        json::Json args;
        std::string webview;
        std::string want;
    };
    const Case cases[] = {
        {"another account", show_args("acct-b"), "ovra-window",
         "notification account does not match the active account"},
        {"an invalid id", show_args("a b"), "ovra-window", "account id contains an unexpected character: ' '"},
        {"the settings overlay", show_args("acct-a"), "settings-overlay", "notifications require the main webview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run("desktop_notification_show", c.args, c.webview);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
    // With no active account, any id fails with the same mismatch message as another account does.
    active->set_active_account_if_changed(std::nullopt);
    auto signed_out = run("desktop_notification_show", show_args("acct-a"));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().message, "notification account does not match the active account");
    // Only the first, valid call ever reached the server.
    EXPECT_EQ(server->posted.size(), 1u);
}

TEST_F(NotificationCommands, PermissionFollowsTheServerAndIsNeverUndetermined) {
    // The state is "granted" or "denied" and follows server_answers; a request answers true or
    // false the same way.
    EXPECT_EQ(run("desktop_notification_permission_state", json::Json::object()).value(), "granted");
    EXPECT_EQ(run("desktop_notification_permission", {{"request", true}}).value(), true);

    server->answers = false;
    EXPECT_EQ(run("desktop_notification_permission_state", json::Json::object()).value(), "denied");
    EXPECT_EQ(run("desktop_notification_permission", {{"request", true}}).value(), false);
    // A refused permission blocks a post even when account and web view match.
    auto refused = run("desktop_notification_show", show_args("acct-a"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "desktop notifications are not permitted");
    EXPECT_TRUE(server->posted.empty());

    // The permission query is limited to the main web view as well.
    auto from_search = run("desktop_notification_permission_state", json::Json::object(), "search");
    ASSERT_FALSE(from_search);
    EXPECT_EQ(from_search.error().message, "notifications require the main webview");
}

TEST(NotificationText, MarkupInTheBodyStaysLiteral) {
    // All five of <, >, &, " and ' become entities; the second call shows non-ASCII text passes
    // through untouched.
    EXPECT_EQ(shell::escape_notification_markup(R"(<b>Tom & "Jerry"</b> 'x')"),
              "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &apos;x&apos;");
    EXPECT_EQ(shell::escape_notification_markup("plain é"), "plain é");
}

TEST(NotificationSettings, OpensTheDesktopsOwnPanelOrNothing) {
    // The desktop name can be a colon-separated list: "ubuntu:GNOME" matches through one entry,
    // while "GNOME-Flashback" shows a prefix is not enough.
    const std::pair<const char*, bool> cases[] = {
        {"GNOME", true}, {"ubuntu:GNOME", true}, {"KDE", false}, {"", false}, {"GNOME-Flashback", false},
    };
    for (const auto& [desktop, has] : cases) {
        SCOPED_TRACE(desktop);
        auto command = notification_settings_command(desktop);
        EXPECT_EQ(command.has_value(), has);
        if (command) EXPECT_EQ(*command, (std::vector<std::string>{"gnome-control-center", "notifications"}));
    }
}

// The desktop's settings program stands in as a script that notes its arguments.
TEST(NotificationSettings, StartsTheSettingsProgramWithoutAShell) {
    auto dir = test::fresh_test_dir("ovra-notification-settings");
    fs::create_directories(dir);
    fs::path noted = dir / "noted";
    {
        std::ofstream script(dir / "gnome-control-center");
        // The script writes each argument followed by "|" to a temporary file and then moves it
        // into place, so the polling test never reads a half-written file.
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << noted.string() << ".tmp' && /bin/mv '" << noted.string()
               << ".tmp' '" << noted.string() << "'\n";
    }
    // owner_all includes execute permission, which the launch needs.
    fs::permissions(dir / "gnome-control-center", fs::perms::owner_all);
    // PATH holds only the test directory, so the settings program can be found there and nowhere
    // else.
    ScopedEnv path("PATH", dir.string());
    {
        ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        ASSERT_TRUE(open_notification_settings());
        // Polls for up to 200 × 20 ms = 4 s for the script's output to appear.
        for (int i = 0; i < 200 && !fs::exists(noted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(noted);
        // "notifications|" shows a single argument, passed as one word.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "notifications|");
    }
    // A desktop with no known panel is refused with an error.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    auto refused = open_notification_settings();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "notification settings cannot be opened on this desktop");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ovra::notifications
