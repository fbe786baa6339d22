/*
 * Tests how tool commands are built and how child processes are spawned and captured.
 * build_tool_command puts the launcher first when one is given, is_allowed_env_name and
 * allowed_environment filter the inherited environment, spawn_child starts the process, and
 * capture collects output and the wait status under a time limit. Runs go through the real
 * launcher executable, so exit codes, start failures, inherited descriptors, output truncation and
 * process-group kills are checked as the chain actually delivers them. ChildGroup gives the group
 * tests a scratch folder for pid files.
 */
#include "tools/child_process/child.hpp"
#include "tools/child_process/tool_command.hpp"

#include "runtime/task.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <chrono>
#include <fstream>
#include <thread>

using namespace ovra::tools::child_process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ovra::runtime::block_on;

namespace {

// The launcher executable's path comes from the build's OVRA_TOOLS_EXE definition.
const fs::path kLauncher = OVRA_TOOLS_EXE;

// Forces stdin to null and pipes both outputs whatever the command set, so every capture sees both
// streams; a spawn error is returned unchanged.
ovra::Result<Captured> run(ToolCommand command, CaptureOptions options = {}) {
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::piped;
    command.stderr_mode = Stdio::piped;
    auto child = spawn_child(command);
    if (!child) return std::unexpected(child.error());
    return block_on(capture(std::move(*child), options));
}

class ChildGroup : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ovra::test::fresh_test_dir("ovra-child");
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

// With a launcher, the launcher becomes the program and the real program its first argument ahead
// of the added ones; without one the program runs directly.
TEST(ToolCommandChain, StartsTheProgramThroughTheLauncherDirectly) {
    struct Case {
        const char* name;
        std::optional<fs::path> launcher;
        std::string want_program;
        std::vector<std::string> want_args;
    };
    const Case cases[] = {
        {"verified helper copy",
         fs::path("/data/Ovra Tools.app/Contents/MacOS/ovra-tools"),
         "/data/Ovra Tools.app/Contents/MacOS/ovra-tools",
         {"sh", "-c", "true"}},
        {"helper unusable", std::nullopt, "sh", {"-c", "true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = build_tool_command(c.launcher, "sh");
        command.arg("-c").arg("true");
        EXPECT_EQ(command.program, c.want_program);
        EXPECT_EQ(command.args, c.want_args);
    }
}

// Names are matched without regard to letter case; PATH is not allowed, an "LC_" prefix is but a
// bare "LC" is not, and empty names or names with a non-ASCII byte are refused.
TEST(ToolCommandChain, EnvironmentAllowList) {
    struct Case {
        std::string name;
        bool allowed;
    };
    const Case cases[] = {
        {"HOME", true},
        {"home", true},
        {"Home", true},
        {"PATH", false},
        {"Path", false},
        {"LC_", true},
        {"lc_all", true},
        {"LC", false},
        {"PROGRAMFILES(X86)", true},
        {"NUMBER_OF_PROCESSORS", true},
        {"OVRA_SECRET", false},
        {"", false},
        {"HOME\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_env_name(c.name), c.allowed) << c.name;

    std::string e1 = "home=/h", e2 = "PATH=/bin", e3 = "TOKEN=secret", e4 = "LC_ALL=C", e5 = "noequals";
    char* environment[] = {e1.data(), e2.data(), e3.data(), e4.data(), e5.data(), nullptr};
    // Allowed pairs keep their order and spelling; "noequals" has no '=' and is skipped.
    auto kept = allowed_environment(environment);
    std::vector<std::pair<std::string, std::string>> want = {{"home", "/h"}, {"LC_ALL", "C"}};
    EXPECT_EQ(kept, want);
}

TEST(ChildCapture, StatusesComeBackThroughTheRealChainUnchanged) {
    struct Case {
        const char* name;
        std::string script;
        int want_exit;
        std::string want_out;
        std::string want_err;
    };
    // A SIGKILL comes back as a normal exit with status 137 (128 + 9), and a program sh cannot
    // find as exit 127.
    const Case cases[] = {
        {"output and code", "echo out; echo err >&2; exit 7", 7, "out\n", "err\n"},
        {"killed by SIGKILL", "kill -KILL $$", 137, "", ""},
        {"missing program", "exec ovra-no-such-program-xyz", 127, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = build_tool_command(kLauncher, "sh");
        command.arg("-c").arg(c.script);
        command.process_group = true;
        auto got = run(command);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        ASSERT_EQ(got->end, Captured::End::finished);
        ASSERT_TRUE(WIFEXITED(got->wait_status));
        EXPECT_EQ(WEXITSTATUS(got->wait_status), c.want_exit);
        EXPECT_EQ(got->out, c.want_out);
        // For the 127 case stderr is not compared, since it carries the shell's own message.
        if (c.want_exit != 127) {
            EXPECT_EQ(got->err, c.want_err);
        }
    }
    // A program the launcher cannot find is not a start failure: its message and 127 come back.
    auto command = build_tool_command(kLauncher, "ovra-no-such-program-xyz");
    auto got = run(command);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(WEXITSTATUS(got->wait_status), 127);
    EXPECT_EQ(got->err, "ovra: cannot run \"ovra-no-such-program-xyz\": No such file or directory (os error 2)\n");
}

// Without the launcher, a missing program fails in spawn_child and comes back as an error.
TEST(ChildCapture, StartFailureIsAnError) {
    ToolCommand command;
    command.program = "ovra-no-such-program-xyz";
    command.set_env("PATH", "/usr/bin:/bin");
    auto got = run(command);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "No such file or directory (os error 2)");
}

// env_clear drops the inherited environment, so finding printenv and printing "/usr/bin:/bin"
// shows the lookup used the PATH set for the child.
TEST(ChildCapture, ProgramNamesAreLookedUpInTheChildsPath) {
    ToolCommand command;
    command.program = "printenv";
    command.args = {"PATH"};
    command.env_clear = true;
    command.set_env("PATH", "/usr/bin:/bin");
    auto got = run(command);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->out, "/usr/bin:/bin\n");
}

TEST(ChildCapture, ChildSeesOnlyItsStandardStreams) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    ToolCommand command;
    command.program = "/bin/ls";
    command.args = {"/proc/self/fd"};
    auto got = run(command);
    ::close(leaked);
    ASSERT_TRUE(got.has_value());
    // 3 is ls's own handle on the folder it lists.
    EXPECT_EQ(got->out, "0\n1\n2\n3\n");
}

// 300000 bytes are written but only the first 1000 kept; "done" reaching stderr shows the rest of
// stdout was drained, since the shell writes it only after the pipeline has ended.
TEST(ChildCapture, KeepsOnlyTheHeadOfALargeOutputButDrainsAll) {
    ToolCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "head -c 300000 /dev/zero | tr '\\0' a; echo done >&2"};
    auto got = run(command, {.limit = 20s, .keep_bytes = 1000});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->end, Captured::End::finished);
    EXPECT_EQ(got->out, std::string(1000, 'a'));
    EXPECT_TRUE(got->out_overflow);
    EXPECT_EQ(got->err, "done\n");
    EXPECT_FALSE(got->err_overflow);
}

// The background sleep holds stdout open, so only the 3 s limit can end the capture; an empty
// kill_error and the sleep's pid being gone show the whole group was killed.
TEST_F(ChildGroup, TimeOutKillsTheWholeGroupIncludingBackgroundJobs) {
    auto pid_file = m_dir / "bg.pid";
    auto command = build_tool_command(kLauncher, "sh");
    // The background job keeps standard output open, so only the time limit ends the call.
    command.arg("-c").arg("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait");
    command.process_group = true;
    // Long enough for the shell to start through the launcher chain on a busy machine.
    auto got = run(command, {.limit = 3000ms});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->end, Captured::End::timed_out);
    EXPECT_EQ(got->kill_error, "");
    int background = 0;
    std::ifstream(pid_file) >> background;
    ASSERT_GT(background, 0);
    EXPECT_TRUE(ovra::test::process_gone(background));
}

