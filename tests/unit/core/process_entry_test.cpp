/*
 * Runs the desktop executable with the exec flag as its first argument and checks that it replaces
 * itself with the named program. The program keeps the same process id, gets default signal
 * dispositions and an empty mask, inherits environment and streams, and receives its arguments as
 * raw bytes. Failures print a quoted message and exit 127. The last tests call the argument
 * helpers directly.
 */
#include "core/process_entry.hpp"

#include "support/child_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using ovra::test::run_child;

namespace {

const std::string kApp = OVRA_DESKTOP_EXE;
const std::string kFlag = "--ovra-exec-disclaimed";

// Runs in the forked child before the app starts: a parent that leaves signals ignored and
// blocked, as a terminal multiplexer or a careless caller might.
void ignore_and_block_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGTERM, &ignore, nullptr);
    ::sigaction(SIGUSR1, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &block, nullptr);
}

// Finds the line that starts with "name:" in /proc status text and returns its value without
// leading spaces or tabs. Returns an empty string when no line matches.
std::string status_field(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + ":", 0) == 0) {
            auto value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    return "";
}

TEST(ExecReentry, ReplacesItselfWithDefaultSignalsAndInheritedStreams) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "OVRA_PROBE=kept"};
    // cat replaces the app in the same process: its own status shows what it started with.
    auto run =
        run_child({kApp, kFlag, "cat", "/proc/self/status", "/proc/self/environ"}, &env, ignore_and_block_signals);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(status_field(run.out, "Pid"), std::to_string(run.pid));
    // SigIgn and SigBlk are hex bitmasks. All zeros means every signal ignored or blocked by
    // ignore_and_block_signals was reset before the exec.
    EXPECT_EQ(status_field(run.out, "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(run.out, "SigBlk"), "0000000000000000");
    // Entries in /proc/self/environ end in NUL, so the 16-byte needle (15 characters plus NUL)
    // matches the whole entry.
    EXPECT_NE(run.out.find(std::string("OVRA_PROBE=kept\0", 16)), std::string::npos);

    // Standard error is inherited as well.
    auto err = run_child({kApp, kFlag, "sh", "-c", "echo to-err >&2; exit 3"}, &env, ignore_and_block_signals);
    // The program's own exit code passes straight through.
    EXPECT_EQ(err.exit_code(), 3);
    EXPECT_EQ(err.err, "to-err\n");
}

TEST(ExecReentry, FailuresExitWith127AndAQuotedMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string want_err;
    };
    // The program name is quoted with the same escapes debug_quote produces, so non-UTF-8 bytes
    // show as \xff. The OS error text is followed by its errno number.
    const Case cases[] = {
        {"no program", {kApp, kFlag}, "ovra: cannot run \"\": no program given\n"},
        {"missing path",
         {kApp, kFlag, "/nonexistent/tool", "arg"},
         "ovra: cannot run \"/nonexistent/tool\": No such file or directory (os error 2)\n"},
        {"non-UTF-8 program",
         {kApp, kFlag, "/nonexistent/\xff\xfe"},
         "ovra: cannot run \"/nonexistent/\\xff\\xfe\": No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_child(c.args);
        EXPECT_EQ(run.exit_code(), 127);
        EXPECT_EQ(run.err, c.want_err);
        EXPECT_EQ(run.out, "");
    }
}

TEST(ExecReentry, PassesNonUtf8ArgumentsUnchanged) {
    auto run = run_child({kApp, kFlag, "/usr/bin/printf", "[%s]", "\xff", "", "x y"});
    EXPECT_EQ(run.exit_code(), 0);
    // The raw byte, the empty argument and the argument with a space each reach printf as one
    // argument.
    EXPECT_EQ(run.out, "[\xff][][x y]");
}

TEST(ExecReentry, OnlyTheExactFirstArgumentSelectsTheToolChild) {
    // Only an argv[1] exactly equal to the flag selects this path; a "=value" form or a later
    // position does not.
    char* exact[] = {(char*)"app", (char*)kFlag.c_str(), (char*)"x"};
    EXPECT_TRUE(ovra::core::is_disclaimed_exec(3, exact));
    std::string with_value = kFlag + "=sh";
    char* value_form[] = {(char*)"app", with_value.data(), (char*)"sh"};
    EXPECT_FALSE(ovra::core::is_disclaimed_exec(3, value_form));
    char* second[] = {(char*)"app", (char*)"--other", (char*)kFlag.c_str(), (char*)"sh"};
    EXPECT_FALSE(ovra::core::is_disclaimed_exec(4, second));
    char* none[] = {(char*)"app"};
    EXPECT_FALSE(ovra::core::is_disclaimed_exec(1, none));
}

TEST(ExecReentry, RefusesArgumentsWithNul) {
    // An argument with an embedded NUL cannot become a C string for exec, so an error is returned
    // and nothing runs.
    auto error = ovra::core::exec_disclaimed({"/bin/echo", std::string("a\0b", 3)});
    EXPECT_EQ(error.message, "argument contains NUL");
    EXPECT_EQ(ovra::core::exec_disclaimed({}).message, "no program given");
}

TEST(ExecReentry, CollectsTheArgumentsAfterTheFlagAsRawBytes) {
    char* argv[] = {(char*)"app", (char*)kFlag.c_str(), (char*)"prog", (char*)"\xff", (char*)""};
    // Everything after argv[1] is returned as is, including an empty argument. With argc 2 nothing
    // follows, so the result is empty.
    EXPECT_EQ(ovra::core::collect_disclaimed_args(5, argv), (std::vector<std::string>{"prog", "\xff", ""}));
    EXPECT_TRUE(ovra::core::collect_disclaimed_args(2, argv).empty());
}

}  // namespace
