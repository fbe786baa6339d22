/*
 * Runs the skill commands the way the dispatcher does, by looking each one up in command_rows and
 * driving its task to completion. SetUp registers the active account, the skill cache and a tool
 * registry in one state registry, and puts a real bash connector behind the registry, confined to
 * root/work, auto-approved, and behind a gate that approves once. The first test checks which
 * guard error wins when several apply. The second runs a synced script through the shell tool and
 * shows that a script still running keeps its superseded bundle folder until it ends.
 */
#include "skills/commands.hpp"

#include "account/active_account.hpp"
#include "skills/skill_cache.hpp"
#include "support/test_dir.hpp"
#include "tools/connectors/bash/bash_connector.hpp"
#include "tools/registry/invoke.hpp"
#include "tools/registry/tool_registry.hpp"
#include "unit/tools/pipeline_fakes.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <thread>

namespace ovra::skills {
namespace {

using namespace std::chrono_literals;

// Same padded standard base64 helper as in the cache test: the encoded length counts a NUL that
// pop_back removes.
std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// The skill commands as the dispatcher runs them, with the real shell connector behind the
// script executions.
class SkillCommands : public ::testing::Test {
public:
    // The active account and the cache both name acct-a, so commands for acct-a pass the account
    // check.
    void SetUp() override {
        root = test::fresh_test_dir("ovra-skill-commands");
        fs::create_directories(root / "work");
        active->set_active_account_if_changed("acct-a");
        cache = SkillCache::create(root / "skill-runtime", "acct-a");
        states.manage(active);
        states.manage(cache);
        states.manage(registry);
        tools::connectors::bash::BashOptions options;
        // Only /usr/bin and /bin are searched, which is where the scripts' sh, printf and sleep
        // are expected to be found.
        options.search_list = tools::command_path::SearchList{"/usr/bin", "/bin"};
        ASSERT_TRUE(registry->register_connector(tools::connectors::bash::make_bash_connector(
            tools::connectors::bash::make_shell_access({root / "work"}, true), options)));
        // Auto-approval covers the first run; the gate installed below answers the later ones once
        // untrusted output exists.
        ASSERT_TRUE(tools::set_tool_policy_state(*registry, "bash", "run", tools::ToolPolicy::AutoApprove));
        // After a first script, what it printed counts as untrusted: the next one asks, and the
        // user says yes.
        ASSERT_TRUE(registry->install_approval_gate(gate));
    }

    // Looks the command up by name and runs its task with the given web view label; an unknown
    // name ends in a failure result rather than a throw.
    runtime::Task<core::CommandResult> start(std::string name, json::Json args, std::string label) {
        for (const auto& row : command_rows()) {
            if (row.name != name) continue;
            // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
            core::CommandContext call{name, label, label, "ovra://localhost", &states};
            auto answer = row.run_task(std::move(call), std::move(args));
            co_return co_await std::move(answer);
        }
        co_return fail("no command " + name);
    }
    // Blocks until the command ends and flattens the outcome to one string: the dumped JSON on
    // success ("null" for a sync), the error text otherwise.
    std::string run(std::string name, json::Json args, std::string label = "ovra-window") {
        auto r = runtime::block_on(start(std::move(name), std::move(args), std::move(label)));
        return r ? r->dump() : r.error().message;
    }
    // Every bundle holds bin/run.sh with the given script and a notes.txt, so execute_args can
    // always name bin/run.sh.
    json::Json sync_args(std::string revision, std::string script) {
        return {{"userId", "acct-a"},
                {"skillId", "s"},
                {"revision", revision},
                {"files", {{{"path", "bin/run.sh"}, {"data", b64(script)}}, {{"path", "notes.txt"}, {"data", b64("n")}}}}};
    }
    // Skill path is empty, so ${CLAUDE_SKILL_DIR} expands to the bundle root plus "/".
    json::Json execute_args(std::vector<std::string> args, std::string revision = "1") {
        return {{"userId", "acct-a"},
                {"request",
                 {{"skillId", "s"}, {"revision", revision}, {"skillPath", ""}, {"scriptPath", "bin/run.sh"}, {"args", args}}}};
    }

