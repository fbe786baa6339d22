/*
 * Tests connecting a registered connector: only one connect or configuration operation may run per
 * connector at a time, an attempt can be cancelled by its id, and failures are recorded with their
 * messages. A Gate lets the fake credentials step or session open stop at a known point. The test
 * waits until that point is reached, acts while the connect is paused, then opens the gate. The
 * fixture registers "kavrin_mail" with gated credentials and a recording host. start_connect
 * spawns the connect and finish joins it with a five-second limit.
 */
#include "tools/registry/connect.hpp"

#include "pipeline_fakes.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ovra::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnector;
using testing::FakeSession;
using testing::RecordingHost;

// A point a fake connect step stops at until the test opens it; also tells when it was reached.
class Gate {
public:
    // Counts the arrival and wakes anyone in wait_reached, then stays until open() is called. The
    // generation is read before `m_open` is checked, so an open() that lands between the check and
    // the wait still moves the generation past `seen`, and that wake-up is not lost.
    runtime::Task<void> pass() {
        m_reached.fetch_add(1);
        m_changed.notify_all();
        for (;;) {
            auto seen = m_changed.generation();
            if (m_open.load()) co_return;
            co_await m_changed.wait_past(seen);
        }
    }
    // The flag is set before notifying, so a waiter woken by this call always sees the gate open.
    void open() {
        m_open.store(true);
        m_changed.notify_all();
    }
    // Fails the test if fewer than `n` arrivals happen within five seconds, instead of hanging.
    void wait_reached(int n = 1) {
        auto reached = runtime::block_on(runtime::with_timeout(5s, wait_task(this, n)));
        ASSERT_TRUE(reached) << "the connect step never got this far";
    }

private:
    // Uses the same generation-then-check pattern as pass(), this time waiting on the arrival
    // count.
    static runtime::Task<void> wait_task(Gate* self, int n) {
        for (;;) {
            auto seen = self->m_changed.generation();
            if (self->m_reached.load() >= n) co_return;
            co_await self->m_changed.wait_past(seen);
        }
    }
    std::atomic<bool> m_open{false};
    std::atomic<int> m_reached{0};
    runtime::Notify m_changed;
};

class GatedCredentials : public ConnectorCredentials {
public:
    // Counts the call and pauses at the gate. It then returns the failure if one is set, otherwise
    // `stores`, which tells whether credentials were stored.
    runtime::Task<std::expected<bool, AuthFailure>> connect(std::optional<json::Json>, bool) override {
        ++connects;
        co_await gate.pass();
        if (failure) co_return std::unexpected(*failure);
        co_return stores;
    }
    runtime::Task<Result<void>> forget() override {
        ++forgets;
        co_return Result<void>{};
    }
    Gate gate;
    bool stores = false;
    std::optional<AuthFailure> failure;
    std::atomic<int> connects{0};
    std::atomic<int> forgets{0};
};

class GatedSession : public FakeSession {
public:
    // Pauses before the fake session really opens, so a cancel here leaves `opened` at zero.
    runtime::Task<std::expected<void, ToolError>> open() override {
        co_await gate.pass();
        co_return co_await FakeSession::open();
    }
    Gate gate;
};

class ConnectTest : public ::testing::Test {
protected:
    ConnectTest() {
        (void)registry->install_registry_host(host);
        connector->credentials_impl = &credentials;
        (void)registry->register_connector(connector);
    }

    // The attempt id is what cancel_connector_attempt targets. `out` must stay alive until
    // finish() has joined the task.
    runtime::TaskHandle start_connect(std::optional<std::string> attempt, ConnectionOutcome* out) {
        return runtime::spawn(connect_into(registry, "kavrin_mail", attempt, out));
    }
    static runtime::Task<void> connect_into(std::shared_ptr<ToolRegistry> registry, std::string id,
                                            std::optional<std::string> attempt, ConnectionOutcome* out) {
        *out = co_await connect_registered_connector(registry, id, std::nullopt, attempt, false);
    }
    // Five seconds is the limit; a connect that is still running then fails the test.
    static void finish(const runtime::TaskHandle& task) {
        auto done = runtime::block_on(runtime::with_timeout(5s, task.join()));
        ASSERT_TRUE(done) << "the connect never ended";
    }
    std::optional<ConnectorActivity> activity() { return *registry->connector_activity("kavrin_mail"); }
    // "ok" for success, otherwise the error as shown to the user.
    static std::string message(const ConnectionOutcome& outcome) {
        return outcome ? std::string("ok") : write_connection_error(outcome.error());
    }

    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    GatedCredentials credentials;
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>("kavrin_mail");
};

TEST_F(ConnectTest, OneOperationPerConnectorAtATime) {
    ConnectionOutcome first;
    auto task = start_connect(std::nullopt, &first);
    // Waiting here guarantees the first connect holds the connector's permit before the second one
    // is tried.
    credentials.gate.wait_reached();

    // Connect and the permit-taking commands are refused at once, not queued.
    auto second = runtime::block_on(connect_registered_connector(registry, "kavrin_mail", std::nullopt, std::nullopt, false));
    EXPECT_EQ(message(second), "A connection or configuration change is already in progress for this connector");
    // begin_connector_operation works per connector: no permit for the busy one, while "luminance"
    // is unaffected.
    EXPECT_FALSE(begin_connector_operation(*registry, "kavrin_mail").has_value());
    // Other connectors are not held up.
    EXPECT_TRUE(begin_connector_operation(*registry, "luminance").has_value());

    credentials.gate.open();
    finish(task);
    EXPECT_EQ(message(first), "ok");
    EXPECT_EQ(activity(), ConnectorActivity::succeeded());
    // The successful connect writes state once and calls the credentials once.
    EXPECT_EQ(host->persisted().size(), 1u);
    EXPECT_EQ(credentials.connects.load(), 1);

    // The permit is back; a second success does not write the state again.
    auto again = runtime::block_on(connect_registered_connector(registry, "kavrin_mail", std::nullopt, std::nullopt, false));
    EXPECT_EQ(message(again), "ok");
    EXPECT_EQ(host->persisted().size(), 1u);
}

