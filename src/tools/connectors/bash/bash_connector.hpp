#pragma once

// The shell connector "bash": one tool, "run", which runs a shell command (or a skill's script
// with a named interpreter) in a folder under a granted root, with the login shell's search
// path, a time limit and captured output. Every command runs through the launcher chain as the
// leader of its own process group, so a time-out or an abandoned call stops everything it
// started.

#include "runtime/guarded.hpp"
#include "tools/command_path/command_path.hpp"
#include "tools/registry/connector.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::tools::connectors::bash {

inline constexpr std::string_view kConnectorId = "bash";
inline constexpr std::size_t kOutputLimit = 262'144;

struct ShellAccess {
    std::vector<std::filesystem::path> roots;
    std::vector<std::filesystem::path> protected_paths;  // empty: leaving the roots is all it refuses
    std::shared_ptr<runtime::Guarded<bool>> shell_enabled;
};

// From the account's settings: the configured roots whose metadata can be read, in order,
// and the bash_enabled switch.
ShellAccess make_shell_access(const std::vector<std::filesystem::path>& configured_roots, bool shell_enabled);

struct BashOptions {
    // The search list handed to commands as PATH; nothing = the process-wide login-shell
    // capture.
    std::optional<command_path::SearchList> search_list;
};

std::shared_ptr<Connector> make_bash_connector(ShellAccess access, BashOptions options = {});

// The longest prefix of at most `limit` bytes that ends on a character boundary, and whether
// anything was cut.
std::pair<std::string, bool> truncate_output(std::string text, std::size_t limit = kOutputLimit);

// The time limit of a call in milliseconds, from the input's "timeout".
std::uint64_t effective_timeout_ms(const json::Json& input);

}  // namespace ovra::tools::connectors::bash
