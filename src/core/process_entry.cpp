#include "core/process_entry.hpp"

#include "common/files.hpp"
#include "common/utf8.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ovra::core {
namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Set once, then only read: the pointer is published with release/acquire so readers never
// see a half-built path.
std::atomic<const std::filesystem::path*> g_own_executable{nullptr};
std::once_flag g_own_executable_once;

void publish(std::optional<std::filesystem::path> path) {
    std::call_once(g_own_executable_once, [&] {
        if (path) g_own_executable.store(new std::filesystem::path(std::move(*path)), std::memory_order_release);
    });
}

}  // namespace

bool is_disclaimed_exec(int argc, char** argv) {
    return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kExecDisclaimedFlag;
}

std::vector<std::string> collect_disclaimed_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

Error exec_disclaimed(const std::vector<std::string>& args) {
    if (args.empty()) return Error{"no program given"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) return Error{"argument contains NUL"};
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // The new image starts with every signal at its default action and nothing blocked,
    // whatever the parent left ignored or masked. Signals that cannot be changed (SIGKILL,
    // SIGSTOP, the C library's own real-time signals) refuse with EINVAL; that is expected.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) return Error{files::os_error_text(errno)};

    ::execvp(argv[0], argv.data());
    return Error{files::os_error_text(errno)};
}

void run_disclaimed_exec(int argc, char** argv) {
    auto args = collect_disclaimed_args(argc, argv);
    Error error = exec_disclaimed(args);
    std::string program = args.empty() ? std::string() : args.front();
    std::string line = "ovra: cannot run " + utf8::debug_quote(program) + ": " + error.message + "\n";
    write_all(STDERR_FILENO, line);
    std::_Exit(127);
}

void OwnExecutable::record() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty() || !path.is_absolute()) {
        publish(std::nullopt);
        return;
    }
    publish(std::move(path));
}

std::optional<std::filesystem::path> OwnExecutable::get() {
    const auto* path = g_own_executable.load(std::memory_order_acquire);
    if (!path) return std::nullopt;
    return *path;
}

void OwnExecutable::record_for_testing(const std::filesystem::path& path) {
    publish(path);
}

}  // namespace ovra::core
