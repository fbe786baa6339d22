#include "tools/connectors/mcp/client/stdio_transport.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "runtime/pipe_stream.hpp"
#include "tools/child_process/child.hpp"

#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace ovra::tools::connectors::mcp::client {

namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::connectors::mcp";

// Process groups of the servers we started and have not ended yet, in slots a signal handler
// may read (0 = free). A full table only loses the exit-time kill for the extra servers; their
// sessions still kill them on close.
constexpr std::size_t kGroupSlots = 1024;
std::atomic<int> g_groups[kGroupSlots];
struct sigaction g_previous[3];
constexpr int kEndSignals[3] = {SIGTERM, SIGINT, SIGHUP};

void kill_groups_now() {
    for (auto& slot : g_groups) {
        int group = slot.exchange(0);
        if (group > 0) ::kill(-group, SIGKILL);
    }
}

// The app ends on these by default; its servers end with it. Only signal-safe calls here.
void on_end_signal(int signal) {
    kill_groups_now();
    for (std::size_t i = 0; i < 3; ++i)
        if (kEndSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
    ::raise(signal);
}

void install_exit_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit([] { kill_groups_now(); });
        for (std::size_t i = 0; i < 3; ++i) {
            struct sigaction current {};
            if (::sigaction(kEndSignals[i], nullptr, &current) != 0) continue;
            // A handler someone else installed stays in charge.
            if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) continue;
            struct sigaction mine {};
            mine.sa_handler = on_end_signal;
            sigemptyset(&mine.sa_mask);
            g_previous[i] = current;
            ::sigaction(kEndSignals[i], &mine, nullptr);
        }
    });
}

void remember_group(int group) {
    install_exit_handlers();
    for (auto& slot : g_groups) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, group)) return;
    }
}

void forget_group(int group) {
    for (auto& slot : g_groups) {
        int expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

}  // namespace

// A group whose members are all zombies counts as gone: their reaping is up to whoever
// inherited them, which may be an init that never does.
bool process_group_running(int group) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(close_paren + 1));
        char state = 0;
        int parent = 0, process_group = 0;
        if (!(fields >> state >> parent >> process_group)) continue;
        if (process_group == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

void kill_all_stdio_servers() {
    kill_groups_now();
}

struct StdioTransport::State {
    std::mutex mutex;
    std::optional<child_process::Child> child;
    int group = -1;
    std::optional<runtime::PipeStream> input;
    int output_fd = -1;  // until the reader takes it
    int error_fd = -1;
    runtime::TaskHandle reader;
    std::size_t message_cap = kDefaultMessageCap;
    bool started = false;
    bool closed = false;

    ~State() {
        if (output_fd >= 0) ::close(output_fd);
        if (error_fd >= 0) ::close(error_fd);
        // Dropping the child kills its group (kill-on-drop) and reaps it in the background.
        if (group > 0) forget_group(group);
    }
};

namespace {

void handle_line(const InboundHandlers& handlers, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // Some servers print banners to standard output; only JSON-RPC lines count.
    if (!deliver_message_text(handlers, line))
        log::get(kLogTarget)->debug("ignoring a line that is not JSON-RPC from an MCP server");
}

// The server's output has ended or can no longer be trusted: its process group goes, and the
// launcher (our direct child) is reaped now rather than when the session is closed.
void end_server(const std::weak_ptr<StdioTransport::State>& weak) {
    auto state = weak.lock();
    if (!state) return;
    std::optional<child_process::Child> child;
    {
        std::lock_guard lock(state->mutex);
        if (state->input) state->input->close();
        if (state->child) child.emplace(std::move(*state->child));
        state->child.reset();
    }
    if (child) (void)child->kill_tree();
    // Dropping it reaps it in the background.
}

runtime::Task<void> read_messages(int fd, InboundHandlers handlers, std::weak_ptr<StdioTransport::State> weak,
                                  std::size_t cap) {
    auto adopted = runtime::PipeStream::adopt(fd);
    if (!adopted) {
        end_server(weak);
        handlers.on_closed(ClientError::closed());
        co_return;
    }
    runtime::PipeStream stream = std::move(*adopted);
    std::string pending;
    std::vector<char> buffer(64 * 1024);
    ClientError why = ClientError::closed();
    bool aborted = false;
    for (;;) {
        auto read = stream.read_some(buffer.data(), buffer.size());
        auto got = co_await std::move(read);
        if (!got || *got == 0) break;
        std::string_view chunk(buffer.data(), *got);
        std::size_t start = 0;
        bool too_large = false;
        for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
            if (pending.size() + (nl - start) > cap) {
                too_large = true;
                break;
            }
            if (pending.empty()) {
                handle_line(handlers, chunk.substr(start, nl - start));
            } else {
                pending.append(chunk.substr(start, nl - start));
                handle_line(handlers, pending);
                pending.clear();
            }
            start = nl + 1;
        }
        if (too_large || pending.size() + (chunk.size() - start) > cap) {
            why = ClientError::too_large(cap);
            break;
        }
        pending.append(chunk.substr(start));
        // The callers woken by these replies send their next requests before we ask the pipe
        // for more, which would find it empty anyway.
        if (start > 0) {
            auto yield = runtime::yield_now();
            try {
                co_await std::move(yield);
            } catch (...) {
                // Aborted meanwhile: end as an aborted read does.
                if (!runtime::is_cancellation(std::current_exception())) throw;
                aborted = true;
                break;
            }
        }
    }
    // Closing: close() ends the server itself and waits for it.
    if (!aborted) end_server(weak);
    handlers.on_closed(std::move(why));
}

runtime::Task<void> read_stderr(std::string label, int fd, std::size_t line_cap) {
    auto adopted = runtime::PipeStream::adopt(fd);
    if (!adopted) co_return;
    runtime::PipeStream stream = std::move(*adopted);
    auto log = log::get(kLogTarget);
    // The line so far, at most line_cap bytes of it: the rest of a longer line is read and
    // dropped, since it is only logged.
    std::string pending;
    bool cut = false;
    std::vector<char> buffer(8192);
    auto emit = [&](std::string_view line) {
        if (!cut && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A cut may split the last character.
        for (int i = 0; cut && i < 3 && !line.empty() && !utf8::is_valid(line); ++i) line.remove_suffix(1);
        if (!utf8::is_valid(line)) return false;
        if (log->should_log(spdlog::level::debug)) log->debug("[{}] {}", label, line);
        return true;
    };
    auto keep = [&](std::string_view part) {
        std::size_t room = line_cap - pending.size();
        if (part.size() > room) cut = true;
        pending.append(part.substr(0, std::min(room, part.size())));
    };
    for (;;) {
        auto read = stream.read_some(buffer.data(), buffer.size());
        auto got = co_await std::move(read);
        if (!got || *got == 0) break;
        std::string_view chunk(buffer.data(), *got);
        std::size_t start = 0;
        for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
            keep(chunk.substr(start, nl - start));
            if (!emit(pending)) co_return;
            pending.clear();
            cut = false;
            start = nl + 1;
        }
        keep(chunk.substr(start));
    }
    if (!pending.empty()) emit(pending);
}

}  // namespace