TEST_F(ConnectTest, CancelEndsAWaitingAttemptAndDropsWhatItStored) {
    struct Case {
        const char* name;
        bool with_session;  // credentials stored, then the session open waits
    };
    // The "waiting for credentials" case must come first. The second case opens the credentials
    // gate, and a gate is never closed again.
    for (const Case& c : {Case{"waiting for credentials", false}, Case{"waiting for the session", true}}) {
        SCOPED_TRACE(c.name);
        GatedSession session;
        credentials.forgets = 0;
        // With `stores` true the credentials step reports something stored. Cancelling later must
        // then call forget once; in the first case there is nothing to forget.
        credentials.stores = c.with_session;
        if (c.with_session) {
            credentials.gate.open();
            connector->session_impl = &session;
        }
        ConnectionOutcome outcome;
        // Each case uses its own attempt id, so the cancel addresses only this attempt.
        auto task = start_connect(std::string("attempt-") + c.name, &outcome);
        (c.with_session ? session.gate : credentials.gate).wait_reached();
        ASSERT_TRUE(cancel_connector_attempt(*registry, "kavrin_mail", std::string("attempt-") + c.name));
        finish(task);
        EXPECT_EQ(message(outcome), "authentication cancelled");
        // A cancelled attempt sets the connector's activity back to untried rather than recording
        // a failure.
        EXPECT_EQ(activity(), ConnectorActivity::untried());
        EXPECT_EQ(credentials.forgets.load(), c.with_session ? 1 : 0);
        EXPECT_EQ(session.opened.load(), 0);
        // `session` lives only inside the loop body, so the connector must not keep its address
        // after this case.
        connector->session_impl = nullptr;
    }
}

TEST_F(ConnectTest, AnAttemptCancelledAheadOfTimeEndsAtOnceAndOnlyOnce) {
    // A cancel may be registered before any attempt with that id exists.
    ASSERT_TRUE(cancel_connector_attempt(*registry, "kavrin_mail", "early"));
    // The connect ends before the credentials step is ever called.
    auto cancelled = runtime::block_on(connect_registered_connector(registry, "kavrin_mail", std::nullopt, "early", false));
    EXPECT_EQ(message(cancelled), "authentication cancelled");
    EXPECT_EQ(credentials.connects.load(), 0);

    // The id was consumed by that attempt: the next one with it runs.
    credentials.gate.open();
    auto next = runtime::block_on(connect_registered_connector(registry, "kavrin_mail", std::nullopt, "early", false));
    EXPECT_EQ(message(next), "ok");

    // Cancelling for a connector nobody registered is accepted all the same.
    EXPECT_TRUE(cancel_connector_attempt(*registry, "mcp-nowhere", "x"));
}

// A cancel from another thread at any moment of the attempt, even before the race starts
// waiting, must end it: no wake-up may be lost.
TEST_F(ConnectTest, CancelFromAnotherThreadIsNeverLost) {
    // Each round makes the canceller yield `i % 7` times before cancelling, so across 100 rounds
    // the cancel lands at different points of the attempt.
    for (int i = 0; i < 100; ++i) {
        std::string attempt = "race-" + std::to_string(i);
        ConnectionOutcome outcome;
        auto task = start_connect(attempt, &outcome);
        // The cancel comes from a separate OS thread, not from the runtime's tasks.
        std::thread canceller([&, i] {
            for (int spin = 0; spin < i % 7; ++spin) std::this_thread::yield();
            (void)cancel_connector_attempt(*registry, "kavrin_mail", attempt);
        });
        // The thread is joined before the task, so the cancel has certainly been sent by the time
        // finish() waits.
        canceller.join();
        finish(task);
        ASSERT_EQ(message(outcome), "authentication cancelled") << attempt;
    }
}

TEST_F(ConnectTest, FailuresAreRecordedWithTheirMessage) {
    struct Case {
        const char* name;
        std::shared_ptr<FakeConnector> connector;
        std::string want;
        std::optional<ConnectorActivity> activity;
    };
    auto bare = std::make_shared<FakeConnector>("echo");
    auto failing_session = std::make_shared<FakeConnector>("mcp-srv");
    FakeSession session;
    session.open_error = ToolError::unreachable("mcp-srv");
    failing_session->session_impl = &session;
    (void)registry->register_connector(bare);
    (void)registry->register_connector(failing_session);

    // A connector with neither credentials nor a session and an unknown id leave no activity
    // recorded. A failing session open records its message as a failed activity.
    const Case cases[] = {
        {"nothing to connect", bare, "echo has no credentials to obtain and no session to open", std::nullopt},
        {"unknown", nullptr, "unknown connector: ghost", std::nullopt},
        {"session fails", failing_session, "could not reach mcp-srv", ConnectorActivity::failed("could not reach mcp-srv")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "unknown" case has no connector object, so it uses an id that was never registered.
        std::string id = c.connector ? c.connector->id() : "ghost";
        auto outcome = runtime::block_on(connect_registered_connector(registry, id, std::nullopt, std::nullopt, false));
        EXPECT_EQ(message(outcome), c.want);
        EXPECT_EQ(*registry->connector_activity(id), c.activity);
    }
}

}  // namespace
}  // namespace ovra::tools
