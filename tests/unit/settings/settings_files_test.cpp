/*
 * Checks loading, saving and decoding of the device and per-account settings records against files
 * kept under a fresh test folder. Each fixture test points the app folders at a new root and
 * collects failure reports as "category: text" strings, so a test can check both the returned
 * result and whether a report was raised. The table-driven load test clears the folder for each
 * case, writes the given text (or nothing) and compares either the compact JSON of the loaded
 * record or the exact parse error. Other tests cover read failures, the pretty-printed saved form,
 * a folder that cannot be created and decoding of the combined record.
 */
#include "settings/settings_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/files.hpp"
#include "core/paths.hpp"
#include "support/test_dir.hpp"

namespace ovra::settings {
namespace {

namespace fs = std::filesystem;

class SettingsFilesTest : public ::testing::Test {
protected:
    // The app folders must point at root before any path helper such as config_dir is called, and
    // the reporter is installed here so reports raised anywhere in the test body are collected.
    void SetUp() override {
        root = ovra::test::fresh_test_dir("ovra-settings");
        core::testing::set_app_dirs_root(root);
        // The lambda captures this; TearDown resets the reporter to nullptr so no later test
        // writes into this fixture's list.
        set_failure_reporter([this](std::string_view category, std::string_view text) {
            reports.push_back(std::string(category) + ": " + std::string(text));
        });
    }
    void TearDown() override {
        set_failure_reporter(nullptr);
        std::error_code ec;
        // Owner permissions are restored first so remove_all can enter anything a test made
        // unreadable, such as the file set to mode 0 below; errors from both calls land in ec and
        // are ignored.
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    // Parent folders are created so a file can be placed at any depth; the temporary ofstream
    // flushes and closes at the end of the statement.
    void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Both paths derive from config_dir and so follow the root set in SetUp; account files sit
    // under accounts/<id>/settings.json.
    fs::path device_file() { return core::config_dir() / "settings.json"; }
    fs::path account_file(std::string_view id) {
        return core::config_dir() / "accounts" / std::string(id) / "settings.json";
    }

    fs::path root;
    // One entry per failure report, e.g. "ovra.config: Settings load failed".
    std::vector<std::string> reports;
};

TEST_F(SettingsFilesTest, LoadingFollowsEachRecordsRules) {
    struct Case {
        const char* name;
        bool device;            // device file, else account file
        std::string_view text;  // empty: no file
        std::string want;       // compact JSON of the record, or the error text
        bool error = false;
    };
    // Error positions are where the parser stopped: in "duplicate key", column 68 is the closing
    // quote of the second launch_at_startup key, and in "trailing text", column 51 is the x after
    // the 49-character object and a space. Output fields come in a fixed order whatever the input
    // order, unknown keys like "x" are dropped and account roots keep their given order.
    const Case cases[] = {
        {"missing device file", true, "",
         R"({"search_shortcut":"Ctrl+Alt+Space","search_shortcut_enabled":true,"launch_at_startup":false,"settings_hotkey_enabled":true})"},
        {"optional device keys default to true", true, R"({"search_shortcut":"Alt+K","launch_at_startup":true,"x":1})",
         R"({"search_shortcut":"Alt+K","search_shortcut_enabled":true,"launch_at_startup":true,"settings_hotkey_enabled":true})"},
        {"required key missing", true, "{\n  \"search_shortcut\": \"Ctrl+L\"\n}",
         "Failed to parse settings: missing field `launch_at_startup` at line 3 column 1", true},
        {"other required key missing", true, R"({"launch_at_startup":false})",
         "Failed to parse settings: missing field `search_shortcut` at line 1 column 27", true},
        {"duplicate key", true, "{\"search_shortcut\":\"a\",\"launch_at_startup\":false,\"launch_at_startup\":true}",
         "Failed to parse settings: duplicate field `launch_at_startup` at line 1 column 68", true},
        {"wrong type", true, R"({"search_shortcut":"a","launch_at_startup":"yes"})",
         "Failed to parse settings: invalid type: string \"yes\", expected a boolean at line 1 column 49", true},
        {"trailing text", true, R"({"search_shortcut":"a","launch_at_startup":false} x)",
         "Failed to parse settings: trailing characters at line 1 column 51", true},
        {"empty account object", false, "{}",
         R"({"filesystem_allowed_roots":[],"filesystem_write_enabled":false,"bash_enabled":false})"},
        {"account roots kept as given", false, R"({"filesystem_allowed_roots":["/b","rel","/a"],"bash_enabled":true})",
         R"({"filesystem_allowed_roots":["/b","rel","/a"],"filesystem_write_enabled":false,"bash_enabled":true})"},
        {"account root that is no text", false, R"({"filesystem_allowed_roots":["/a",3]})",
         "Failed to parse settings: invalid type: integer `3`, expected a string at line 1 column 37", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the whole root, config folder included, gives each case no file and no
        // leftovers from the previous case; the app folders still point at root.
        fs::remove_all(root);
        reports.clear();
        auto path = c.device ? device_file() : account_file("alice");
        if (!c.text.empty()) write(path, c.text);
        // Each branch is a lambda returning Result, so a load error and the to_json value share
        // one type for the checks below.
        Result<json::OrderedJson> got = c.device ? []() -> Result<json::OrderedJson> {
            OVRA_TRY(auto s, load_device_settings());
            return to_json(s);
        }()
            : []() -> Result<json::OrderedJson> {
                  OVRA_TRY(auto s, load_account_settings("alice"));
                  return to_json(s);
              }();
        if (c.error) {
            // The streamed dump is only evaluated when the assertion fails, which here means got
            // holds a value.
            ASSERT_FALSE(got.has_value()) << got->dump();
            EXPECT_EQ(got.error().message, c.want);
            // Every parse failure in the table is expected to raise exactly one report in the
            // ovra.config category, while successful loads raise none.
            EXPECT_EQ(reports, std::vector<std::string>{"ovra.config: Settings load failed"});
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->dump(), c.want);
            EXPECT_TRUE(reports.empty());
        }
        // Loading a missing file is expected to return defaults without writing them to disk.
        if (c.text.empty()) EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(SettingsFilesTest, UnreadableFileIsAReadError) {
    write(device_file(), "{}");
    ::chmod(device_file().c_str(), 0);
    if (::geteuid() == 0) {
        // root reads anything; a folder in place of the file fails the read the same way.
        fs::remove(device_file());
        fs::create_directories(device_file());
    }
    auto loaded = load_device_settings();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message.starts_with("Failed to read settings: ")) << loaded.error().message;
    // Unlike the parse failures above, a read failure is expected to raise no report.
    EXPECT_TRUE(reports.empty());
}

TEST_F(SettingsFilesTest, SavedFilesHaveTheStoredFormat) {
    // launch_at_startup and settings_hotkey_enabled keep their defaults, which the saved text
    // shows as false and true.
    DeviceSettings device{.search_shortcut = "Alt+Space", .search_shortcut_enabled = false};
    ASSERT_TRUE(save_device_settings(device).has_value());
    // Saved files use two-space indentation, fields in declaration order and no trailing newline.
    EXPECT_EQ(*files::read(device_file()),
              "{\n"
              "  \"search_shortcut\": \"Alt+Space\",\n"
              "  \"search_shortcut_enabled\": false,\n"
              "  \"launch_at_startup\": false,\n"
              "  \"settings_hotkey_enabled\": true\n"
              "}");

    AccountSettings empty;
    ASSERT_TRUE(save_settings("alice", empty).has_value());
    EXPECT_EQ(
        *files::read(account_file("alice")),
        "{\n  \"filesystem_allowed_roots\": [],\n  \"filesystem_write_enabled\": false,\n  \"bash_enabled\": false\n}");

    // Roots are saved in the given order and, with at least one element, the array is spread over
    // several lines.
    AccountSettings roots{.filesystem_allowed_roots = {"/home/u/a", "/tmp/b"}, .bash_enabled = true};
    ASSERT_TRUE(save_settings("alice", roots).has_value());
    EXPECT_EQ(*files::read(account_file("alice")),
              "{\n"
              "  \"filesystem_allowed_roots\": [\n"
              "    \"/home/u/a\",\n"
              "    \"/tmp/b\"\n"
              "  ],\n"
              "  \"filesystem_write_enabled\": false,\n"
              "  \"bash_enabled\": true\n"
              "}");
    // Round trip: the pretty-printed file loads back to a record equal to the one saved.
    EXPECT_EQ(*load_account_settings("alice"), roots);
}

TEST_F(SettingsFilesTest, SaveReportsAFolderThatCannotBeMade) {
    fs::create_directories(core::config_dir());
    // A regular file named accounts makes creating accounts/<id> impossible, so the save fails
    // before any settings file is written.
    write(core::config_dir() / "accounts", "a file where the folder should be");
    auto saved = save_settings("alice", AccountSettings{});
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with("Failed to create settings directory: ")) << saved.error().message;
}

TEST(AppSettingsRecord, DecodesThePagesRecordInPageOrder) {
    // Keys arrive in any order and mix device and account fields; to_json emits the combined
    // record in one fixed order with absent optional fields at their defaults.
    auto decoded = decode_app_settings(json::Json::parse(
        R"({"bash_enabled":true,"search_shortcut":"Ctrl+K","launch_at_startup":false,"filesystem_allowed_roots":["/x"]})"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(to_json(*decoded).dump(),
              R"({"search_shortcut":"Ctrl+K","search_shortcut_enabled":true,"launch_at_startup":false,)"
              R"("filesystem_allowed_roots":["/x"],"filesystem_write_enabled":false,"bash_enabled":true,)"
              R"("settings_hotkey_enabled":true})");
    auto missing = decode_app_settings(json::Json::parse(R"({"search_shortcut":"Ctrl+K"})"));
    ASSERT_FALSE(missing.has_value());
    // Unlike the file loaders, the decoder's message carries neither the "Failed to parse
    // settings" prefix nor a position.
    EXPECT_EQ(missing.error().message, "missing field `launch_at_startup`");
}

}  // namespace
}  // namespace ovra::settings
