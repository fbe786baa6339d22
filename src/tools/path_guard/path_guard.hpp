#pragma once

// The folders the user granted to tools, and the guard that keeps every path a tool was given
// inside them and away from the app's own settings and data.

#include "runtime/guarded.hpp"
#include "tools/error/tool_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::path_guard {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxFileBytes = 5'242'880;
inline constexpr std::uint64_t kMaxSearchResults = 50;

// The file-system connector's record of what is granted; one per build of the connector.
struct FilesystemAccess {
    std::vector<fs::path> roots;  // the first one is the base of relative paths
    std::vector<fs::path> protected_paths;
    std::shared_ptr<runtime::Guarded<bool>> write_enabled;
    std::uint64_t max_file_bytes = kMaxFileBytes;
    std::uint64_t max_search_results = kMaxSearchResults;
};

// Builds the record from the account's settings: the configured roots whose metadata can be
// read (order and spelling kept), the app's protected folders, and the write switch. Callers
// whose settings could not be read pass no roots and writing off.
FilesystemAccess make_filesystem_access(const std::vector<fs::path>& configured_roots, bool write_enabled);
// The configured roots that exist (links followed), in order.
std::vector<fs::path> existing_roots(const std::vector<fs::path>& configured_roots);

// The app's own folders, which tools never reach: its XDG config, data, cache and state folders
// (logs and the web views' website data and cookies live under them), for the bundle id and
// for the executable's name.
std::vector<fs::path> app_protected_paths();

// Turns a path a tool was given into a canonical path inside a root, or refuses it. Relative
// paths are taken under the first root. With `allow_missing` a path that does not exist yet is
// accepted when its parent folder does. Texts, in the order they are checked: "path traversal
// not allowed", "network and device paths are not allowed", "no allowed directories
// configured", "path has no parent directory", "path has no file name", "parent directory does
// not exist: {}", "invalid path: {}", "invalid root: {}", "Ovra's own settings and data are not
// available to tools", "path outside allowed roots: {}".
std::expected<fs::path, ToolError> resolve_guarded_path(const std::vector<fs::path>& roots,
                                                        const std::vector<fs::path>& protected_paths,
                                                        std::string_view path_text, bool allow_missing);

// True when the path lies in (or is) a protected entry, compared without regard to letter case.
bool is_protected_path(const std::vector<fs::path>& protected_paths, const fs::path& path);
// The form in which protected paths are compared: lossy UTF-8, folded to lower case (with "ß",
// "ſ" and the Latin ligatures spelled out).
std::string comparison_form(const fs::path& path);

// Each path canonical when possible; a missing tail is kept on its nearest canonical ancestor.
std::vector<fs::path> canonicalize_allowing_missing(const std::vector<fs::path>& paths);
// The roots as shown in tool descriptions: canonical when possible, else as configured.
std::vector<std::string> display_roots(const std::vector<fs::path>& roots);

// realpath(3); error: the system's text.
Result<fs::path> canonicalize(const fs::path& path);
// Component-wise prefix test.
bool path_starts_with(const fs::path& path, const fs::path& prefix);
// Lossy UTF-8 text of a path.
std::string display_path(const fs::path& path);

}  // namespace ovra::tools::path_guard
