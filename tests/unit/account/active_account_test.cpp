/*
 * Tests for changing the active account through apply_active_account, report_active_account and
 * report_user_id, run against a StateRegistry that holds an ActiveAccount and AccountHooks whose
 * callbacks only record events in a Recorder. Reading those events back shows which effects a
 * change runs, in what order, that repeating the current value runs none, and that overlapping
 * switches run one after the other. Further tests cover end-to-end mode, a registry without the
 * state, the webview check and argument errors of the command table, and where account folders
 * lie.
 */
#include "account/active_account.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "account/commands.hpp"
#include "core/paths.hpp"

namespace ovra::account {
namespace {

// Turns no account into "none" so events read as text, e.g. "skills none" after a clear.
std::string name_of(const std::optional<AccountId>& account) {
    return account ? *account : "none";
}

// Records the effects of account changes; a rebuild for `held` waits until it is released.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    // Name whose rebuild must wait; empty lets every rebuild finish at once. It is compared with
    // name_of output, so "none" would hold the rebuild of a clear.
    std::string held;
    runtime::Notify changed;

    void add(std::string event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Hands back the events so far and empties the list, so each check sees only the effects
        // since the previous take.
        return std::exchange(events, {});
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            held.clear();
        }
        changed.notify_all();
    }
    runtime::Task<void> wait_for(std::string event) {
        for (;;) {
            // The generation is read before the list is checked, so an add that lands between the
            // check and the wait has already moved the generation past seen and is not missed.
            auto seen = changed.generation();
            {
                std::lock_guard lock(mutex);
                if (std::find(events.begin(), events.end(), event) != events.end()) co_return;
            }
            co_await changed.wait_past(seen);
        }
    }
    runtime::Task<void> wait_released(std::string name) {
        for (;;) {
            auto seen = changed.generation();
            {
                std::lock_guard lock(mutex);
                if (held != name) co_return;
            }
            co_await changed.wait_past(seen);
        }
    }
};

// Stands in for the connector rebuild: records its start, waits while held names this account,
// then records its end, so a test can keep a rebuild in progress.
runtime::Task<void> record_rebuild(Recorder* recorder, std::optional<AccountId> account) {
    recorder->add("rebuild " + name_of(account));
    co_await recorder->wait_released(name_of(account));
    recorder->add("rebuilt " + name_of(account));
}

class ActiveAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is cleared before and after each test so the fixed account of end-to-end
        // mode cannot carry into other tests.
        unsetenv("OVRA_E2E_TESTING");
        states.manage(active);
        auto hooks = std::make_shared<AccountHooks>();
        Recorder* rec = &recorder;
        hooks->discard_pending_handoff = [rec] { rec->add("discard handoff"); };
        hooks->clear_skill_runtime_cache = [rec](std::optional<AccountId> a) { rec->add("skills " + name_of(a)); };
        // rebuild_connectors returns the Task from record_rebuild, so the account change awaits
        // the rebuild, held or not.
        hooks->rebuild_connectors = [rec](std::optional<AccountId> a) { return record_rebuild(rec, std::move(a)); };
        states.manage(hooks);
    }
    void TearDown() override { unsetenv("OVRA_E2E_TESTING"); }

    // block_on runs the coroutine to completion on the test thread, so every effect of the call is
    // recorded when it returns.
    void apply(std::optional<AccountId> account) { runtime::block_on(apply_active_account(&states, account)); }
    Result<void> report(std::string text) { return runtime::block_on(report_active_account(&states, text)); }

    shell::StateRegistry states;
    std::shared_ptr<ActiveAccount> active = std::make_shared<ActiveAccount>();
    Recorder recorder;
};

using Events = std::vector<std::string>;

TEST_F(ActiveAccountTest, ChangesRunTheirEffectsAndRepeatsDoNothing) {
    auto receiver = active->subscribe();

    apply("alice");
    // The handoff is discarded and the skill cache cleared before the rebuild starts, and the
    // rebuild has ended before apply returns.
    EXPECT_EQ(recorder.take(), (Events{"discard handoff", "skills alice", "rebuild alice", "rebuilt alice"}));
    EXPECT_EQ(active->active_account_id(), "alice");
    EXPECT_EQ(receiver.borrow_and_update(), "alice");

    apply("alice");
    EXPECT_EQ(recorder.take(), Events{});

    apply("bob");
    EXPECT_EQ(recorder.take(), (Events{"discard handoff", "skills bob", "rebuild bob", "rebuilt bob"}));

    // A clear keeps a pending browser sign-in.
    apply(std::nullopt);
    // Three events rather than four: the clear leaves out the handoff discard.
    EXPECT_EQ(recorder.take(), (Events{"skills none", "rebuild none", "rebuilt none"}));
    EXPECT_EQ(active->require_active_account().error().message, "no account is signed in");

    apply(std::nullopt);
    EXPECT_EQ(recorder.take(), Events{});
}

TEST_F(ActiveAccountTest, InvalidReportClearsTheAccountAndFails) {
    ASSERT_TRUE(report("alice").has_value());
    recorder.take();

    // An invalid report is not simply refused: it clears the current account, running the clear's
    // effects, and still returns the parse error.
    auto first = report("a b");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "account id contains an unexpected character: ' '");
    EXPECT_EQ(active->active_account_id(), std::nullopt);
    EXPECT_EQ(recorder.take(), (Events{"skills none", "rebuild none", "rebuilt none"}));

    auto second = report("");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "account id has an unexpected length: 0");
    // No account is active any more, so this failed report has nothing to clear and runs no
    // effect.
    EXPECT_EQ(recorder.take(), Events{});
}

