/*
 * Tests the local-configuration reset. A marker file in the config folder names an account; at
 * start-up, apply_pending_reset deletes that account's keychain items and accounts folder, then
 * removes the marker. The fixture builds a temporary config tree and a fake keychain, and wires
 * ResetEnvironment hooks that record exits and restarts, with restart always failing. A failure
 * keeps the marker and shows a non-blocking error dialog, which the test answers through
 * FakeDialogs::answer_next. reset_local_configuration is the command side: it asks with a blocking
 * dialog and writes the marker only after confirmation.
 */
#include "reset/reset.hpp"

#include "common/files.hpp"
#include "support/test_dir.hpp"
#include "unit/reset/fake_dialogs.hpp"
#include "unit/tools/keychain/fake_keychain_backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ovra::reset {
namespace {

using ovra::testing::FakeDialogs;
using ovra::testing::FakeKeychainBackend;

// For account A only "connector:A:k" is removed: "connector:AB:k" belongs to AB, while
// "connector:A" and the probe item stay, as does B's item.
const std::map<std::string, std::string> kItems = {
    {"connector:A:k", "1"},     {"connector:AB:k", "2"}, {"connector:A", "3"},
    {"__storage_probe__", "4"}, {"connector:B:k", "5"},
};

class Reset : public ::testing::Test {
protected:
    // The global settings and the pending-delete list are files the reset must leave as they are.
    void SetUp() override {
        root = ovra::test::fresh_test_dir("ovra-reset");
        config = root / "config";
        for (const auto& [account, secret] : kItems) backend->put(account, secret);
        write(config / "settings.json", "{}");
        write(config / "pending_secret_deletes.json", "[\n  \"connector:A:old\"\n]");
        write(config / "accounts" / "A" / "settings.json", "{}");
        write(config / "accounts" / "A" / "mcp_tools" / "s.json", "{}");
        write(config / "accounts" / "AB" / "settings.json", "{}");

        env.config_dir = [this]() -> Result<fs::path> { return config; };
        env.queue = &queue;
        env.backend = backend;
        env.exit = [this](int status) { exits.push_back(status); };
        // Restart always fails, so the restart-failure path runs without replacing the test
        // process.
        env.restart = [this]() -> Result<void> {
            ++restarts;
            return fail("exec is not allowed in tests");
        };
    }
    void TearDown() override { fs::remove_all(root); }

public:
    static void write(const fs::path& path, std::string_view text) {
        ASSERT_TRUE(files::create_dirs(path.parent_path()).has_value());
        ASSERT_TRUE(files::write_atomic(path, text).has_value());
    }
    void mark(std::string_view id) { write(config / kMarkerName, id); }
    bool marker_exists() const { return fs::exists(config / kMarkerName); }

