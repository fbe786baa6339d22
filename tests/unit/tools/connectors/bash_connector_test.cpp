/*
 * Runs the shell connector end to end: commands go through the launcher of a verified helper copy,
 * and the reply is a JSON object with the command, exit code, both output streams with truncation
 * flags, the timeout flag and the working directory. SetUpTestSuite records the app executable and
 * the helper bundle's source and copy locations once for the whole suite. Each test then gets a
 * fresh canonical directory holding root/sub, root/file.txt and an empty bin directory used to
 * make interpreter lookup fail. The run helper blocks on the connector's asynchronous call and
 * uses the fixture's connector unless another is passed. The ShellToolInput tests check timeout
 * clamping, status text and the tool description without running anything.
 */
#include "tools/connectors/bash/bash_connector.hpp"

#include "core/process_entry.hpp"
#include "support/test_dir.hpp"
#include "tools/child_process/helper.hpp"
#include "tools/child_process/tool_command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace ovra::tools;
using namespace ovra::tools::connectors::bash;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ovra::json::Json;
using ovra::runtime::block_on;

namespace {

// Commands go through the real chain: the launcher of a verified helper copy, exactly as in
// the running app.
class ShellTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ovra::core::OwnExecutable::record_for_testing(OVRA_DESKTOP_EXE);
        // The first path is the bundle beside the app executable and the second is where its copy
        // is installed for tools.
        child_process::testing::record_tools_helper(
            {fs::path(OVRA_DESKTOP_EXE).parent_path() / child_process::kHelperBundleName,
             helper_data() / child_process::kHelperBundleName});
    }
    // The copy is reinstalled by the next tool start if anything removed it.
    static void TearDownTestSuite() { fs::remove_all(helper_data()); }
    static fs::path helper_data() {
        // The process id in the name keeps test processes running at the same time from sharing
        // one helper copy.
        return fs::temp_directory_path() / ("ovra-shell-helper-" + std::to_string(::getpid()));
    }
    void SetUp() override {
        m_dir = ovra::test::fresh_test_dir("ovra-shell");
        fs::create_directories(m_dir / "root/sub");
        fs::create_directories(m_dir / "empty-bin");
        // Canonicalized after creation so the expected paths match the resolved paths the
        // connector reports.
        m_dir = fs::canonical(m_dir);
        std::ofstream(m_dir / "root/file.txt") << "x";
        // Enabled, with one root and a search list of /usr/bin and /bin, which the first test sees
        // as the command's PATH.
        m_connector = connector({m_dir / "root"}, true, {"/usr/bin", "/bin"});
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::shared_ptr<Connector> connector(std::vector<fs::path> roots, bool enabled,
                                                ovra::tools::command_path::SearchList path) {
        return make_bash_connector(make_shell_access(roots, enabled), {.search_list = std::move(path)});
    }
    ToolResult run(Json input, std::shared_ptr<Connector> c = nullptr) {
        return block_on((c ? c : m_connector)->call("run", std::move(input)));
    }

    fs::path m_dir;
    std::shared_ptr<Connector> m_connector;
};

TEST_F(ShellTool, RunsInTheFirstRootAndReportsTheOutcome) {
    // The leading spaces and trailing newline are trimmed from the reported command, and a nonzero
    // exit such as 3 is a successful result that carries the code, not a tool error.
    auto got = run({{"command", "  pwd; echo err >&2; printf '%s' \"$PATH\" >&2; exit 3\n"}});
    ASSERT_TRUE(got.has_value()) << write_tool_error(got.error());
    Json want = {{"command", "pwd; echo err >&2; printf '%s' \"$PATH\" >&2; exit 3"},
                 {"exit_code", 3},
                 {"stderr", "err\n/usr/bin:/bin"},
                 {"stderr_truncated", false},
                 {"stdout", (m_dir / "root").string() + "\n"},
                 {"stdout_truncated", false},
                 {"timed_out", false},
                 {"workdir", (m_dir / "root").string()}};
    EXPECT_EQ(*got, want);

    // A relative workdir is resolved under the first root, here root/sub.
    auto sub = run({{"command", "pwd"}, {"workdir", "sub"}});
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ((*sub)["stdout"], (m_dir / "root/sub").string() + "\n");
}

TEST_F(ShellTool, StatusesComeBackThroughTheLauncher) {
    // The helper copy's launcher is started itself, with the app's executable known: loading
    // the whole app only to replace it would cost most of a short command's time.
    auto command = child_process::tool_group_command("sh");
    // The program is the launcher inside the helper copy, and the only argument is the interpreter
    // name.
    EXPECT_EQ(command.program,
              (helper_data() / child_process::kHelperBundleName / child_process::kHelperLauncherPath).string());
    EXPECT_EQ(command.args, std::vector<std::string>{"sh"});
    // The command's parent is that launcher, not this test.
    auto parent = run({{"command", "cat /proc/$PPID/comm"}});
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ((*parent)["stdout"], "ovra-tools\n");

    auto killed = run({{"command", "kill -KILL $$"}});
    ASSERT_TRUE(killed.has_value());
    // A shell killed by signal 9 is reported as 128 + 9 = 137, the shell convention.
    EXPECT_EQ((*killed)["exit_code"], 137);

    // An interpreter the launcher cannot find is a finished run with the launcher's message.
    auto missing = run({{"script", {{"program", "perl"}, {"args", {"x.pl"}}}}},
                       connector({m_dir / "root"}, true, {m_dir / "empty-bin"}));
    ASSERT_TRUE(missing.has_value()) << write_tool_error(missing.error());
    EXPECT_EQ((*missing)["exit_code"], 127);
    EXPECT_EQ((*missing)["command"], "[bundled skill script]");
    EXPECT_EQ((*missing)["stderr"], "ovra: cannot run \"perl\": No such file or directory (os error 2)\n");
}

TEST_F(ShellTool, ScriptFormRunsTheNamedInterpreterWithItsArguments) {
    std::ofstream(m_dir / "root/s.sh") << "printf '[%s]' \"$@\"";
    // Each argument is passed on its own, so "a b" stays one argument and the empty string is
    // kept, giving "[a b][]".
    auto got = run({{"script", {{"program", "sh"}, {"args", {(m_dir / "root/s.sh").string(), "a b", ""}}}}});
    ASSERT_TRUE(got.has_value()) << write_tool_error(got.error());
    EXPECT_EQ((*got)["stdout"], "[a b][]");
}

