#pragma once

// Process entry of ovra-desktop. One executable serves two roles: started with
// "--ovra-exec-disclaimed" as its first argument it is a tool child that replaces itself with
// the program named next; started any other way it is the application.

#include "common/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::core {

inline constexpr std::string_view kExecDisclaimedFlag = "--ovra-exec-disclaimed";

// True when argument 1 is exactly the flag; later arguments are not looked at.
bool is_disclaimed_exec(int argc, char** argv);

// The arguments after the flag, in order, as the raw bytes the kernel delivered (the program
// first).
std::vector<std::string> collect_disclaimed_args(int argc, char** argv);

// Replaces the process image with args[0] (looked up in PATH when it has no slash), passing
// every argument unchanged, with every catchable signal at its default action and an empty
// signal mask; the environment and every descriptor stay as they are. Returns only on failure:
// "no program given", "argument contains NUL" or "{strerror} (os error N)".
//
// There is no responsibility disclaim on Linux: processes are not attributed to a "responsible"
// app there, so that step is a no-op.
Error exec_disclaimed(const std::vector<std::string>& args);

// The tool-child role: exec_disclaimed, or "ovra: cannot run {program:?}: {error}" on standard
// error and exit status 127. Never returns.
[[noreturn]] void run_disclaimed_exec(int argc, char** argv);

// The absolute path of the running executable, recorded once by the entry point. Readers on
// any thread see either nothing or that path.
class OwnExecutable {
public:
    // Records /proc/self/exe when the kernel reports it; later calls change nothing. A failure
    // leaves the value unset, silently.
    static void record();
    static std::optional<std::filesystem::path> get();

    // Tests stand in for the entry point: the value is set as if recorded (once per process,
    // like record()).
    static void record_for_testing(const std::filesystem::path& path);
};

}  // namespace ovra::core
