#pragma once

// The folders the user granted to tools, and the guard that keeps every path a tool was given
// inside them and away from the app's own settings and data.

#include "common/files.hpp"
#include "runtime/guarded.hpp"
#include "tools/error/tool_error.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// accepted when its parent folder does. Texts, in the order they are checked: "path contains a
// NUL byte" (InvalidInput), "path traversal not allowed", "network and device paths are not allowed", "no allowed
// directories configured", "path has no parent directory", "path has no file name", "parent directory does not exist:
// {}", "invalid path: {}", "invalid root: {}", "Ovra's own settings and data are not available to tools", "path outside
// allowed roots: {}".
std::expected<fs::path, ToolError> resolve_guarded_path(const std::vector<fs::path>& roots,
                                                        const std::vector<fs::path>& protected_paths,
                                                        std::string_view path_text, bool allow_missing);

// An entry the guard resolved, reached again from its root down without following any link:
// the guard's answer is canonical, so a link met on the way was swapped in after the check,
// and the walk fails instead of following it. The tools then read and write relative to the
// folder held here, so what they touch is what was checked, whatever another process renames
// meanwhile.
struct OpenedPath {
    files::Fd parent;  // the folder holding the entry (O_PATH: for the *at calls); a root holds itself
    std::string name;  // the entry's name in `parent`; "." for a root
    std::optional<struct ::stat> entry;  // the entry as it was found (links not followed); none when missing
    std::vector<std::pair<dev_t, ino_t>> protected_ids;  // the protected folders that exist
};

// Why an entry could not be reached: an operating-system error (a folder on the way vanished or
// became a link), or a protected folder met on the way, recognised by device and inode so a
// renamed one is still refused.
struct OpenRefusal {
    int error = 0;
    bool protected_path = false;
};
// AccessDenied "Ovra's own settings and data are not available to tools" or "invalid path:
// {os text}".
ToolError refusal_error(const OpenRefusal& refusal);

// Reaches `canonical` (an answer of resolve_guarded_path for the same roots) beneath the first
// root holding it. A missing entry is not an error here; `entry` tells.
std::expected<OpenedPath, OpenRefusal> open_beneath_root(const std::vector<fs::path>& roots,
                                                         const std::vector<fs::path>& protected_paths,
                                                         const fs::path& canonical);
// Opens the entry itself with `flags` (plus O_NOFOLLOW, O_CLOEXEC and O_NOCTTY) and checks what
// was opened against the protected folders.
std::expected<files::Fd, OpenRefusal> open_entry(const OpenedPath& opened, int flags);
// Whether the open file is a protected folder (or one itself).
bool is_protected_file(const OpenedPath& opened, int fd);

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
