/*
 * Tests the tool commands as the dispatcher runs them, looked up by name in command_rows with the
 * calling web view's label. The fixture puts the tool registry, active account, recording event
 * sink, fake folder picker, a fake scheduler and a RebuildContext into one StateRegistry. That
 * context's hooks rebuild connectors when an account is reported. run() either calls a row inline
 * or blocks on its task. start() spawns the task instead, so a test can answer an approval request
 * while the command is still waiting. The tests cover tool invocation and approval, scheduled-run
 * checks, saved and announced permission changes, the folder picker, and log truncation.
 */
#include "tools/commands/commands.hpp"

#include "account/active_account.hpp"
#include "core/paths.hpp"
#include "pipeline_fakes.hpp"
#include "support/fake_scheduler.hpp"
#include "tools/commands/folder_picker.hpp"
#include "tools/rebuild/rebuild.hpp"
#include "tools/registry/connector_state.hpp"
#include "tools/registry/invoke.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace ovra::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnector;
using testing::RecordingSink;

// Records each dialog title it is asked with and returns `answer`. That is empty by default, so
// the command reports null until a test sets a path.
class FakePicker : public commands::FolderPicker {
public:
    runtime::Task<Result<std::optional<std::string>>> pick_folder(std::string title) override {
        titles.push_back(title);
        co_return answer;
    }
    std::optional<std::string> answer;
    std::vector<std::string> titles;
};

// The tool commands as the dispatcher runs them: by name, with the caller's web view label.
class ToolCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is named after the process id and the test name, so parallel or repeated runs
        // never read each other's saved connector state.
        auto root = std::filesystem::path(::testing::TempDir()) /
                    ("ovra-commands-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removed first so saved state from an earlier run of the same test cannot be loaded.
        std::filesystem::remove_all(root);
        core::testing::set_app_dirs_root(root);
        // Only the echo test opts into end-to-end mode. Clearing the variable here and in TearDown
        // keeps that setting from leaking into the other tests.
        unsetenv("OVRA_E2E_TESTING");

        states.manage(registry);
        states.manage(active);
        states.manage<shell::EventSink>(sink);
        states.manage<commands::FolderPicker>(picker);
        // The fake scheduler's connection id "conn-1" is the one
        // register_schedule_execution_context reports back.
        states.manage(test::start_fake_scheduler("conn-1"));
        context->registry = registry;
        context->events = sink;
        context->accounts = account_port_for(&states);
        context->host = std::make_shared<AppToolHost>(sink, context->accounts, 5s);
        // Wide enough that a burst of three commands stays inside one window on a loaded machine.
        context->connectors_changed_delay = 1s;
        context->sources.secure_storage_available = [] { return std::optional<bool>(false); };
        states.manage(context);
        // The rebuild hook is what sets up an account's connectors once that account is reported
        // active.
        states.manage(std::make_shared<account::AccountHooks>(account::AccountHooks{{}, {}, rebuild_hook(context)}));
        // Installing the host as both registry host and approval gate routes "ask" requests to the
        // sink as approval events.
        ASSERT_TRUE(registry->install_registry_host(context->host));
        ASSERT_TRUE(registry->install_approval_gate(context->host));
    }
    void TearDown() override { unsetenv("OVRA_E2E_TESTING"); }

    // Searches the command rows by name. An inline row returns its result directly, and any other
    // row is run to completion with block_on. An unknown name fails the test and returns an error
    // result.
    core::CommandResult run(std::string_view name, json::Json args, std::string label = "ovra-window") {
        for (const auto& row : command_rows()) {
            if (row.name != name) continue;
            // The label fills both label fields of the call context, so passing "settings-overlay"
            // makes the command see a call from another web view.
            core::CommandContext call{std::string(name), label, label, "ovra://localhost", &states};
            if (row.run_inline) return row.run_inline(call, args);
            return runtime::block_on(row.run_task(call, std::move(args)));
        }
        ADD_FAILURE() << "no command " << name;
        return fail("no command");
    }
    // Used when the command will wait on the test. The result is written through `out`, which must
    // stay alive until the returned handle has been joined.
    runtime::TaskHandle start(std::string_view name, json::Json args, core::CommandResult* out) {
        return runtime::spawn(run_into(this, std::string(name), std::move(args), out));
    }
    static runtime::Task<void> run_into(ToolCommands* self, std::string name, json::Json args,
                                        core::CommandResult* out) {
        for (const auto& row : command_rows()) {
            if (row.name != name) continue;
            core::CommandContext call{name, "ovra-window", "ovra-window", "ovra://localhost", &self->states};
            *out = co_await row.run_task(call, std::move(args));
        }
    }
    // Turns success and failure into one string: the JSON dump of a value, or the error message.
    static std::string text(const core::CommandResult& r) { return r ? r->dump() : r.error().message; }

    shell::StateRegistry states;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    std::shared_ptr<RebuildContext> context = std::make_shared<RebuildContext>();
};

