#include "support/child_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <cstdlib>

using ovra::test::run_child;

namespace {

// Path of the launcher executable, set when the tests are built.
const std::string kLauncher = OVRA_TOOLS_EXE;

TEST(Launcher, MirrorsTheProgramsExitStatus) {
    struct Case {
        const char* name;
        std::string script;
        int want;
    };
    // A shell that kills itself ($$ is its own pid) must give 128 plus the signal number: 2 gives
    // 130, 9 gives 137 and 15 gives 143.
    const Case cases[] = {
        {"success", "exit 0", 0},        {"failure", "exit 1", 1},          {"largest code", "exit 255", 255},
        {"SIGINT", "kill -INT $$", 130}, {"SIGKILL", "kill -KILL $$", 137}, {"SIGTERM", "kill -TERM $$", 143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_child({kLauncher, "sh", "-c", c.script});
        ASSERT_TRUE(run.exited());
        EXPECT_EQ(run.exit_code(), c.want);
        // The child's own output is the only output: a killed child draws no message.
        EXPECT_EQ(run.err, "");
    }
}

TEST(Launcher, ReportsWhatItCannotRun) {
    // A plain data file without execute bits.
    std::string data_file = ::testing::TempDir() + "ovra-launcher-data-XXXXXX";
    // mkstemp fills in the XXXXXX in place, which is why the string's own writable buffer is
    // passed.
    int fd = ::mkstemp(data_file.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(data_file.c_str(), 0644);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string want_err;
    };
    // Every failure to start exits with 127. The name is quoted, with a quote sign escaped as \"
    // and a non-UTF-8 byte such as 0xff written as \xff.
    const Case cases[] = {
        {"no argument", {kLauncher}, "ovra: no tool given\n"},
        {"name not in PATH",
         {kLauncher, "ovra-no-such-tool-xyz"},
         "ovra: cannot run \"ovra-no-such-tool-xyz\": No such file or directory (os error 2)\n"},
        {"missing path with odd bytes",
         {kLauncher, "/nonexistent/a\"b\xff"},
         "ovra: cannot run \"/nonexistent/a\\\"b\\xff\": No such file or directory (os error 2)\n"},
        {"not executable",
         {kLauncher, data_file},
         "ovra: cannot run \"" + data_file + "\": Permission denied (os error 13)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_child(c.args);
        EXPECT_EQ(run.exit_code(), 127);
        EXPECT_EQ(run.err, c.want_err);
        EXPECT_EQ(run.out, "");
    }
    ::unlink(data_file.c_str());
}

TEST(Launcher, PassesArgumentsByteForByte) {
    // An empty argument and bytes that are not UTF-8 reach the program unchanged.
    auto run = run_child({kLauncher, "/usr/bin/printf", "[%s]", "a b", "", "\xff\xfe", "-n"});
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out, "[a b][][\xff\xfe][-n]");
}

TEST(Launcher, InheritsEnvironmentAndRestoresSigpipe) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "OVRA_PROBE=seen"};
    // The child gets exactly this environment. /proc/self/status reports the ignored signals as a
    // hex mask on its SigIgn line.
    auto run = run_child({kLauncher, "sh", "-c", "printf %s \"$OVRA_PROBE\"; grep SigIgn /proc/self/status"}, &env);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.out.substr(0, 4), "seen");
    // The launcher ignores SIGPIPE for itself; its child must not inherit that.
    ASSERT_NE(run.out.find("SigIgn:"), std::string::npos);
    // The offset 7 skips "SigIgn:", and stoull skips the blanks after it before reading the mask
    // in base 16.
    unsigned long long ignored = std::stoull(run.out.substr(run.out.find("SigIgn:") + 7), nullptr, 16);
    // Bit SIGPIPE-1 set would mean the child started with SIGPIPE ignored.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace
