/*
 * Drives rebuild_connectors against a fresh ToolRegistry and AppToolHost in each test, with the
 * account ids, per-account state files and connector sources supplied by the fixture. Most
 * rebuilds run to completion through block_on, but one test spawns a rebuild so that it overlaps
 * another. The tests check which connectors end up registered, which disabled set is loaded, which
 * account the host serves, which events were emitted and what each account's file holds. The last
 * test of the first group calls spawn_connectors_changed directly to show how requests within the
 * quiet period merge into one event.
 */
#include "tools/rebuild/rebuild.hpp"

#include "common/files.hpp"
#include "core/paths.hpp"
#include "pipeline_fakes.hpp"
#include "tools/approvals/approval_gate.hpp"
#include "tools/registry/connector_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace ovra::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccounts;
using testing::FakeConnector;
using testing::FakeSession;
using testing::RecordingSink;

// A state whose only content is one disabled id makes each account's file recognisable after it is
// loaded.
ConnectorState disabled(std::string id) {
    ConnectorState state;
    state.disabled_connectors.insert(std::move(id));
    return state;
}

class RebuildTest : public ::testing::Test {
protected:
    // The root is named after the process id and the test name and is wiped first, so files left
    // by an earlier run cannot leak in. OVRA_E2E_TESTING is cleared here and in TearDown because
    // EchoOnlyInEndToEndMode sets it and the environment is shared by the whole process.
    void SetUp() override {
        root = std::filesystem::path(::testing::TempDir()) /
               ("ovra-rebuild-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        core::testing::set_app_dirs_root(root);
        unsetenv("OVRA_E2E_TESTING");

        context->registry = std::make_shared<ToolRegistry>();
        context->events = events;
        context->accounts = accounts;
        // The host shares the fixture's sink and account port, so the events and account changes
        // it sees are the ones the test records and sets.
        context->host = std::make_shared<AppToolHost>(events, accounts, 5s);
        // A 50 ms quiet period keeps the tests short; rebuilds that follow each other within it
        // yield a single connectors:changed event.
        context->connectors_changed_delay = 50ms;
        context->sources.secure_storage_available = [] { return std::optional<bool>(true); };
        // Each local build first hands the account to on_build, which lets a test switch the
        // active account in the middle of a rebuild; the build then yields filesystem and bash.
        context->sources.local_connectors = [this](const std::string& account) {
            if (on_build) on_build(account);
            return std::vector<std::shared_ptr<Connector>>{std::make_shared<FakeConnector>("filesystem"),
                                                           std::make_shared<FakeConnector>("bash")};
        };
        // The same host serves as both registry host and approval gate; if the registry refuses
        // either install, SetUp stops the test.
        ASSERT_TRUE(context->registry->install_registry_host(context->host));
        ASSERT_TRUE(context->registry->install_approval_gate(context->host));
    }
    void TearDown() override { unsetenv("OVRA_E2E_TESTING"); }

    void rebuild(std::optional<std::string> account) { runtime::block_on(rebuild_connectors(context, account)); }
    std::set<std::string> disabled_now() { return context->registry->connector_state_snapshot()->disabled_connectors; }
    // Both the path and the read result are dereferenced, so this assumes they hold a value; an
    // empty optional then means no file exists.
    std::optional<std::string> file_of(const std::string& account) {
        return *files::read_if_exists(*connector_state_path(account));
    }
    // Sorted, so comparisons do not depend on the order of registration.
    std::vector<std::string> registered() {
        std::vector<std::string> ids;
        auto entries = context->registry->list_connectors();
        for (auto& entry : *entries) ids.push_back(entry->connector->id());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::filesystem::path root;
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
    std::shared_ptr<RebuildContext> context = std::make_shared<RebuildContext>();
    std::function<void(const std::string&)> on_build;
};

TEST_F(RebuildTest, QuickAccountSwitchNeverMixesAccounts) {
    ASSERT_TRUE(write_connector_state("acct-a", disabled("only-a")));
    ASSERT_TRUE(write_connector_state("acct-b", disabled("only-b")));
    // A snapshot of B's file, compared at the end to show that nothing wrote to it.
    const auto b_file = file_of("acct-b");

    accounts->set_active("acct-a");
    rebuild("acct-a");
    EXPECT_EQ(disabled_now(), std::set<std::string>{"only-a"});

    // The page switches to B; before B's rebuild runs, a change of A's state must not be
    // written into B's file.
    accounts->set_active("acct-b");
    // This change happens while B is active but A's state is still loaded; the final comparison
    // with b_file covers it.
    ASSERT_TRUE(context->registry->forget_connector_success("x"));

    // B's rebuild is under way when the page switches back to A: it sees the change after its
    // wait and registers nothing; A's rebuild then sets A up again.
    on_build = [this](const std::string& account) {
        if (account == "acct-b") accounts->set_active("acct-a");
    };
    rebuild("acct-b");
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(context->host->served_account(), std::nullopt);
    EXPECT_TRUE(disabled_now().empty());
    on_build = nullptr;

    // Overlapping rebuilds for a stale and the current account: only the current one counts.
    auto stale = runtime::spawn(rebuild_connectors(context, "acct-b"));
    rebuild("acct-a");
    // Joined before the checks, so the stale rebuild cannot alter the registry afterwards.
    runtime::block_on(stale.join());
    EXPECT_EQ(registered(), (std::vector<std::string>{"bash", "filesystem"}));
    EXPECT_EQ(disabled_now(), std::set<std::string>{"only-a"});
    EXPECT_EQ(context->host->served_account(), "acct-a");

    // A's next change lands in A's file; B's file never moved.
    ASSERT_TRUE(context->registry->forget_connector_success("y"));
    ASSERT_TRUE(context->registry->set_connector_enabled_state("a-later", false));
    auto snapshot = *context->registry->connector_state_snapshot();
    // The state is persisted directly and the file write lands asynchronously, hence the poll of
    // up to 500 × 10 ms, which is 5 s.
    context->host->persist_state(snapshot);
    for (int i = 0; i < 500 && !file_of("acct-a")->contains("a-later"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(file_of("acct-a")->contains("a-later"));
    EXPECT_EQ(file_of("acct-b"), b_file);
}

TEST_F(RebuildTest, SigningOutWithdrawsEverything) {
    FakeSession session;
    auto live = std::make_shared<FakeConnector>("mcp-live");
    live->session_impl = &session;
    accounts->set_active("acct-a");
    rebuild("acct-a");
    // Registered by hand after the rebuild, so this connector does not come from the fixture's
    // sources.
    ASSERT_TRUE(context->registry->register_connector(live));
    EXPECT_TRUE(context->registry->result_store()->is_active());

    // A call of the old account waits for approval while the account goes away.
    std::optional<ApprovalDecision> decision;
    // The coroutine takes the host and the output pointer as parameters instead of captures,
    // because the temporary lambda and its captures are gone while the task still runs.
    auto waiting = runtime::spawn(
        [](std::shared_ptr<AppToolHost> host, std::optional<ApprovalDecision>* out) -> runtime::Task<void> {
            *out = co_await host->request_approval(std::string("bash"), std::string("run"), json::Json::object(),
                                                   std::nullopt, std::nullopt);
        }(context->host, &decision));
    // Waits until the request is actually pending, so the sign-out meets an unanswered approval.
    events->wait_for("tool:approval_request");

    accounts->set_active(std::nullopt);
    // The signed-out rebuild must settle the pending request, so the join below returns with a
    // decision.
    rebuild(std::nullopt);
    runtime::block_on(waiting.join());
    EXPECT_EQ(decision, ApprovalDecision::Denied);
    EXPECT_EQ(events->wait_for("tool:approval_resolved")["approved"], false);
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(session.closed.load(), 1);
    EXPECT_FALSE(context->registry->result_store()->is_active());
    EXPECT_EQ(approvals::pending_approval_count(), 0u);
    // The two rebuilds came within the quiet period: one announcement.
    events->wait_for("connectors:changed");
}

TEST_F(RebuildTest, EchoOnlyInEndToEndMode) {
    accounts->set_active("acct-a");
    rebuild("acct-a");
    EXPECT_EQ(registered(), (std::vector<std::string>{"bash", "filesystem"}));

    // The third argument overwrites any value already set. The second rebuild for the same account
    // adds "echo", so the variable is read at rebuild time.
    setenv("OVRA_E2E_TESTING", "1", 1);
    rebuild("acct-a");
    EXPECT_EQ(registered(), (std::vector<std::string>{"bash", "echo", "filesystem"}));
}

TEST(ConnectorsChanged, ABurstGivesOneEvent) {
    auto sink = std::make_shared<RecordingSink>();
    std::vector<runtime::TaskHandle> handles;
    // Three requests inside one 200 ms quiet period; all are joined before counting.
    for (int i = 0; i < 3; ++i) handles.push_back(rebuild::spawn_connectors_changed(sink, 200ms));
    for (auto& h : handles) runtime::block_on(h.join());
    auto got = sink->payloads("connectors:changed");
    ASSERT_EQ(got.size(), 1u);
    // The event carries a null payload.
    EXPECT_TRUE(got[0].is_null());

    // A request after the quiet period gives its own event.
    runtime::block_on(rebuild::spawn_connectors_changed(sink, 1ms).join());
    EXPECT_EQ(sink->payloads("connectors:changed").size(), 2u);
}

}  // namespace
}  // namespace ovra::tools

namespace ovra::tools {
namespace {

// Wraps one connector in an already-finished task, the shape the mcp_connectors source returns.
runtime::Task<std::vector<std::shared_ptr<Connector>>> just(std::shared_ptr<Connector> connector) {
    co_return std::vector<std::shared_ptr<Connector>>{std::move(connector)};
}

// The account's MCP connectors come from their module, are registered with the others and warmed
// up (which opens their sessions); signing out closes those sessions.
TEST_F(RebuildTest, McpConnectorsAreRegisteredWarmedUpAndClosedOnSignOut) {
    auto session = std::make_shared<FakeSession>();
    auto mcp = std::make_shared<FakeConnector>("mcp-files");
    mcp->session_impl = session.get();
    std::vector<std::string> asked_for;
    // Records every account the source is asked for, so the test can show it is asked once and for
    // the right account.
    context->sources.mcp_connectors = [&asked_for, mcp](std::string account) {
        asked_for.push_back(account);
        return just(mcp);
    };
    accounts->set_active("acct");
    rebuild("acct");
    EXPECT_EQ(asked_for, std::vector<std::string>{"acct"});
    EXPECT_EQ(registered(), (std::vector<std::string>{"bash", "filesystem", "mcp-files"}));
    // Warming up opens the session and may finish after rebuild returns, so the test waits for the
    // event before checking the counter.
    events->wait_for("connector:changed");
    EXPECT_EQ(session->opened, 1);

    accounts->set_active(std::nullopt);
    rebuild(std::nullopt);
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(session->closed, 1);
}

}  // namespace
}  // namespace ovra::tools
