#pragma once

// The user's search path as their login shell builds it. An app started from the desktop does
// not see what the shell's start-up files add (version managers, per-user bin folders), and
// tool programs started by a bare name need it.

#include "runtime/task.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovra::tools::command_path {

using SearchList = std::vector<std::filesystem::path>;

inline constexpr std::string_view kPathBeginMarker = "__ovra_path_begin__";
inline constexpr std::string_view kPathEndMarker = "__ovra_path_end__";

struct CaptureOptions {
    std::optional<std::string> shell;  // the SHELL value; nothing = unset
    std::optional<std::string> home;   // the HOME value, for the default list
    runtime::Duration limit = std::chrono::seconds(5);
    // The options this process's environment gives.
    static CaptureOptions from_environment();
};

// Runs `$SHELL -ilc <script>` in a new session with no input and no error output, and reads the
// PATH it prints between the markers. Never fails: anything that goes wrong (no usable SHELL,
// a shell that cannot start or never finishes within the limit, missing markers, no usable
// folder) gives default_search_path(). The shell and whatever it left behind in its session
// are killed when the limit passes.
runtime::Task<SearchList> capture_login_shell_path(CaptureOptions options);

// The PATH value between the markers of the shell's output, if both are there.
std::optional<std::string> text_between_markers(std::string_view output);

SearchList default_search_path(const std::optional<std::string>& home);

// The qualifying folders of a PATH value, in order: absolute, existing (links followed) and not
// seen before (compared component by component). Kept folders are added to `seen`.
SearchList absolute_path_dirs(std::string_view path_text, std::vector<std::filesystem::path>& seen);

struct CommandPathError {
    enum class Kind { relative, not_executable, not_found };
    Kind kind;
    std::string command;  // the text as given, or the path
    SearchList searched;  // not found only
    std::string message() const;
};

// An executable for the command text: an absolute path as it is, a bare name searched in the
// list in order. A relative path with a slash is refused.
std::variant<std::filesystem::path, CommandPathError> resolve_command(std::string_view command, const SearchList& list);

// The list as a PATH value (invalid UTF-8 replaced).
std::string join_search_path(const SearchList& list);

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);

// One capture at a time, callers served in arrival order; the first caller captures and later
// ones get the stored list.
class SearchPathCache {
public:
    explicit SearchPathCache(CaptureOptions options);
    ~SearchPathCache();
    SearchPathCache(const SearchPathCache&) = delete;
    SearchPathCache& operator=(const SearchPathCache&) = delete;

    // The list and whether this call captured it.
    runtime::Task<std::pair<SearchList, bool>> get();
    // Captures again and replaces the stored list.
    runtime::Task<SearchList> recapture();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The process-wide cache, on this process's SHELL and HOME.
runtime::Task<std::pair<SearchList, bool>> search_path();
runtime::Task<SearchList> recapture_search_path();

}  // namespace ovra::tools::command_path