// What the end-to-end run does from a page, in process: echo "auto" answers at once, "ask"
// after the page approves the request it was shown.
TEST_F(ToolCommands, EchoToolsThroughTheCommands) {
    // End-to-end mode and the e2e account must be active before the rebuild, so that the echo
    // connector with its "auto" and "ask" tools gets registered.
    setenv("OVRA_E2E_TESTING", "1", 1);
    account::activate_e2e_account(states);
    runtime::block_on(rebuild_connectors(context, "e2e-test-account"));

    json::Json input{{"message", "hi"}};
    EXPECT_EQ(text(run("invoke_tool", {{"connectorId", "echo"}, {"toolName", "auto"}, {"input", input}})),
              R"({"echo":{"message":"hi"}})");
    // "auto" answers without sending any approval request.
    EXPECT_TRUE(sink->payloads("tool:approval_request").empty());

    core::CommandResult answer;
    auto task =
        start("invoke_tool",
              {{"connectorId", "echo"}, {"toolName", "ask"}, {"input", input}, {"conversationId", "conv-9"}}, &answer);
    // Blocks until the spawned "ask" call has sent its request. The request carries the connector,
    // the tool, the conversation id and the request id needed to approve it.
    auto request = sink->wait_for("tool:approval_request");
    EXPECT_EQ(request["connector_id"], "echo");
    EXPECT_EQ(request["tool_name"], "ask");
    EXPECT_EQ(request["conversation_id"], "conv-9");
    EXPECT_EQ(text(run("respond_tool_approval", {{"requestId", request["request_id"]}, {"approved", true}})), "null");
    runtime::block_on(task.join());
    // The spawned call only returns its echo after the approval. A tool policy still unset
    // afterwards shows the approval did not become permanent.
    EXPECT_EQ(text(answer), R"({"echo":{"message":"hi"}})");
    // Approved once: the next call asks again.
    EXPECT_EQ(*tool_policy_for(*registry, "echo", "ask"), std::nullopt);

    // Leaving out `input` fails argument parsing, with the key named in the message.
    EXPECT_EQ(text(run("invoke_tool", {{"connectorId", "echo"}, {"toolName", "auto"}})),
              "invalid args `input` for command `invoke_tool`: command invoke_tool missing required key input");
}