void spawn_stderr_reader(std::string label, int fd, std::size_t line_cap) {
    if (fd < 0) return;
    runtime::spawn(read_stderr(std::move(label), fd, std::max<std::size_t>(line_cap, 1)));
}

Result<std::shared_ptr<StdioTransport>> StdioTransport::spawn(child_process::ToolCommand command,
                                                              std::size_t message_cap) {
    command.stdin_mode = child_process::Stdio::piped;
    command.stdout_mode = child_process::Stdio::piped;
    command.stderr_mode = child_process::Stdio::piped;
    command.process_group = true;
    command.kill_on_drop = true;
    OVRA_TRY(child_process::Child child, child_process::spawn_child(command));
    auto state = std::make_shared<State>();
    state->message_cap = message_cap;
    state->group = child.pid();
    remember_group(state->group);
    auto input = runtime::PipeStream::adopt(child.release_stdin());
    state->output_fd = child.release_stdout();
    state->error_fd = child.release_stderr();
    state->child.emplace(std::move(child));
    if (!input) return std::unexpected(std::move(input.error()));
    state->input.emplace(std::move(*input));
    return std::shared_ptr<StdioTransport>(new StdioTransport(std::move(state)));
}

StdioTransport::~StdioTransport() {
    if (!m_state) return;
    m_state->reader.abort();
}

int StdioTransport::take_stderr() {
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->error_fd, -1);
}

int StdioTransport::pid() const {
    return m_state->group;
}

runtime::Task<ClientResult<void>> StdioTransport::start(InboundHandlers handlers) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->started || m_state->closed || m_state->output_fd < 0) co_return std::unexpected(ClientError::closed());
    m_state->started = true;
    int fd = std::exchange(m_state->output_fd, -1);
    m_state->reader =
        runtime::spawn(read_messages(fd, std::move(handlers), std::weak_ptr<State>(m_state), m_state->message_cap));
    co_return ClientResult<void>{};
}

runtime::Task<ClientResult<void>> StdioTransport::send(json::Json message) {
    std::string line = json::to_compact(message);
    line.push_back('\n');
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed || !m_state->input) co_return std::unexpected(ClientError::closed());
    // A server that stops reading while it keeps sending (requests of its own we answer, say)
    // would otherwise grow what waits for it without end.
    if (m_state->input->waiting() >= m_state->message_cap)
        co_return std::unexpected(ClientError::send_failed("the server is not reading its input"));
    auto written = m_state->input->write(std::move(line));
    if (!written) co_return std::unexpected(ClientError::send_failed(written.error().message));
    co_return ClientResult<void>{};
}

runtime::Task<void> StdioTransport::close() {
    auto state = m_state;
    runtime::TaskHandle reader;
    std::optional<child_process::Child> child;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return;
        state->closed = true;
        reader = state->reader;
        if (state->input) state->input->close();
        if (state->child) child.emplace(std::move(*state->child));
        state->child.reset();
    }
    reader.abort();
    auto joining = reader.join();
    co_await std::move(joining);
    int group = state->group;
    if (child) (void)child->kill_tree();
    child.reset();
    // Wait until every process of the group has been reaped, so "closed" means "gone".
    auto wait = runtime::run_blocking([group] {
        for (int i = 0; i < 400 && group > 0 && process_group_running(group); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    co_await std::move(wait);
    forget_group(group);
}

}  // namespace ovra::tools::connectors::mcp::client