    fs::path root;
    shell::StateRegistry states;
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<SkillCache> cache;
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<tools::testing::RecordingGate> gate =
        std::make_shared<tools::testing::RecordingGate>(tools::ApprovalDecision::ApprovedOnce);
};

// Each case is set up so that an earlier guard must win: the sync from the settings overlay has a
// bad id but is refused for its web view, a retain with a bad id is refused for the id before any
// account check, and a well-formed retain for acct-b is refused for the account.
TEST_F(SkillCommands, GuardsComeBeforeAnythingElse) {
    struct Case {
        const char* name;
        std::string command, label;
        json::Json args;
        std::string want;
    };
    const Case cases[] = {
        {"sync from another web view, bad id", "skill_sync_bundle", "settings-overlay",
         {{"userId", "bad id"}, {"skillId", "s"}, {"revision", "1"}, {"files", json::Json::array()}},
         "Skill cache requires the main webview"},
        {"retain with a bad id", "skill_cache_retain", "ovra-window", {{"userId", "bad id"}, {"skills", json::Json::array()}},
         "account id contains an unexpected character: ' '"},
        {"retain for another account", "skill_cache_retain", "ovra-window",
         {{"userId", "acct-b"}, {"skills", json::Json::array()}},
         "Skill cache account does not match the active account"},
        {"execute before any sync", "skill_execute_script", "ovra-window", execute_args({}),
         "Skill bundle is not synced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.command, c.args, c.label), c.want);
    }
}

TEST_F(SkillCommands, ScriptsRunThroughTheShellToolAndKeepTheirBundle) {
    // The script prints its first two arguments joined by '|', which shows the placeholder
    // expansion in stdout.
    ASSERT_EQ(run("skill_sync_bundle", sync_args("1", "printf '%s|%s' \"$1\" \"$2\"")), "null");
    auto result = json::Json::parse(run("skill_execute_script", execute_args({"${CLAUDE_SKILL_DIR}x", "two"})));
    const std::string bundle_root = fs::canonical(cache->lock().value()->bundles.at("s")->dir).string();
    EXPECT_EQ(result["command"], "[bundled skill script]");
    EXPECT_EQ(result["exit_code"], 0);
    // "${CLAUDE_SKILL_DIR}x" becomes root + "/" + "x", so stdout is the canonical bundle root +
    // "/x|two".
    EXPECT_EQ(result["stdout"], bundle_root + "/x|two");

    // A script that runs while its skill is synced anew keeps its folder until it ends.
    const fs::path go = root / "work" / "go";
    ASSERT_EQ(run("skill_sync_bundle", sync_args("2", ": > \"$1.started\"; while [ ! -e \"$1\" ]; do sleep 0.05; done; echo ended")),
              "null");
    const fs::path second = cache->lock().value()->bundles.at("s")->dir;
    core::CommandResult running_result;
    // The execution runs as its own task so the test can sync a new revision while the script is
    // still running.
    auto running = runtime::spawn([](SkillCommands* self, json::Json args, core::CommandResult* out) -> runtime::Task<void> {
        *out = co_await self->start("skill_execute_script", std::move(args), "ovra-window");
    }(this, execute_args({go.string()}, "2"), &running_result));
    // Until the script says it runs (a watchdog, not a timing: it fails the test after 20 s).
    for (int i = 0; i < 400 && !fs::exists(go.string() + ".started"); ++i) std::this_thread::sleep_for(50ms);
    // On a start failure "go" is written first so the script, if it runs late, can end and the
    // join cannot hang.
    if (!fs::exists(go.string() + ".started")) {
        std::ofstream(go) << "go";
        runtime::block_on(running.join());
        FAIL() << "the script did not start: " << (running_result ? running_result->dump() : running_result.error().message);
    }
    // Syncing revision 3 supersedes revision 2 while its script runs; its folder must survive, and
    // new requests for revision 2 are refused.
    ASSERT_EQ(run("skill_sync_bundle", sync_args("3", "echo three")), "null");
    EXPECT_TRUE(fs::exists(second / "bin" / "run.sh"));
    EXPECT_EQ(run("skill_execute_script", execute_args({}, "2")), "Skill revision changed; retry execution");
    // Releasing the script lets it print "ended" and exit; only after its task ends is the
    // revision 2 folder removed.
    std::ofstream(go) << "go";
    runtime::block_on(running.join());
    ASSERT_TRUE(running_result) << running_result.error().message;
    EXPECT_EQ((*running_result)["stdout"], "ended\n");
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace ovra::skills
