/*
 * Tests saving app settings. JSON is decoded with decode_app_settings, then save_app_settings runs
 * to completion against a StateRegistry holding the active account, a global-shortcut service and
 * a launch-at-login helper. A fake shortcut service records every register and unregister call and
 * refuses combinations listed as taken, so tests can check the exact order of moves. The cases
 * cover which shortcut is in effect, moving it only when it changes, restoring the old one when
 * the new one is refused, refusals before anything is written, keeping only device settings when
 * signed out, and the autostart entry.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "account/active_account.hpp"
#include "common/files.hpp"
#include "core/paths.hpp"
#include "settings/commands.hpp"
#include "settings/launch_at_login.hpp"
#include "shell/global_shortcut.hpp"
#include "support/test_dir.hpp"

namespace ovra::settings {
namespace {

namespace fs = std::filesystem;

// Records grabs; combinations in `taken` are held by another program.
class FakeShortcuts : public shell::GlobalShortcuts {
public:
    // Every call, successful or refused, in the order it happened.
    std::vector<std::string> events;
    std::set<std::string> taken;
    // Combinations currently held; tests seed this to stand for what start-up registered.
    std::set<std::string> registered;

    // The attempt is logged before the taken check, so refused grabs also show in events.
    Result<void> register_shortcut(const shell::KeyCombination& c) override {
        auto name = shell::to_accelerator(c);
        events.push_back("register " + name);
        if (taken.contains(name)) return fail("taken");
        registered.insert(name);
        return {};
    }
    // Unregistering always succeeds, even for a combination that is not held.
    Result<void> unregister_shortcut(const shell::KeyCombination& c) override {
        auto name = shell::to_accelerator(c);
        events.push_back("unregister " + name);
        registered.erase(name);
        return {};
    }
};

class SaveAppSettingsTest : public ::testing::Test {
protected:
    // Points the app folders at a fresh root so config_dir and the settings file land there.
    void SetUp() override {
        root = ovra::test::fresh_test_dir("ovra-save");
        core::testing::set_app_dirs_root(root);
        states.manage(active);
        // Cast to the base interface so the fake is managed under that type rather than as
        // FakeShortcuts.
        states.manage(std::static_pointer_cast<shell::GlobalShortcuts>(shortcuts));
        states.manage(launch);
    }
    // The autostart folder lies outside root; the test that creates it removes it itself.
    void TearDown() override { fs::remove_all(root); }

    // Decode errors are passed back unchanged; otherwise the asynchronous save runs to completion.
    Result<void> save(json::Json settings) {
        auto decoded = decode_app_settings(settings);
        if (!decoded) return std::unexpected(decoded.error());
        return runtime::block_on(save_app_settings(&states, *decoded));
    }
    // "(none)" distinguishes an absent settings file from an empty one.
    std::string device_text() { return files::read(core::config_dir() / "settings.json").value_or("(none)"); }

    fs::path root;
    shell::StateRegistry states;
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
    // A per-process autostart folder and an executable path containing a space and quotes, to test
    // quoting in the entry.
    std::shared_ptr<LaunchAtLogin> launch = std::make_shared<LaunchAtLogin>(
        fs::temp_directory_path() / ("ovra-autostart-" + std::to_string(::getpid())), "/opt/My Apps/ovra \"desktop\"");
};

using Events = std::vector<std::string>;

TEST(EffectiveSearchShortcut, AStoredTextThatDoesNotParseGivesTheDefault) {
    struct Case {
        const char* name;
        DeviceSettings stored;
        std::optional<std::string> want;  // accelerator of the shortcut in effect
    };
    // "Ctrl+L" is kept and read as <Ctrl>l. Empty text and an unknown modifier fall back to the
    // Ctrl+Alt+Space default, and a disabled shortcut gives no shortcut even when its text is
    // valid.
    const Case cases[] = {
        {"fresh profile", {}, "<Ctrl><Alt>space"},
        {"stored text kept as the user saved it", {.search_shortcut = "Ctrl+L"}, "<Ctrl>l"},
        {"empty text", {.search_shortcut = ""}, "<Ctrl><Alt>space"},
        {"unknown modifier", {.search_shortcut = "Hyper+Q"}, "<Ctrl><Alt>space"},
        {"switched off", {.search_shortcut = "Ctrl+L", .search_shortcut_enabled = false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = effective_search_shortcut(c.stored);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) EXPECT_EQ(shell::to_accelerator(got->combination), *c.want);
    }
}

TEST_F(SaveAppSettingsTest, ASaveReleasesTheDefaultThatAnUnparseableStoredTextGave) {
    ASSERT_TRUE(files::create_dirs(core::config_dir()).has_value());
    ASSERT_TRUE(files::write_atomic(core::config_dir() / "settings.json",
                                    R"({"search_shortcut":"Hyper+Q","launch_at_startup":false})")
                    .has_value());
    // The unparseable stored text means start-up fell back to the default, so the default is what
    // is held now.
    shortcuts->registered.insert("<Ctrl><Alt>space");
    ASSERT_TRUE(save({{"search_shortcut", "Alt+K"}, {"launch_at_startup", false}}).has_value());
    // The save must release the default before grabbing the new combination.
    EXPECT_EQ(shortcuts->events, (Events{"unregister <Ctrl><Alt>space", "register <Alt>k"}));
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"<Alt>k"});
}

TEST_F(SaveAppSettingsTest, MovesTheShortcutOnlyWhenItChanges) {
    // Nothing stored yet: start-up registered the default.
    shortcuts->registered.insert("<Ctrl><Alt>space");
    // The text differs from nothing stored, but it parses to the default already held, so no call
    // is made.
    ASSERT_TRUE(save({{"search_shortcut", "Ctrl+Alt+Space"}, {"launch_at_startup", false}}).has_value());
    EXPECT_EQ(shortcuts->events, Events{});

    ASSERT_TRUE(save({{"search_shortcut", "Alt+Shift+Space"}, {"launch_at_startup", false}}).has_value());
    EXPECT_EQ(shortcuts->events, (Events{"unregister <Ctrl><Alt>space", "register <Shift><Alt>space"}));

    shortcuts->events.clear();
    // Disabling only releases the current shortcut and grabs nothing.
    ASSERT_TRUE(
        save({{"search_shortcut", "Alt+Shift+Space"}, {"search_shortcut_enabled", false}, {"launch_at_startup", false}})
            .has_value());
    EXPECT_EQ(shortcuts->events, Events{"unregister <Shift><Alt>space"});
    EXPECT_TRUE(shortcuts->registered.empty());
}

TEST_F(SaveAppSettingsTest, ATakenShortcutKeepsTheOldOneAndStoresNothing) {
    shortcuts->registered.insert("<Ctrl><Alt>space");
    shortcuts->taken.insert("<Ctrl>k");
    auto saved = save({{"search_shortcut", "Ctrl+K"}, {"launch_at_startup", true}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "Failed to register new shortcut: taken");
    // The old shortcut is released, the new one is refused, and the old one is grabbed again,
    // leaving the original state.
    EXPECT_EQ(shortcuts->events,
              (Events{"unregister <Ctrl><Alt>space", "register <Ctrl>k", "register <Ctrl><Alt>space"}));
    EXPECT_EQ(shortcuts->registered, std::set<std::string>{"<Ctrl><Alt>space"});
    // The whole save is abandoned: no settings file is written and launch at login stays off.
    EXPECT_EQ(device_text(), "(none)");
    EXPECT_FALSE(launch->is_enabled());
}

TEST_F(SaveAppSettingsTest, RefusalsBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        json::Json settings;
        bool without_service;
        std::string error;
    };
    // Even a disabled shortcut must parse. The third case changes the shortcut with no service
    // present to carry out the change.
    const Case cases[] = {
        {"bad shortcut",
         {{"search_shortcut", "Ctrl+Nope"}, {"launch_at_startup", false}},
         false,
         "Invalid shortcut: unknown key \"Nope\" in \"Ctrl+Nope\""},
        {"bad shortcut while disabled",
         {{"search_shortcut", "Hyper+L"}, {"search_shortcut_enabled", false}, {"launch_at_startup", false}},
         false,
         "Invalid shortcut: unknown modifier \"Hyper\" in \"Hyper+L\""},
        {"no service for a new shortcut",
         {{"search_shortcut", "Ctrl+K"}, {"launch_at_startup", false}},
         true,
         "Global shortcuts are not supported on this system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A registry with only the active account, so no shortcut service is present.
        shell::StateRegistry bare;
        bare.manage(active);
        auto decoded = decode_app_settings(c.settings);
        ASSERT_TRUE(decoded.has_value());
        auto saved = runtime::block_on(save_app_settings(c.without_service ? &bare : &states, *decoded));
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message, c.error);
        EXPECT_EQ(device_text(), "(none)");
    }
}

TEST_F(SaveAppSettingsTest, SignedOutKeepsDeviceSettingsOnly) {
    ASSERT_TRUE(save({{"search_shortcut", "Ctrl+L"},
                      {"launch_at_startup", false},
                      {"filesystem_allowed_roots", {"/tmp"}},
                      {"bash_enabled", true},
                      {"settings_hotkey_enabled", false}})
                    .has_value());
    // With no active account, no per-account folder is created.
    EXPECT_FALSE(fs::exists(core::config_dir() / "accounts"));
    auto merged = get_app_settings(&states);
    ASSERT_TRUE(merged.has_value());
    // The device field is kept, while the account fields in the same save are dropped.
    EXPECT_FALSE(merged->device.settings_hotkey_enabled);
    EXPECT_EQ(merged->account, AccountSettings{});

    // Once an account is active, account fields are stored for it. Switching to another account
    // shows that account's defaults instead.
    active->set_active_account_if_changed(std::string("alice"));
    ASSERT_TRUE(
        save({{"search_shortcut", "Ctrl+L"}, {"launch_at_startup", false}, {"filesystem_allowed_roots", {"/tmp"}}})
            .has_value());
    EXPECT_EQ(get_app_settings(&states)->account.filesystem_allowed_roots, std::vector<std::string>{"/tmp"});
    active->set_active_account_if_changed(std::string("bob"));
    EXPECT_EQ(get_app_settings(&states)->account, AccountSettings{});
}

TEST_F(SaveAppSettingsTest, LaunchAtLoginWritesAnAutostartEntry) {
    ASSERT_TRUE(save({{"search_shortcut", "Ctrl+L"}, {"launch_at_startup", true}}).has_value());
    ASSERT_TRUE(launch->is_enabled());
    auto entry = files::read(launch->entry_path());
    ASSERT_TRUE(entry.has_value());
    // The path is wrapped in quotes because it holds a space, and each inner quote is written as
    // two backslashes followed by a quote.
    EXPECT_NE(entry->find("Exec=\"/opt/My Apps/ovra \\\\\"desktop\\\\\"\"\n"), std::string::npos) << *entry;
    EXPECT_EQ(launch->entry_path().filename(), "ai.kavrin.ovra.desktop");

    ASSERT_TRUE(save({{"search_shortcut", "Ctrl+L"}, {"launch_at_startup", false}}).has_value());
    EXPECT_FALSE(launch->is_enabled());
    // The autostart folder lies outside the test root that TearDown removes, so it is removed
    // here.
    fs::remove_all(launch->entry_path().parent_path());
}

}  // namespace
}  // namespace ovra::settings