    fs::path root;
    fs::path config;
    tools::keychain::KeychainQueue queue;
    std::shared_ptr<FakeKeychainBackend> backend = std::make_shared<FakeKeychainBackend>();
    FakeDialogs dialogs;
    ResetEnvironment env;
    std::vector<int> exits;
    int restarts = 0;
};

// Only A's item, folder and marker go. AB's folder shares A's prefix but stays, no dialog appears,
// and the keychain queue ends empty.
TEST_F(Reset, DeletesExactlyThatAccountsItemsAndFolder) {
    mark("A");
    EXPECT_EQ(apply_pending_reset(dialogs, env), AfterReset::proceed);

    auto left = kItems;
    left.erase("connector:A:k");
    EXPECT_EQ(backend->items(), left);
    EXPECT_FALSE(fs::exists(config / "accounts" / "A"));
    EXPECT_TRUE(fs::exists(config / "accounts" / "AB" / "settings.json"));
    EXPECT_TRUE(fs::exists(config / "settings.json"));
    EXPECT_TRUE(fs::exists(config / "pending_secret_deletes.json"));
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(queue.waiting(), 0u);
}

// Without a marker the keychain is never called.
TEST_F(Reset, NothingPendingTouchesNothing) {
    EXPECT_EQ(apply_pending_reset(dialogs, env), AfterReset::proceed);
    EXPECT_TRUE(backend->calls().empty());
    EXPECT_TRUE(fs::exists(config / "accounts" / "A"));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(Reset, AccountWithoutAFolderStillLosesItsItems) {
    mark("B");
    EXPECT_EQ(apply_pending_reset(dialogs, env), AfterReset::proceed);
    EXPECT_FALSE(backend->items().contains("connector:B:k"));
    EXPECT_FALSE(marker_exists());
}

// symlink_status checks the link itself; exists alone would follow it. The target's file must
// survive.
TEST_F(Reset, LinkedAccountFolderIsRemovedAsALink) {
    fs::path elsewhere = root / "elsewhere";
    write(elsewhere / "keep.json", "{}");
    fs::create_directory_symlink(elsewhere, config / "accounts" / "C");
    mark("C");
    EXPECT_EQ(apply_pending_reset(dialogs, env), AfterReset::proceed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(config / "accounts" / "C")));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.json"));
}

TEST_F(Reset, FailuresStopStartUpWithTheDialogAndKeepTheMarker) {
    struct Case {
        const char* name;
        std::string marker;
        std::function<void(Reset&)> arrange;
        std::string want;
        // The fake lists unnamed items last, so the earlier ones are gone by then; deletes
        // already made stay made.
        bool keyring_untouched = true;
    };
    const Case cases[] = {
        {"line end in the marker", "A\n", nullptr,
         "Invalid account in reset request: account id contains an unexpected character: '\\n'"},
        {"empty marker", "", nullptr, "Invalid account in reset request: account id has an unexpected length: 0"},
        {"marker not UTF-8", "A\xff", nullptr, "Could not read reset request: the file is not valid UTF-8"},
        {"linked accounts folder", "A",
         [](Reset& t) {
             fs::rename(t.config / "accounts", t.root / "real-accounts");
             fs::create_directory_symlink(t.root / "real-accounts", t.config / "accounts");
         },
         "Cannot reset configuration through a linked accounts directory"},
        {"keyring unreachable", "A",
         [](Reset& t) {
             t.backend->fail_lists(
                 tools::keychain::KeychainFailure{tools::keychain::FailureKind::StorageInaccessible, "no bus"});
         },
         "could not find account credentials: no bus"},
        {"item without an account", "A", [](Reset& t) { t.backend->add_unnamed_item(); },
         "credential has no account attribute", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the fixture. The backend is replaced before SetUp so kItems go into a
        // fresh fake without the previous case's injected failure, and env.backend points at it.
        TearDown();
        dialogs.shown.clear();
        dialogs.pending.clear();
        backend = std::make_shared<FakeKeychainBackend>();
        SetUp();
        mark(c.marker);
        if (c.arrange) c.arrange(*this);

        EXPECT_EQ(apply_pending_reset(dialogs, env), AfterReset::stop);
        ASSERT_EQ(dialogs.shown.size(), 1u);
        const auto& shown = dialogs.shown.front();
        EXPECT_EQ(shown.title, "Reset failed");
        EXPECT_EQ(shown.kind, shell::DialogKind::error);
        EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Retry later", "Cancel reset"}));
        EXPECT_EQ(shown.message, "Could not reset local configuration: " + c.want +
                                     "\n\nRetry later closes Ovra and retries the reset on the next launch. Cancel "
                                     "reset reopens Ovra without retrying. Changes already made will remain.");
        EXPECT_TRUE(marker_exists());
        // A keyring that fails early leaves A's item; the unnamed-item case has already deleted
        // it.
        EXPECT_EQ(backend->items().contains("connector:A:k"), c.keyring_untouched);
        EXPECT_TRUE(fs::exists(config / "accounts" / "A" / "settings.json")) << "nothing may be deleted";
    }
}

// The invalid marker makes both runs fail, so each leaves a pending dialog to answer.
TEST_F(Reset, FailureDialogAnswers) {
    mark("A\n");
    ASSERT_EQ(apply_pending_reset(dialogs, env), AfterReset::stop);
    dialogs.answer_next(0);  // Retry later
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_TRUE(marker_exists());
    EXPECT_EQ(restarts, 0);

    // The marker kept by "Retry later" makes this second run fail the same way.
    ASSERT_EQ(apply_pending_reset(dialogs, env), AfterReset::stop);
    dialogs.answer_next(-1);  // closed without a button: same as Cancel reset
    EXPECT_FALSE(marker_exists());
    // Cancelling removes the marker before restarting; the fake restart then fails.
    EXPECT_EQ(restarts, 1);
    // The fake restart fails: the user is told, and the app leaves when the note is closed.
    ASSERT_EQ(dialogs.shown.back().title, "Could not restart Ovra");
    dialogs.answer_next(0);
    EXPECT_EQ(exits, (std::vector<int>{1, 1}));
}

TEST_F(Reset, CancelThatCannotRemoveTheMarkerSaysSo) {
    // A marker that is a non-empty folder cannot be unlinked.
    write(config / kMarkerName / "x", "");
    cancel_pending_reset(dialogs, false, env);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Could not cancel reset");
    // rfind at position 0 checks only that the message starts with this text.
    EXPECT_EQ(dialogs.shown[0].message.rfind("Could not remove pending reset request: ", 0), 0u)
        << dialogs.shown[0].message;
    EXPECT_EQ(restarts, 0);
}

class ResetCommand : public Reset {
protected:
    // Services get a copy of the fixture's env; the active-account getter reads active on each
    // call.
    Result<json::Json> run(std::string label) {
        auto services = std::make_shared<ResetServices>();
        services->dialogs = &dialogs;
        services->env = env;
        return runtime::block_on(reset_local_configuration(
            std::move(label), [this] { return active; }, services));
    }
    std::optional<std::string> active = "A";
};

// Both refusals come before any dialog or marker: the wrong window label first, then no active
// account.
TEST_F(ResetCommand, RefusesBeforeAskingWhenItCannotApply) {
    fs::remove_all(config);
    auto wrong_caller = run("ovra-window");
    ASSERT_FALSE(wrong_caller.has_value());
    EXPECT_EQ(wrong_caller.error().message, "Local configuration can only be reset from Settings");
    active.reset();
    auto signed_out = run("settings-overlay");
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error().message, "Sign in to reset account configuration");
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_FALSE(marker_exists());
}

// Answer 1 leaves a null result and no marker; the dialog's title, warning kind and buttons are
// checked once.
TEST_F(ResetCommand, AsksFirstAndWritesOnlyAConfirmedMarker) {
    fs::remove_all(config);  // the command creates the folder it needs
    dialogs.answer = 1;      // Cancel
    auto cancelled = run("settings-overlay");
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_FALSE(marker_exists());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Reset account configuration?");
    EXPECT_EQ(dialogs.shown[0].kind, shell::DialogKind::warning);
    EXPECT_EQ(dialogs.shown[0].buttons, (std::vector<std::string>{"Reset and restart", "Cancel"}));

    dialogs.answer = 0;
    // The account switches while the dialog is open, so it is compared again after the answer and
    // the marker is not written.
    dialogs.while_open = [this] { active = "B"; };
    auto switched = run("settings-overlay");
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error().message, "The active account changed. Please try resetting again.");
    EXPECT_FALSE(marker_exists());

    dialogs.while_open = nullptr;
    // Letters, digits, '-', '=' and '_' are accepted in an account id.
    active = "A-b=c_9";
    auto confirmed = run("settings-overlay");
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(files::read(config / kMarkerName).value_or("<none>"), "A-b=c_9");
    ASSERT_FALSE(confirmed.has_value()) << "only a failed restart comes back";
    EXPECT_EQ(confirmed.error().message, "Could not restart Ovra: exec is not allowed in tests");
}

}  // namespace
}  // namespace ovra::reset
