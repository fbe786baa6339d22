// The update flow against a scripted host: which dialogs appear in which order, what the
// answers do, and how the two flags move.

#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ovra::updater {
namespace {

using namespace std::chrono_literals;

// Records one branded panel; when buttons is empty, the panel was shown with only its single OK
// button.
struct Panel {
    std::string title;
    std::string message;
    std::optional<dialog::ButtonPair> buttons;
};

// Records everything the flow does, answers panels from a script, and lets the test wait for
// a state instead of sleeping.
class FakeHost final : public UpdateHost, public dialog::BrandedDialogs, public std::enable_shared_from_this<FakeHost> {
public:
    // Scripted behaviour.
    Result<std::optional<UpdateOffer>> check_result = std::optional<UpdateOffer>();
    // A non-zero delay makes check() sleep through the runtime before answering, which is used to
    // overrun the start-up time limit.
    std::chrono::milliseconds check_delay{0};
    // Consumed front first, one entry per install; once the queue is empty, install succeeds,
    // because a default-constructed expected<void> holds a value.
    std::deque<std::expected<void, InstallError>> install_results;
    std::deque<bool> answers;  // panel answers in order; none left: the secondary button
    std::atomic<bool> hold_panels{false};  // panels stay open while set

    // What happened, in order ("loading Checking for updates", "loading closed", "panel ...").
    std::vector<std::string> events;
    std::vector<Panel> panels;
    std::vector<std::string> failures;
    // Counters that note() updates under the mutex, so tests read them only through wait_for or
    // after the flow has ended.
    int checks = 0, installs = 0, restarts = 0, main_shown = 0, hidden = 0;
    std::optional<int> quit_status;

    // Some states (the flags) change without a note: those are looked at every 10 ms.
    template <class P>
    bool wait_for(P predicate) {
        // Holds the mutex while evaluating the predicate and gives up after 5 s in total, so an
        // ASSERT fails instead of the test hanging.
        std::unique_lock lock(m_mutex);
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;)
            if (m_changed.wait_for(lock, 10ms, [&] { return predicate(*this); })) return true;
        return false;
    }

    std::string running_version() const override { return "0.5.11"; }

    // The check is counted before the delay, so a check that the flow abandons on timeout still
    // counts.
    runtime::Task<Result<std::optional<UpdateOffer>>> check() override {
        note([](FakeHost& h) { ++h.checks; });
        if (check_delay.count() > 0) co_await runtime::sleep_for(check_delay);
        co_return check_result;
    }
    // Ignores the release and the time limit; the outcome comes only from the scripted queue.
    runtime::Task<std::expected<void, InstallError>> install(Release, std::chrono::milliseconds) override {
        std::expected<void, InstallError> result;
        note([&](FakeHost& h) {
            ++h.installs;
            if (!h.install_results.empty()) {
                result = h.install_results.front();
                h.install_results.pop_front();
            }
        });
        co_return result;
    }
    Result<void> restart() override {
        note([](FakeHost& h) { ++h.restarts; });
        return {};
    }
    // Returns this same object, so panels go into the same record; this needs the host to be owned
    // by a shared_ptr, as Flow does with make_shared.
    std::shared_ptr<dialog::BrandedDialogs> dialogs() override { return shared_from_this(); }
    void show_update_failed(const std::string& text) override {
        note([&](FakeHost& h) { h.failures.push_back(text); });
    }
    Result<void> show_main_window() override {
        note([](FakeHost& h) { ++h.main_shown; });
        return {};
    }
    void hide_web_windows() override {
        note([](FakeHost& h) { ++h.hidden; });
    }
    void quit(int status) override {
        note([&](FakeHost& h) { h.quit_status = status; });
    }

