// ovra-tools: runs the program named on its command line as its child and exits with a status
// that mirrors the child's. It links nothing of the app: everything it needs arrives on its
// command line, in its environment and on its inherited standard streams.

#include "common/debug_quote.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void write_stderr(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void cannot_run(const char* program, int error) {
    write_stderr("ovra: cannot run " + ovra::utf8::debug_quote(program) + ": " + std::strerror(error) + " (os error " +
                 std::to_string(error) + ")\n");
    std::_Exit(127);
}

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        if (sig >= 1 && sig <= 126) return 128 + sig;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        write_stderr("ovra: no tool given\n");
        return 127;
    }
    // A closed output pipe must not kill the launcher before it can report the child's status;
    // the child gets SIGPIPE back at its default action below.
    std::signal(SIGPIPE, SIG_IGN);

    posix_spawnattr_t attributes;
    if (int e = posix_spawnattr_init(&attributes); e != 0) cannot_run(argv[1], e);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int e1 = posix_spawnattr_setsigdefault(&attributes, &defaults);
    int e2 = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (e1 != 0) cannot_run(argv[1], e1);
    if (e2 != 0) cannot_run(argv[1], e2);

    pid_t child = 0;
    int spawn_error = posix_spawnp(&child, argv[1], nullptr, &attributes, argv + 1, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) cannot_run(argv[1], spawn_error);

    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(child, &status, 0);
        if (done == child) break;
        if (done < 0 && errno == EINTR) continue;
        cannot_run(argv[1], errno);
    }
    return exit_code_of(status);
}
