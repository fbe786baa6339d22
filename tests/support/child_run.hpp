/*
 * Forks and execs the program named by args[0] with stdout and stderr on separate pipes and stdin
 * on /dev/null. It reads both pipes until each reaches end of file, then reaps the child and
 * returns what it printed and its wait status. The caller reads how it ended through exited() and
 * exit_code().
 */
#pragma once

// Runs a real program for a test and collects what it printed and how it ended. Arguments and
// environment are raw bytes. `before_exec` runs in the forked child and may only make
// async-signal-safe calls (sigaction, sigprocmask...).

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace ovra::test {

struct ChildRun {
    int pid = 0;
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited() const { return WIFEXITED(wait_status); }
    // Gives -1 when the child ended by a signal rather than by exit.
    int exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
};

inline ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr,
                          void (*before_exec)() = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // With no env the child inherits this process's environ; an empty vector gives it an empty
    // environment.
    if (env) {
        for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd program, except the copies dup2 makes on 1
    // and 2, which do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    ChildRun run;
    run.pid = ::fork();
    if (run.pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (before_exec) before_exec();
        ::execve(argv[0], argv.data(), env ? envp.data() : environ);
        ::_exit(126);
    }
    ::close(out[1]);
    ::close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    // Both pipes are read as data arrives, so a child that fills one pipe never blocks while the
    // other is being waited on.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    while (::waitpid(run.pid, &run.wait_status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

}  // namespace ovra::test
