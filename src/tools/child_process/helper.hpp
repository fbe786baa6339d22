#pragma once

// The helper bundle "Ovra Tools.app" holds the launcher ovra-tools. It ships beside the app's
// executable and is copied into the app's data folder at start-up; before every tool start the
// copy is compared with the shipped bundle byte for byte and reinstalled when it differs, so a
// tampered or half-written copy never runs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovra::tools::child_process {

inline constexpr const char* kHelperBundleName = "Ovra Tools.app";
inline constexpr const char* kHelperLauncherPath = "Contents/MacOS/ovra-tools";

struct ToolsHelper {
    std::filesystem::path source;       // the shipped bundle, beside the executable
    std::filesystem::path destination;  // the copy under the app's data folder
};

struct HelperTreeEntry {
    std::filesystem::path relative;  // empty for the root itself
    bool is_file = false;
    bool operator==(const HelperTreeEntry&) const = default;
};

// An I/O failure with the name of its kind ("NotFound", "PermissionDenied", "InvalidData"...),
// which is what the log shows.
struct HelperError {
    std::string kind;
    bool operator==(const HelperError&) const = default;
};
std::string io_error_kind(int error_number);

// Depth first from the root, entries of each folder in byte order of their names, links not
// followed. Anything that is neither a folder nor a regular file fails with InvalidData.
std::expected<std::vector<HelperTreeEntry>, HelperError> list_helper_tree(const std::filesystem::path& root);

// Verifies the copy against the source and reinstalls it when it differs; answers the launcher
// path. Serialised process-wide. Blocking: call on the blocking pool.
std::expected<std::filesystem::path, HelperError> install_tools_helper(const ToolsHelper& helper);

// The launcher of the verified copy, or nothing when no helper was installed at start-up or
// the copy cannot be repaired (logged). Blocking.
std::optional<std::filesystem::path> tools_helper_launcher();

// Start-up: installs the copy from beside the running executable into the app's data folder
// and records the pair for later tool starts. Silent when there is nothing to install.
// Blocking.
void install_helper_at_startup();

namespace testing {
// Records the pair as start-up would (once per process).
void record_tools_helper(const ToolsHelper& helper);
}  // namespace testing

}  // namespace ovra::tools::child_process