TEST_F(ShellTool, TimeOutKillsTheBackgroundJobItStarted) {
    auto pid_file = m_dir / "bg.pid";
    // The shell echoes and would exit at once, but the background sleep keeps the run open until
    // the 3000 ms timeout, which is reported as an error rather than a result.
    auto got = run({{"command", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo started"}, {"timeout", 3000}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(write_tool_error(got.error()), "execution failed: command timed out after 3000ms");
    int background = 0;
    std::ifstream(pid_file) >> background;
    ASSERT_GT(background, 0);
    // The background job's pid was written before the timeout; its absence afterwards shows the
    // kill reached past the shell itself.
    EXPECT_TRUE(ovra::test::process_gone(background));
}

TEST_F(ShellTool, LargeOutputIsCutAndFlagged) {
    // 300000 bytes of 'a' exceed kOutputLimit, so stdout is cut to exactly the limit while stderr
    // stays untouched.
    auto got = run({{"command", "head -c 300000 /dev/zero | tr '\\0' a"}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["stdout"].get<std::string>().size(), kOutputLimit);
    EXPECT_EQ((*got)["stdout_truncated"], true);
    EXPECT_EQ((*got)["stderr_truncated"], false);

    // The cut never splits a character: it moves back to the character's start.
    auto [cut, flagged] = truncate_output(std::string(kOutputLimit - 1, 'a') + "\xC3\xA9" + "tail");
    EXPECT_TRUE(flagged);
    EXPECT_EQ(cut.size(), kOutputLimit - 1);
    // Output of exactly kOutputLimit bytes is kept whole and not flagged.
    auto [whole, not_flagged] = truncate_output(std::string(kOutputLimit, 'a'));
    EXPECT_FALSE(not_flagged);
    EXPECT_EQ(whole.size(), kOutputLimit);
}

TEST_F(ShellTool, RefusesBadInputBeforeStartingAnything) {
    struct Case {
        const char* name;
        std::string tool;
        Json input;
        std::string want;
    };
    // Every case is refused before a process starts: U+3000 counts as blank, non-object input
    // reads as a missing command, "sub/.." is refused even though it would land inside the root,
    // and interpreter names must match exactly, with no other case and no path.
    const Case cases[] = {
        {"other tool", "exec", {{"command", "true"}}, "unknown tool: exec"},
        {"blank command", "run", {{"command", " \t\xE3\x80\x80\n"}}, "invalid input: command must not be empty"},
        {"not an object", "run", Json::array({"ls"}), "invalid input: command must not be empty"},
        {"workdir is a file",
         "run",
         {{"command", "true"}, {"workdir", "file.txt"}},
         "invalid input: workdir is not a directory: " + (m_dir / "root/file.txt").string()},
        {"workdir outside",
         "run",
         {{"command", "true"}, {"workdir", m_dir.string()}},
         "access denied: path outside allowed roots: " + m_dir.string()},
        {"workdir traversal",
         "run",
         {{"command", "true"}, {"workdir", "sub/.."}},
         "access denied: path traversal not allowed"},
        {"interpreter case",
         "run",
         {{"script", {{"program", "Python3"}, {"args", Json::array()}}}},
         "invalid input: Unsupported script interpreter"},
        {"interpreter path",
         "run",
         {{"script", {{"program", "/usr/bin/python3"}, {"args", Json::array()}}}},
         "invalid input: Unsupported script interpreter"},
        {"script not an object", "run", {{"script", "python3 x.py"}}, "invalid input: Unsupported script interpreter"},
        {"args missing", "run", {{"script", {{"program", "python3"}}}}, "invalid input: Script arguments are required"},
        {"args not strings",
         "run",
         {{"script", {{"program", "python3"}, {"args", {"x.py", 1}}}}},
         "invalid input: Script arguments must be strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = block_on(m_connector->call(c.tool, c.input));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(write_tool_error(got.error()), c.want);
    }
    // With no roots configured the call is refused even though shell access is enabled.
    auto no_roots = block_on(connector({}, true, {})->call("run", {{"command", "true"}}));
    EXPECT_EQ(write_tool_error(no_roots.error()), "access denied: no allowed directories configured");
}

TEST(ShellToolInput, TimeoutIsClampedOrDefaulted) {
    struct Case {
        Json timeout;
        std::uint64_t want;
    };
    // 0 is raised to 1 and 500000 is capped at 120000, while negative, fractional, string and null
    // values all fall back to the 30000 default.
    const Case cases[] = {{0, 1},       {1, 1},         {500000, 120000}, {-5, 30000},
                          {2.5, 30000}, {"100", 30000}, {nullptr, 30000}};
    for (const auto& c : cases) EXPECT_EQ(effective_timeout_ms({{"timeout", c.timeout}}), c.want) << c.timeout.dump();
    // A missing timeout key also gives the default.
    EXPECT_EQ(effective_timeout_ms(Json::object()), 30000u);
}

TEST(ShellToolInput, StatusAndDescriptionFollowTheSettings) {
    auto root = fs::canonical("/usr");
    // Disabled access reports "Enable shell access", roots that do not exist report "Add folders
    // first", and a usable setup has no status.
    EXPECT_EQ(make_bash_connector(make_shell_access({root}, false))->status(), "Enable shell access");
    EXPECT_EQ(make_bash_connector(make_shell_access({"/no/such/root"}, true))->status(), "Add folders first");
    // "/bin/../bin" shows up canonicalized in the description.
    auto ready = make_bash_connector(make_shell_access({root, "/bin/../bin"}, true));
    EXPECT_EQ(ready->status(), std::nullopt);
    auto tools = ready->tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].description,
              "Run a shell command on this device. Commands may only run with a working directory under:\n- " +
                  root.string() + "\n- " + fs::canonical("/bin").string() +
                  "\nUse `workdir` to choose a starting directory under an allowed root; defaults to the first "
                  "allowed root. Returns exit code, stdout, and stderr.");
    EXPECT_EQ(tools[0].policy, ToolPolicy::Ask);
    auto hints = ready->tool_hints("run");
    // The hints mark the run tool as reading private data and shell state and as reaching outside,
    // but not as changing files.
    EXPECT_TRUE(hints.reads.private_data && hints.reads.shell && hints.outbound && !hints.changes_files);
    EXPECT_EQ(ready->descriptor().display_name, "Shell");
}

}  // namespace
