#include "reset/reset.hpp"

#include "common/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace ovra::reset {
namespace {

const char* kStage = "OVRA_RESTART_TEST_STAGE";
const char* kReport = "OVRA_RESTART_TEST_REPORT";

// Runs only inside the child of RestartsInPlace: stage 1 leaks a descriptor and restarts;
// the new image (stage 2) reports what it inherited.
TEST(RestartChild, Stage) {
    const char* stage = std::getenv(kStage);
    if (!stage) GTEST_SKIP() << "runs only as the child of RestartsInPlace";
    if (std::string_view(stage) == "1") {
        int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
        ASSERT_GE(leaked, 3);
        ::setenv(kStage, "2", 1);
        ::setenv("OVRA_RESTART_TEST_LEAKED_FD", std::to_string(leaked).c_str(), 1);
        ::setenv("OVRA_RESTART_TEST_PID", std::to_string(::getpid()).c_str(), 1);
        auto restarted = restart_process();
        FAIL() << "restart returned: " << (restarted ? "" : restarted.error().message);
    }
    int leaked = std::atoi(std::getenv("OVRA_RESTART_TEST_LEAKED_FD"));
    std::string report =
        "same-pid=" + std::string(std::to_string(::getpid()) == std::getenv("OVRA_RESTART_TEST_PID") ? "yes" : "no") +
        " leaked-open=" + (::fcntl(leaked, F_GETFD) >= 0 ? "yes" : "no");
    ASSERT_TRUE(files::write_atomic(std::getenv(kReport), report).has_value());
}

TEST(Restart, RestartsInPlaceWithTheSameArgumentsAndNoStrayDescriptors) {
    if (std::getenv(kStage)) GTEST_SKIP();
    fs::path report = fs::temp_directory_path() / ("ovra-restart-" + std::to_string(::getpid()));
    fs::remove(report);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"/usr/bin/timeout", "60", self, "--gtest_filter=RestartChild.Stage"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kStage) + "=1");
    env.push_back(std::string(kReport) + "=" + report.string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The filter argument survived the restart (else stage 2 would not have run), and the
    // process kept its id: the new start replaced the old image, it did not race it.
    auto written = files::read(report);
    ASSERT_TRUE(written.has_value()) << "the restarted image never ran";
    EXPECT_EQ(*written, "same-pid=yes leaked-open=no");
    fs::remove(report);
}

}  // namespace
}  // namespace ovra::reset
