#pragma once

// Every tool program the app starts (a shell command, a skill script, an MCP stdio server) is
// described here. The description starts the launcher of the verified helper copy as
// "<launcher> <program> <args>...", so the program runs as the launcher's child; without a
// usable copy the program starts directly. The app's own executable is not started again in
// between: on this platform re-entering it buys nothing and costs the load of the whole app.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::tools::child_process {

enum class Stdio { inherit, null, piped };

// What to start; nothing is started here. Callers complete it (arguments, environment,
// folder, streams) and hand it to spawn_child().
struct ToolCommand {
    std::string program;  // a path, or a bare name looked up in the PATH the command carries
    std::vector<std::string> args;
    bool env_clear = false;  // start from an empty environment instead of the app's
    // Applied in order on top of the inherited (or empty) environment; nothing = remove.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> workdir;
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    bool process_group = false;  // leader of a new process group (group id = its pid)
    bool new_session = false;    // setsid: a new session without a controlling terminal
    bool kill_on_drop = false;   // an abandoned child is killed (its whole group when it leads one)

    ToolCommand& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
    ToolCommand& set_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// The chain for `program`. Verifies (or repairs) the helper bundle copy, which reads files:
// call it on the blocking pool.
ToolCommand tool_command(std::string program);
// tool_command() as the leader of a new process group; used by the shell connector.
ToolCommand tool_group_command(std::string program);
// tool_group_command() with an environment made only of the allow-listed variables of the
// app's environment; used for MCP stdio servers, which add their own variables on top.
ToolCommand tool_command_with_env(std::string program);

// The chain itself, given the launcher that tool_command() looks up.
ToolCommand build_tool_command(const std::optional<std::filesystem::path>& launcher, std::string program);
// The allow-listed part of an environment ("NAME=value" entries, in order).
std::vector<std::pair<std::string, std::string>> allowed_environment(char** environment);

// Case-insensitive match against the fixed table of names, or an "LC_" prefix.
bool is_allowed_env_name(std::string_view name);

}  // namespace ovra::tools::child_process