    // The panel is recorded before the hold loop so that a test can see it while it is still open;
    // with no scripted answer left it returns false, meaning the secondary button.
    bool show_branded_panel(const std::string& title, const std::string& message,
                            const std::optional<dialog::ButtonPair>& buttons) override {
        bool answer = false;
        note([&](FakeHost& h) {
            h.events.push_back("panel " + title);
            h.panels.push_back({title, message, buttons});
            if (!h.answers.empty()) {
                answer = h.answers.front();
                h.answers.pop_front();
            }
        });
        while (hold_panels) std::this_thread::sleep_for(1ms);
        return answer;
    }
    // Alerts are recorded under their own prefix and are always confirmed.
    bool show_branded_alert(const std::string& title, const std::string&) override {
        note([&](FakeHost& h) { h.events.push_back("alert " + title); });
        return true;
    }
    // Blocks until the flow sets the shared done flag, recording both the opening and the closing
    // so tests can check that outcomes come after the dialog is gone.
    void show_loading_dialog(const std::string& title, const std::string&,
                             std::shared_ptr<const std::atomic<bool>> done) override {
        note([&](FakeHost& h) { h.events.push_back("loading " + title); });
        while (!done->load()) std::this_thread::sleep_for(1ms);
        note([](FakeHost& h) { h.events.push_back("loading closed"); });
    }

private:
    // Applies the change under the mutex and notifies only after releasing it, so woken waiters
    // can take the lock at once.
    template <class F>
    void note(F change) {
        {
            std::lock_guard lock(m_mutex);
            change(*this);
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Builds an offer of release 0.6.2; the required flag decides between the "Update required" and
// "Update available" prompts.
UpdateOffer offer(bool required) {
    return UpdateOffer{Release{"0.6.2", {}, "https://x/a.tar.gz", "sig"}, required};
}

// Each test case makes its own Flow, so hosts and UpdateState flags never leak between cases.
struct Flow {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<core::UpdateState> state = std::make_shared<core::UpdateState>();
    // A check the fake host answers at once must end within the start-up limit on a loaded
    // machine too.
    UpdateContext context() { return {host, state, UpdateTimings{1000ms, 1000ms}}; }
    // Spawns the interactive check without waiting for it; tests follow its progress through
    // wait_for.
    void interactive() { runtime::spawn(start_interactive_update_check(context())); }
};

// The 2 s delay exceeds the 1000 ms start-up limit, so the offer that arrives later must produce
// no panel, and the started flag must still be cleared.
TEST(UpdateFlow, StartupCheckThatTakesTooLongOnlyShowsTheMainWindow) {
    Flow flow;
    flow.host->check_delay = 2s;
    flow.host->check_result = std::optional<UpdateOffer>(offer(false));
    start_background_update_check(flow.context(), false);
    ASSERT_TRUE(flow.host->wait_for([](FakeHost& h) { return h.main_shown == 1; }));
    ASSERT_TRUE(flow.host->wait_for([&](FakeHost&) { return !flow.state->update_check_started; }));
    EXPECT_TRUE(flow.host->panels.empty());

    Flow e2e;
    // The second argument selects end-to-end test mode, in which the flag is still false right
    // after the call.
    start_background_update_check(e2e.context(), true);
    EXPECT_FALSE(e2e.state->update_check_started) << "end-to-end test mode starts no check";
}

// Answering false picks Quit: the app exits with status 0, web windows are hidden once, the
// required flag stays set and nothing is installed.
TEST(UpdateFlow, RequiredUpdateClosesTheGateAndQuitOnlyEndsTheApp) {
    Flow flow;
    flow.host->check_result = std::optional<UpdateOffer>(offer(true));
    flow.host->answers = {false};
    start_background_update_check(flow.context(), false);
    ASSERT_TRUE(flow.host->wait_for([](FakeHost& h) { return h.quit_status.has_value(); }));
    EXPECT_EQ(*flow.host->quit_status, 0);
    EXPECT_TRUE(flow.state->update_required);
    EXPECT_TRUE(flow.state->update_check_started);
    EXPECT_EQ(flow.host->hidden, 1);
    EXPECT_EQ(flow.host->main_shown, 0) << "a required update leaves the main window hidden";
    ASSERT_EQ(flow.host->panels.size(), 1u);
    const Panel& prompt = flow.host->panels[0];
    EXPECT_EQ(prompt.title, "Update required");
    EXPECT_EQ(prompt.message,
              "This version of Ovra is no longer supported. Update to Ovra 0.6.2 to continue. Ovra will restart to "
              "finish installing.");
    ASSERT_TRUE(prompt.buttons);
    EXPECT_EQ(prompt.buttons->primary, "Update");
    EXPECT_EQ(prompt.buttons->secondary, "Quit");
    EXPECT_EQ(flow.host->installs, 0);
}

// hold_panels keeps the first "Update available" prompt open so that a second, blocking menu check
// runs while the first run is still in progress.
TEST(UpdateFlow, LaterEndsTheRunAndMenuChecksDuringARunAreDropped) {
    Flow flow;
    flow.host->check_result = std::optional<UpdateOffer>(offer(false));
    flow.host->answers = {false};
    flow.host->hold_panels = true;
    flow.interactive();
    ASSERT_TRUE(flow.host->wait_for([](FakeHost& h) { return h.panels.size() == 1; }));
    // While the prompt is open a menu check ends at once, without a message.
    runtime::block_on(start_interactive_update_check(flow.context()));
    // The dropped check never reaches the host's check(), so the count stays at 1.
    EXPECT_EQ(flow.host->checks, 1);
    flow.host->hold_panels = false;
    // Releasing the panel returns the scripted false (Later), which ends the run and clears the
    // started flag.
    ASSERT_TRUE(flow.host->wait_for([&](FakeHost&) { return !flow.state->update_check_started; }));
    EXPECT_EQ(flow.host->checks, 1);
    EXPECT_EQ(flow.host->panels[0].title, "Update available");
    EXPECT_EQ(flow.host->panels[0].message, "Ovra 0.6.2 is available. Ovra will restart to finish installing.");
    EXPECT_EQ(flow.host->panels[0].buttons->secondary, "Later");
    EXPECT_FALSE(flow.state->update_required);

    // After the run has ended, a new menu check runs a second check and shows a second prompt.
    flow.interactive();
    ASSERT_TRUE(flow.host->wait_for([](FakeHost& h) { return h.checks == 2 && h.panels.size() == 2; }));
}

TEST(UpdateFlow, InteractiveOutcomesAreToldAfterTheLoadingDialogIsGone) {
    // The default check result is an empty offer, which gives the "No updates available" panel
    // only after the loading dialog has closed.
    Flow nothing;
    nothing.interactive();
    ASSERT_TRUE(nothing.host->wait_for([](FakeHost& h) { return h.panels.size() == 1; }));
    EXPECT_EQ(nothing.host->events, (std::vector<std::string>{"loading Checking for updates", "loading closed",
                                                              "panel No updates available"}));
    EXPECT_EQ(nothing.host->panels[0].message, "Ovra 0.5.11 is up to date.");
    EXPECT_FALSE(nothing.host->panels[0].buttons) << "only the single OK button";
    EXPECT_FALSE(nothing.state->update_check_started);

    Flow failing;
    // A failed check is reported through show_update_failed rather than a panel, and also only
    // after the loading dialog has closed.
    failing.host->check_result = fail("Update check failed: offline");
    failing.interactive();
    ASSERT_TRUE(failing.host->wait_for([](FakeHost& h) { return h.failures.size() == 1; }));
    EXPECT_EQ(failing.host->failures[0], "Update check failed: offline");
    EXPECT_EQ(failing.host->events, (std::vector<std::string>{"loading Checking for updates", "loading closed"}));
    EXPECT_FALSE(failing.state->update_check_started);
}

// Answers true, true mean Update, then Retry; the first install fails and the second succeeds from
// the default queue entry, leading to one restart.
TEST(UpdateFlow, FailedRequiredInstallOffersRetryAndRetryInstallsAgain) {
    Flow flow;
    flow.host->check_result = std::optional<UpdateOffer>(offer(true));
    flow.host->answers = {true, true};
    flow.host->install_results = {std::unexpected(InstallError{InstallFailure::failed, "signature does not match"}),
                                  {}};
    flow.interactive();
    ASSERT_TRUE(flow.host->wait_for([](FakeHost& h) { return h.restarts == 1; }));
    EXPECT_EQ(flow.host->installs, 2);
    ASSERT_EQ(flow.host->panels.size(), 2u);
    const Panel& retry = flow.host->panels[1];
    EXPECT_EQ(retry.title, "Update required");
    EXPECT_EQ(retry.message,
              "Update install failed: signature does not match\n\nOvra 0.6.2 is required to continue. Retry the update "
              "or quit.");
    EXPECT_EQ(retry.buttons->primary, "Retry");
    EXPECT_EQ(retry.buttons->secondary, "Quit");
    // Each install ran under its own loading dialog, gone before the next prompt.
    std::vector<std::string> want{"loading Checking for updates", "loading closed", "panel Update required",
                                  "loading Updating Ovra",        "loading closed", "panel Update required",
                                  "loading Updating Ovra",        "loading closed"};
    // Each install runs under its own "Updating Ovra" dialog, which closes before the next panel
    // opens.
    EXPECT_EQ(flow.host->events, want);
}

// A not_replaceable failure is reported once and never installed again, whether or not the update
// is required.
TEST(UpdateFlow, InstallThatCannotBeReplacedSaysSoOnce) {
    struct Case {
        const char* name;
        bool required;
    } cases[] = {{"optional", false}, {"required", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow flow;
        flow.host->check_result = std::optional<UpdateOffer>(offer(c.required));
        flow.host->answers = {true, true, true};
        flow.host->install_results = {
            std::unexpected(InstallError{InstallFailure::not_replaceable, "the install folder is read-only"})};
        flow.interactive();
        // When the update is required, the second panel has only OK and no Retry, and the app then
        // quits; when it is optional, only the failure text is shown and the app keeps running.
        if (c.required) {
            ASSERT_TRUE(flow.host->wait_for([](FakeHost& h) { return h.quit_status.has_value(); }));
            ASSERT_EQ(flow.host->panels.size(), 2u);
            EXPECT_FALSE(flow.host->panels[1].buttons) << "no Retry that would fail the same way";
            EXPECT_TRUE(flow.host->panels[1].message.starts_with(
                "Update install failed: the install folder is read-only\n\nOvra 0.6.2 is required to continue."));
        } else {
            ASSERT_TRUE(flow.host->wait_for([](FakeHost& h) { return h.failures.size() == 1; }));
            EXPECT_EQ(flow.host->failures[0], "Update install failed: the install folder is read-only");
            EXPECT_FALSE(flow.state->update_check_started);
            EXPECT_FALSE(flow.host->quit_status);
        }
        // In both cases exactly one install ran and nothing was restarted.
        EXPECT_EQ(flow.host->installs, 1);
        EXPECT_EQ(flow.host->restarts, 0);
    }
}

}  // namespace
}  // namespace ovra::updater
