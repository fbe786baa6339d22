/*
 * Finds the folders that the user's login shell searches for commands. It runs $SHELL as an
 * interactive login shell that prints PATH between two markers, then keeps only the absolute,
 * existing and distinct folders. When any step fails it falls back to a fixed list of common
 * folders. Command names are resolved against the resulting list. SearchPathCache keeps one list
 * behind a ticket lock, so only one capture runs at a time and callers that come later reuse the
 * result. One never-destroyed cache, read from the environment, serves search_path and
 * recapture_search_path.
 */
#include "tools/command_path/command_path.hpp"

#include "common/utf8.hpp"
#include "runtime/notify.hpp"
#include "tools/child_process/child.hpp"

#include <sys/stat.h>
#include <cstdlib>
#include <mutex>

namespace ovra::tools::command_path {
namespace fs = std::filesystem;

namespace {

// A variable that is unset, empty or not valid UTF-8 all count as absent.
std::optional<std::string> usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

// stat follows links, so a link to a folder counts as a folder.
bool is_existing_dir(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Component-wise equality: "/usr/bin" and "/usr/bin/" are the same folder.
bool same_components(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (;;) {
        while (ia != a.end() && ia->empty()) ++ia;  // a trailing separator yields an empty element
        while (ib != b.end() && ib->empty()) ++ib;
        // Equal only when both paths run out together; if one ends first, they have different
        // numbers of components.
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

}  // namespace

CaptureOptions CaptureOptions::from_environment() {
    CaptureOptions options;
    options.shell = usable_env("SHELL");
    options.home = usable_env("HOME");
    return options;
}

// Takes the first begin marker, then the first end marker after it. Text the shell's start-up
// files print before or after is ignored, so "banner<begin>/usr/bin:/bin<end>" gives
// "/usr/bin:/bin".
std::optional<std::string> text_between_markers(std::string_view output) {
    auto begin = output.find(kPathBeginMarker);
    if (begin == std::string_view::npos) return std::nullopt;
    begin += kPathBeginMarker.size();
    auto end = output.find(kPathEndMarker, begin);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(output.substr(begin, end - begin));
}

// The fixed order is kept, with $HOME/.local/bin placed after the first two. Folders that do not
// exist are dropped, so on a system with only /usr/bin and /bin the answer is those two.
SearchList default_search_path(const std::optional<std::string>& home) {
    SearchList candidates = {"/opt/homebrew/bin", "/usr/local/bin"};
    if (home && !home->empty()) candidates.push_back(fs::path(*home) / ".local/bin");
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) candidates.emplace_back(dir);
    SearchList out;
    for (auto& c : candidates)
        if (is_existing_dir(c)) out.push_back(std::move(c));
    return out;
}

// Splits on ':' and drops empty and relative entries. It also drops folders already in `seen`,
// compared component by component, and adds each kept folder to `seen`. For example,
// "/usr/bin::bin:/usr/bin/" gives just /usr/bin when that folder exists.
SearchList absolute_path_dirs(std::string_view path_text, std::vector<fs::path>& seen) {
    SearchList out;
    std::size_t start = 0;
    for (;;) {
        auto end = path_text.find(':', start);
        // For the last entry, end is npos, and substr takes the rest of the text.
        auto entry = path_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!entry.empty() && entry.front() == '/') {
            fs::path dir(entry);
            bool dup =
                std::any_of(seen.begin(), seen.end(), [&](const fs::path& s) { return same_components(s, dir); });
            if (!dup && is_existing_dir(dir)) {
                seen.push_back(dir);
                out.push_back(dir);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Every failure (no shell, a start error, a capture error or time-out, missing markers, or no
// usable folder) gives the default list instead of an error.
runtime::Task<SearchList> capture_login_shell_path(CaptureOptions options) {
    if (!options.shell || options.shell->empty()) co_return default_search_path(options.home);
    // Single quotes keep the markers literal, and printf %s adds no newline and interprets no
    // escapes in PATH.
    std::string script = "printf %s '" + std::string(kPathBeginMarker) + "'; printf %s \"$PATH\"; printf %s '" +
                         std::string(kPathEndMarker) + "'";
    // Started directly, not through the launcher: this runs for the app, not for a tool.
    child_process::ToolCommand command;
    command.program = *options.shell;
    // -i and -l make the shell read the start-up files that usually set PATH, and -c runs the
    // script.
    command.args = {"-ilc", script};
    command.stdin_mode = child_process::Stdio::null;
    command.stdout_mode = child_process::Stdio::piped;
    command.stderr_mode = child_process::Stdio::null;
    // Without a controlling terminal, the interactive shell cannot claim one. kill_on_drop ends
    // the shell if the capture is abandoned, for example when the task is cancelled.
    command.new_session = true;
    command.kill_on_drop = true;
    auto child = child_process::spawn_child(command);
    if (!child) co_return default_search_path(options.home);
    // Output beyond 1 MiB is dropped, which can lose the end marker; in that case the default list
    // is used.
    auto captured = co_await child_process::capture(std::move(*child), {.limit = options.limit, .keep_bytes = 1 << 20});
    if (!captured || captured->end != child_process::Captured::End::finished)
        co_return default_search_path(options.home);
    auto value = text_between_markers(utf8::to_valid_lossy(captured->out));
    if (!value) co_return default_search_path(options.home);
    std::vector<fs::path> seen;
    auto dirs = absolute_path_dirs(*value, seen);
    if (dirs.empty()) co_return default_search_path(options.home);
    co_return dirs;
}

// Any execute bit counts. stat follows links, so a link to an executable file qualifies.
bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A command containing '/' is a path: it must be absolute, and no search is done. A bare name
// resolves to the first folder in the list that holds an executable file of that name, so "npx" in
// both /a and /b gives /a/npx.
std::variant<fs::path, CommandPathError> resolve_command(std::string_view command, const SearchList& list) {
    if (command.find('/') != std::string_view::npos) {
        if (command.front() != '/') return CommandPathError{CommandPathError::Kind::relative, std::string(command), {}};
        if (is_executable_file(fs::path(command))) return fs::path(command);
        return CommandPathError{CommandPathError::Kind::not_executable, std::string(command), {}};
    }
    for (const auto& dir : list) {
        auto candidate = dir / fs::path(command);
        if (is_executable_file(candidate)) return candidate;
    }
    return CommandPathError{CommandPathError::Kind::not_found, std::string(command), list};
}

std::string CommandPathError::message() const {
    switch (kind) {
        case Kind::relative:
            return "`" + command +
                   "` is a relative path, which this app cannot resolve; use an absolute path or a bare command name "
                   "like `npx`";
        case Kind::not_executable:
            return "`" + command + "` is not an executable file";
        case Kind::not_found: {
            std::string dirs;
            for (std::size_t i = 0; i < searched.size(); ++i) {
                if (i) dirs += ", ";
                dirs += utf8::to_valid_lossy(searched[i].native());
            }
            return "command `" + command + "` not found; searched: " + dirs;
        }
    }
    return {};
}

// Joins with ':' in list order; an empty list gives an empty string.
std::string join_search_path(const SearchList& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ':';
        out += utf8::to_valid_lossy(list[i].native());
    }
    return out;
}

// --- the cache ------------------------------------------------------------------------------

// A ticket lock: waiters are served strictly in the order they arrived. A waiter whose task is
// cancelled gives its turn away instead of blocking everyone behind it.
struct SearchPathCache::State {
    // Ticket n may proceed only while serving equals n. abandoned holds tickets whose owners left
    // before their turn came. list is the cached result, empty until a capture finishes.
    explicit State(CaptureOptions o) : options(std::move(o)) {}
    CaptureOptions options;
    std::mutex mutex;
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> abandoned;
    std::optional<SearchList> list;
    runtime::Notify notify;

    // Caller holds `mutex`.
    void advance() {
        // Skips the tickets that were given up; with serving at 3 and {4, 5} abandoned, serving
        // moves to 6.
        ++serving;
        while (abandoned.erase(serving)) ++serving;
    }
};

namespace {

// Takes the next ticket when constructed. When destroyed, it passes the turn on if it holds it, or
// marks its ticket abandoned if it was still waiting. It then wakes every waiter so each one
// checks again.
class Turn {
public:
    explicit Turn(std::shared_ptr<SearchPathCache::State> state) : m_state(std::move(state)) {
        std::lock_guard lock(m_state->mutex);
        m_ticket = m_state->next_ticket++;
    }
    Turn(const Turn&) = delete;
    ~Turn() {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->serving == m_ticket)
                m_state->advance();
            else if (m_state->serving < m_ticket)
                m_state->abandoned.insert(m_ticket);
        }
        m_state->notify.notify_all();
    }
    runtime::Task<void> wait() {
        for (;;) {
            // The generation is read before serving is checked, so a notify that lands between the
            // check and the wait is already past `seen`.
            auto seen = m_state->notify.generation();
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->serving == m_ticket) co_return;
            }
            co_await m_state->notify.wait_past(seen);
        }
    }

private:
    std::shared_ptr<SearchPathCache::State> m_state;
    std::uint64_t m_ticket = 0;
};

// The bool is true only when this call ran the capture. The turn is held across the capture, so
// callers queued behind it find the list stored and return it. If this task is cancelled, the
// Turn's destructor passes the turn on.
runtime::Task<std::pair<SearchList, bool>> cached_or_capture(std::shared_ptr<SearchPathCache::State> state) {
    Turn turn(state);
    co_await turn.wait();
    {
        std::lock_guard lock(state->mutex);
        if (state->list) co_return std::pair{*state->list, false};
    }
    auto list = co_await capture_login_shell_path(state->options);
    {
        std::lock_guard lock(state->mutex);
        state->list = list;
    }
    co_return std::pair{std::move(list), true};
}

// Always captures and replaces the stored list, but still waits its turn behind any capture in
// progress.
runtime::Task<SearchList> capture_again(std::shared_ptr<SearchPathCache::State> state) {
    Turn turn(state);
    co_await turn.wait();
    auto list = co_await capture_login_shell_path(state->options);
    {
        std::lock_guard lock(state->mutex);
        state->list = list;
    }
    co_return list;
}

}  // namespace

SearchPathCache::SearchPathCache(CaptureOptions options) : m_state(std::make_shared<State>(std::move(options))) {}
SearchPathCache::~SearchPathCache() = default;

// The coroutine holds its own shared_ptr to the state, so the state lives as long as any task that
// is still running.
runtime::Task<std::pair<SearchList, bool>> SearchPathCache::get() {
    return cached_or_capture(m_state);
}
runtime::Task<SearchList> SearchPathCache::recapture() {
    return capture_again(m_state);
}

namespace {
SearchPathCache& process_cache() {
    // Allocated on first use and never deleted, so no destructor runs at exit. SHELL and HOME are
    // read only once.
    static auto* cache = new SearchPathCache(CaptureOptions::from_environment());
    return *cache;
}
}  // namespace

runtime::Task<std::pair<SearchList, bool>> search_path() {
    return process_cache().get();
}
runtime::Task<SearchList> recapture_search_path() {
    return process_cache().recapture();
}

}  // namespace ovra::tools::command_path