TEST_F(ActiveAccountTest, UserIdPreStepOnlyActsOnAGivenId) {
    apply("alice");
    recorder.take();
    // An absent user id changes nothing; a given one is parsed like a report, so "bob" switches
    // and "b.b" fails and clears the account.
    EXPECT_TRUE(runtime::block_on(report_user_id(&states, std::nullopt)).has_value());
    EXPECT_EQ(active->active_account_id(), "alice");
    EXPECT_EQ(recorder.take(), Events{});

    EXPECT_TRUE(runtime::block_on(report_user_id(&states, std::string("bob"))).has_value());
    EXPECT_EQ(active->active_account_id(), "bob");
    auto bad = runtime::block_on(report_user_id(&states, std::string("b.b")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(active->active_account_id(), std::nullopt);
}

// Starts a switch to bob that stalls inside its rebuild, then a switch back to alice; the 100 ms
// timeout shows that alice's effects wait for bob's change to finish, and releasing bob lets both
// complete.
runtime::Task<void> overlapping_switches(shell::StateRegistry* states, Recorder* recorder) {
    recorder->held = "bob";
    auto to_bob = runtime::spawn(apply_active_account(states, std::string("bob")));
    // Waiting for the rebuild start ensures the second switch is issued while the first is still
    // in progress.
    co_await recorder->wait_for("rebuild bob");
    auto back_to_alice = runtime::spawn(apply_active_account(states, std::string("alice")));
    // While bob's rebuild runs, the switch back must not start its own effects.
    auto early = co_await runtime::with_timeout(std::chrono::milliseconds(100), recorder->wait_for("skills alice"));
    EXPECT_FALSE(early.has_value());
    recorder->release();
    co_await to_bob.join();
    co_await back_to_alice.join();
}

TEST_F(ActiveAccountTest, OverlappingChangesRunOneAfterTheOther) {
    apply("alice");
    recorder.take();
    runtime::block_on(overlapping_switches(&states, &recorder));
    // The two sets of four events do not interleave, and the later switch decides the final
    // account.
    EXPECT_EQ(recorder.take(), (Events{"discard handoff", "skills bob", "rebuild bob", "rebuilt bob", "discard handoff",
                                       "skills alice", "rebuild alice", "rebuilt alice"}));
    EXPECT_EQ(active->active_account_id(), "alice");
}

TEST_F(ActiveAccountTest, EndToEndModeFixesTheAccount) {
    setenv("OVRA_E2E_TESTING", "1", 1);
    activate_e2e_account(states);
    EXPECT_EQ(active->active_account_id(), "e2e-test-account");

    // Reports and clears still succeed without changing the fixed account or running an effect,
    // but a malformed id still fails to parse.
    EXPECT_TRUE(report("bob").has_value());
    auto bad = report("a.b");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "account id contains an unexpected character: '.'");
    apply(std::nullopt);
    EXPECT_EQ(active->active_account_id(), "e2e-test-account");
    EXPECT_EQ(recorder.take(), Events{});
}

TEST_F(ActiveAccountTest, WithoutTheStateChangesAreIgnored) {
    shell::StateRegistry empty;
    // Without an ActiveAccount a valid report succeeds with no effect, yet parsing still runs, so
    // a bad id still fails.
    EXPECT_TRUE(runtime::block_on(report_active_account(&empty, "alice")).has_value());
    EXPECT_FALSE(runtime::block_on(report_active_account(&empty, "a b")).has_value());
}

// Finds the row by exact name and runs it as dispatch would: inline rows directly, task rows to
// completion through block_on. call.command is filled in so argument errors can name the command.
core::CommandResult run(std::string_view name, core::CommandContext call, json::Json args) {
    for (const auto& row : command_rows()) {
        if (row.name != name) continue;
        call.command = std::string(name);
        if (row.run_inline) return row.run_inline(call, args);
        return runtime::block_on(row.run_task(call, args));
    }
    return fail("no such command");
}

TEST_F(ActiveAccountTest, CommandsReportOnlyFromTheMainWebview) {
    // Only the label "ovra-window" may set or clear the account; any view may ask
    // is_account_signed_in.
    core::CommandContext main{.webview_label = "ovra-window", .states = &states};
    core::CommandContext overlay{.webview_label = "settings-overlay", .states = &states};

    EXPECT_EQ(run("is_account_signed_in", overlay, json::Json::object()), json::Json(false));
    EXPECT_EQ(run("set_active_account", main, {{"userId", "alice"}}), json::Json(nullptr));
    EXPECT_EQ(run("is_account_signed_in", overlay, json::Json::object()), json::Json(true));

    auto refused = run("set_active_account", overlay, {{"userId", "bob"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "only the main webview may report the account, not \"settings-overlay\"");
    // Clearing from the overlay is refused as well, so alice stays signed in.
    EXPECT_FALSE(run("clear_active_account", overlay, json::Json::object()).has_value());
    EXPECT_EQ(active->active_account_id(), "alice");

    auto missing = run("set_active_account", main, json::Json::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "invalid args `userId` for command `set_active_account`: command set_active_account missing required "
              "key userId");

    auto invalid = run("set_active_account", main, {{"userId", "a.b"}});
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message, "account id contains an unexpected character: '.'");

    EXPECT_EQ(run("clear_active_account", main, json::Json::object()), json::Json(nullptr));
    EXPECT_EQ(run("is_account_signed_in", main, json::Json::object()), json::Json(false));
}

TEST(AccountDir, LiesUnderTheConfigFolder) {
    // Points the app folders at a fixed root so both paths are checked against one known config
    // folder; both helpers return wrapped values, which are dereferenced here.
    core::testing::set_app_dirs_root("/tmp/ovra-root");
    EXPECT_EQ(*app_config_dir(), core::config_dir());
    EXPECT_EQ(*account_dir("alice"), core::config_dir() / "accounts" / "alice");
}

}  // namespace
}  // namespace ovra::account