TEST_F(ToolCommands, ScheduledRunsAreCheckedWithTheScheduler) {
    // autoApprove and userId travel with the registration; userId is the account that becomes
    // active once the call is accepted.
    json::Json registration{{"runId", "run-1"}, {"connectorIds", {"c"}}, {"autoApprove", true}, {"userId", "acct-a"}};

    // From another web view: refused before the account is reported.
    EXPECT_EQ(text(run("register_schedule_execution_context", registration, "settings-overlay")),
              "schedule execution requires the main webview");
    // The refusal comes before the account is reported, so no account becomes active.
    EXPECT_EQ(active->active_account_id(), std::nullopt);

    // From the main view the call succeeds, reports the fake scheduler's connection id with the
    // run id, and makes acct-a active.
    auto context_json = run("register_schedule_execution_context", registration);
    EXPECT_EQ(text(context_json), R"({"connectionId":"conn-1","runId":"run-1"})");
    EXPECT_EQ(active->active_account_id(), "acct-a");
    // Registered after the account report, whose rebuild set up acct-a's connectors.
    ASSERT_TRUE(registry->register_connector(std::make_shared<FakeConnector>("c")));
    // A run id can be registered only once.
    EXPECT_EQ(text(run("register_schedule_execution_context", registration)),
              "schedule execution permissions already registered");

    struct Case {
        const char* name;
        std::string label;
        json::Json args;
        std::string want;
    };
    // The returned context is passed back as `scheduleContext` by the cases below.
    json::Json schedule = *context_json;
    // Only connector "c" is attached to run-1. The expired saved result fails on its input before
    // the stale connection id is checked. A context without runId fails while the arguments are
    // parsed.
    const Case cases[] = {
        {"attached connector",
         "ovra-window",
         {{"connectorId", "c"}, {"toolName", "t"}, {"input", nullptr}, {"scheduleContext", schedule}},
         R"({"ok":"t"})"},
        {"other web view",
         "settings-overlay",
         {{"connectorId", "c"}, {"toolName", "t"}, {"input", nullptr}, {"scheduleContext", schedule}},
         "schedule execution requires the main webview"},
        {"connector not attached",
         "ovra-window",
         {{"connectorId", "d"}, {"toolName", "t"}, {"input", nullptr}, {"scheduleContext", schedule}},
         "connector is not attached to this scheduled task"},
        // An unknown saved result fails before the scheduler is asked (which would refuse the
        // stale connection instead).
        {"unknown saved result",
         "ovra-window",
         {{"connectorId", "tool_results"},
          {"toolName", "read"},
          {"input", {{"result_id", "gone"}}},
          {"scheduleContext", {{"connectionId", "stale"}, {"runId", "run-1"}}}},
         "invalid input: Saved tool result expired or is unavailable. Use a narrower read-only source query; do not "
         "repeat a write operation."},
        {"context without runId",
         "ovra-window",
         {{"connectorId", "c"}, {"toolName", "t"}, {"input", nullptr}, {"scheduleContext", {{"connectionId", "x"}}}},
         "invalid args `scheduleContext` for command `invoke_tool`: missing field `runId`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(run("invoke_tool", c.args, c.label)), c.want);
    }
}

TEST_F(ToolCommands, PermissionChangesAreSavedAndAnnouncedOnce) {
    // No userId and no active account means there is no account whose state could be changed.
    EXPECT_EQ(text(run("set_connector_enabled", {{"connectorId", "bash"}, {"enabled", false}})),
              "no account is signed in");

    // always_allow_tool from the main window is refused even with a userId, and the account is not
    // reported either.
    EXPECT_EQ(text(run("always_allow_tool", {{"connectorId", "bash"}, {"toolName", "run"}, {"userId", "acct-a"}})),
              "tools can only be always allowed from Settings");
    EXPECT_EQ(active->active_account_id(), std::nullopt);

    // Three changes in a burst: saved each time, announced once.
    EXPECT_EQ(text(run("set_connector_enabled", {{"connectorId", "bash"}, {"enabled", false}, {"userId", "acct-a"}})),
              "null");
    EXPECT_EQ(text(run("set_tool_policy",
                       {{"connectorId", "filesystem"}, {"toolName", "fs_write"}, {"policy", {{"disable", nullptr}}}})),
              "null");
    // The same command that was refused from the main window is accepted from the settings
    // overlay.
    EXPECT_EQ(text(run("always_allow_tool", {{"connectorId", "bash"}, {"toolName", "run"}}, "settings-overlay")),
              "null");
    // All three changes fall inside the one-second connectors_changed_delay window, so they
    // produce exactly one announcement.
    sink->wait_for("connectors:changed");
    EXPECT_EQ(sink->payloads("connectors:changed").size(), 1u);

    // Reading the saved file shows that each change was written, even though only one announcement
    // went out.
    auto saved = load_connector_state("acct-a");
    ASSERT_EQ(saved.outcome, LoadedConnectorState::Outcome::Loaded);
    EXPECT_EQ(saved.state.disabled_connectors, std::set<std::string>{"bash"});
    EXPECT_EQ(saved.state.tool_policies["filesystem"]["fs_write"], ToolPolicy::Disable);
    EXPECT_EQ(saved.state.always_allowed["bash"]["run"], "");

    // Setting a policy clears the always-allowed mark.
    EXPECT_EQ(text(run("set_tool_policy", {{"connectorId", "bash"}, {"toolName", "run"}, {"policy", "ask"}})), "null");
    EXPECT_TRUE(load_connector_state("acct-a").state.always_allowed.empty());
    // Policies must be one of the three listed names; anything else fails parsing, and the message
    // lists the accepted names.
    EXPECT_EQ(text(run("set_tool_policy", {{"connectorId", "bash"}, {"toolName", "run"}, {"policy", "never"}})),
              "invalid args `policy` for command `set_tool_policy`: unknown variant `never`, expected one of "
              "`auto_approve`, `ask`, `disable`");
}

TEST_F(ToolCommands, FolderPickerAnswersThePathOrNull) {
    // The picker's empty answer comes back as JSON null, and a chosen path comes back as a JSON
    // string. Each call opens the dialog with the title "Select folder".
    EXPECT_EQ(text(run("pick_directory", json::Json::object())), "null");
    picker->answer = "/home/user/Projects";
    EXPECT_EQ(text(run("pick_directory", json::Json::object())), R"("/home/user/Projects")");
    EXPECT_EQ(picker->titles, (std::vector<std::string>{"Select folder", "Select folder"}));
}

TEST(ToolResultLog, LongOutputIsCutForTheLog) {
    // A 10000-byte output keeps its first 4000 bytes, followed by an ellipsis and the total size.
    // Output under the limit, such as "short", is returned unchanged.
    std::string out(10000, 'x');
    std::string preview = commands::log_preview(out);
    EXPECT_EQ(preview, std::string(4000, 'x') + "\u2026 [truncated, 10000 bytes total]");
    EXPECT_EQ(commands::log_preview("short"), "short");
    // Cut back to a whole character.
    std::string wide = std::string(3999, 'x') + "\u00e9" + "tail";
    EXPECT_EQ(commands::log_preview(wide + std::string(10, 'y')).substr(0, 3999), std::string(3999, 'x'));
    EXPECT_TRUE(commands::log_preview(wide + std::string(10, 'y')).starts_with(std::string(3999, 'x') + "\u2026"));
}

}  // namespace
}  // namespace ovra::tools