// Discards the capture result; it exists to be abandoned by with_timeout while the child still
// runs.
ovra::runtime::Task<void> capture_and_forget(Child child) {
    (void)co_await capture(std::move(child), {.limit = 30s});
}

TEST_F(ChildGroup, AbandonedCallKillsItsGroup) {
    auto pid_file = m_dir / "pid";
    ToolCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"};
    command.process_group = true;
    command.stdout_mode = Stdio::piped;
    auto child = spawn_child(command);
    ASSERT_TRUE(child.has_value());
    // The leader's pid is taken now, since the child object is moved into the capture below.
    int leader = child->pid();
    // Wait for the job to be started before abandoning the call.
    int background = 0;
    // Polls the pid file for up to 500 × 5 ms = 2.5 s, so the background job exists before the
    // call is abandoned.
    for (int i = 0; i < 500 && background == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        std::ifstream(pid_file) >> background;
    }
    ASSERT_GT(background, 0);
    // The 50 ms timeout abandons the capture long before the 30 s limit; the leader and the
    // background job both being gone shows that abandoning it killed the group.
    auto finished = block_on(ovra::runtime::with_timeout(50ms, capture_and_forget(std::move(*child))));
    EXPECT_FALSE(finished.has_value());
    EXPECT_TRUE(ovra::test::process_gone(background));
    EXPECT_TRUE(ovra::test::process_gone(leader));
}

}  // namespace
