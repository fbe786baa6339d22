/*
 * Spawns tool programs with posix_spawn and collects their output. spawn_child builds the child's
 * environment, resolves the program against the child's PATH, and connects each standard stream to
 * /dev/null, a pipe, or leaves it inherited. It returns a Child that owns the pid and the parent's
 * pipe ends. capture hands the Child to a shared CaptureState, whose run loop on a blocking thread
 * polls the pipes, a pidfd and a cancellation eventfd until the child has exited and its pipes are
 * closed, the deadline passes, or the wait is cancelled; any other ending kills the process tree.
 * AbandonGuard signals that eventfd when the awaiting coroutine is destroyed early.
 */
#include "tools/child_process/child.hpp"

#include "common/files.hpp"
#include "tools/child_process/tool_groups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace ovra::tools::child_process {

namespace {

// Setting fd to -1 makes a second call, or a destructor after a release, do nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reaps a child we no longer wait for, so it never lingers as a zombie.
void reap_in_background(int pid) {
    // The detached thread blocks in waitpid, retrying on EINTR; it captures only the pid, so it
    // can outlive the Child.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Starts from our environ unless env_clear is set, then applies command.env in order: a value sets
// or appends the variable and an empty optional removes it. For example, {PATH:"/x", HOME:none}
// replaces PATH and drops HOME. Entries without '=' are skipped.
std::vector<std::string> effective_environment(const ToolCommand& command) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!command.env_clear) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view text(*e);
            auto eq = text.find('=');
            if (eq == std::string_view::npos) continue;
            entries.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
        }
    }
    for (const auto& [name, value] : command.env) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
        if (value) {
            if (it != entries.end())
                it->second = *value;
            else
                entries.emplace_back(name, *value);
        } else if (it != entries.end()) {
            entries.erase(it);
        }
    }
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (auto& [name, value] : entries) out.push_back(name + "=" + value);
    return out;
}

// stat follows symlinks, so a link is judged by its target; any of the three execute bits counts.
bool is_executable_regular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program to hand to posix_spawn: a bare name found in the child's PATH (not ours).
Result<std::string> locate(const std::string& program, const std::vector<std::string>& environment) {
    if (program.empty()) return fail(files::os_error_text(ENOENT));
    // A name containing a slash is passed as given, with no PATH search.
    if (program.find('/') != std::string::npos) return program;
    // This list is used when the child's environment has no PATH; otherwise the last PATH= entry
    // wins.
    std::string path_value = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& e : environment)
        if (e.starts_with("PATH=")) path_value = e.substr(5);
    std::size_t start = 0;
    int last_error = ENOENT;
    for (;;) {
        auto end = path_value.find(':', start);
        std::string dir = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH element means the current directory, so "/usr/bin:" tries "/usr/bin/prog"
        // and then "./prog".
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_regular(candidate)) return candidate;
        // A candidate that exists but is not an executable regular file makes the final error
        // EACCES, so "found but unusable" is reported instead of "not found".
        if (::access(candidate.c_str(), F_OK) == 0) last_error = EACCES;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fail(files::os_error_text(last_error));
}

// Owns the action list, the attributes and three pipe pairs. Any pipe end that spawn_child does
// not take is closed here, including the child's ends after spawning, so the parent's reads see
// end-of-file once the child closes its copies.
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int fds[6] = {-1, -1, -1, -1, -1, -1};  // stdin r/w, stdout r/w, stderr r/w
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int& fd : fds) close_fd(fd);
    }
};

// Returns 0 or an errno value, as the posix_spawn functions do. For a pipe, the child gets stdin's
// read end (pair[0]) or the write end of stdout/stderr (pair[1]), and the parent keeps the other
// end.
int stream_setup(SpawnResources& r, Stdio mode, int target, int* pair) {
    if (mode == Stdio::null)
        return posix_spawn_file_actions_addopen(&r.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    if (mode == Stdio::piped) {
        if (::pipe2(pair, O_CLOEXEC) != 0) return errno;
        // dup2 in the child clears close-on-exec on the standard descriptor only.
        return posix_spawn_file_actions_adddup2(&r.actions, target == 0 ? pair[0] : pair[1], target);
    }
    return 0;
}

}  // namespace

// The source's pid and descriptors become -1, so its destructor neither closes, kills nor reaps.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_stdin(std::exchange(other.m_stdin, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)),
      m_stderr(std::exchange(other.m_stderr, -1)),
      m_group(other.m_group),
      m_kill_on_drop(other.m_kill_on_drop),
      m_reaped(other.m_reaped) {}

Child::~Child() {
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
    // Only a live, unreaped pid needs attention: it is killed when kill_on_drop is set, and reaped
    // in the background either way.
    if (m_pid > 0 && !m_reaped) {
        if (m_kill_on_drop) (void)kill_tree();
        reap_in_background(m_pid);
    }
}

// Ownership of the descriptor passes to the caller; the Child will no longer close it.
int Child::release_stdin() {
    return std::exchange(m_stdin, -1);
}
int Child::release_stdout() {
    return std::exchange(m_stdout, -1);
}
int Child::release_stderr() {
    return std::exchange(m_stderr, -1);
}

Result<void> Child::kill_tree() const {
    if (m_pid <= 0) return {};
    // With a group, -pid addresses the whole group whose id is the leader's pid; ESRCH, meaning
    // nothing is left to signal, counts as success.
    int rc = m_group ? ::kill(-m_pid, SIGKILL) : ::kill(m_pid, SIGKILL);
    if (rc != 0 && errno != ESRCH) return fail(files::os_error_text(errno));
    return {};
}

Result<Child> spawn_child(const ToolCommand& command) {
    auto environment = effective_environment(command);
    OVRA_TRY(std::string file, locate(command.program, environment));

    SpawnResources r;
    // Pairs sit at fds[0..1] for stdin, fds[2..3] for stdout and fds[4..5] for stderr; on an early
    // return, SpawnResources closes whatever was opened.
    if (int e = stream_setup(r, command.stdin_mode, 0, &r.fds[0]); e != 0) return fail(files::os_error_text(e));
    if (int e = stream_setup(r, command.stdout_mode, 1, &r.fds[2]); e != 0) return fail(files::os_error_text(e));
    if (int e = stream_setup(r, command.stderr_mode, 2, &r.fds[4]); e != 0) return fail(files::os_error_text(e));
    if (command.workdir) {
        if (int e = posix_spawn_file_actions_addchdir_np(&r.actions, command.workdir->c_str()); e != 0)
            return fail(files::os_error_text(e));
    }
    // The child gets its three standard streams and nothing else of ours, even descriptors
    // that some library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);

    // The child gets every signal back at its default disposition and an empty mask, so signals we
    // ignore or block don't carry over.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&r.attributes, &all);
    posix_spawnattr_setsigmask(&r.attributes, &none);
    // setsid also makes the child a process group leader, so both branches give a group whose id
    // is the pid, which kill_tree relies on.
    if (command.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (command.process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's pid.
        posix_spawnattr_setpgroup(&r.attributes, 0);
    }
    posix_spawnattr_setflags(&r.attributes, flags);

    std::vector<char*> argv;
    // argv[0] is the program as written, not the resolved path.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (int e = ::posix_spawn(&pid, file.c_str(), &r.actions, &r.attributes, argv.data(), envp.data()); e != 0)
        return fail(files::os_error_text(e));

    Child child;
    child.m_pid = pid;
    child.m_group = command.process_group || command.new_session;
    // A job the program leaves behind keeps the group alive after the call; the app ends it
    // when it ends itself.
    if (child.m_group) remember_tool_group(pid);
    child.m_kill_on_drop = command.kill_on_drop;
    // The parent keeps stdin's write end and the read ends of stdout and stderr.
    child.m_stdin = std::exchange(r.fds[1], -1);
    child.m_stdout = std::exchange(r.fds[2], -1);
    child.m_stderr = std::exchange(r.fds[4], -1);
    return child;
}

// Shared between the awaiting task and the blocking wait: the task may be gone (cancelled)
// while the wait still runs.
struct CaptureState {
    explicit CaptureState(Child c) : child(std::move(c)) {}
    Child child;
    // The eventfd that AbandonGuard writes to wake the poll; capture sets it before run starts.
    int cancel_fd = -1;
    // Set after run returns; once it is true, AbandonGuard skips the kill.
    std::atomic<bool> done{false};
    Captured captured;
    std::optional<std::string> error;

    ~CaptureState() { close_fd(cancel_fd); }

    // Blocking reap for a child that had not exited when the loop ended; it is called after the
    // kill.
    void reap() {
        int status = 0;
        while (::waitpid(child.pid(), &status, 0) < 0 && errno == EINTR) {
        }
        child.mark_reaped();
    }

    // Keeps at most keep bytes of each stream and flags overflow. The child's exit is detected
    // through a pidfd, or by WNOHANG checks when pidfd_open fails.
    void run(runtime::Clock::time_point deadline, std::size_t keep) {
        struct Stream {
            int fd;
            std::string* data;
            bool* overflow;
        };
        // Taking the read ends out of child makes run responsible for closing them.
        Stream streams[2] = {{child.release_stdout(), &captured.out, &captured.out_overflow},
                             {child.release_stderr(), &captured.err, &captured.err_overflow}};
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
        if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        bool exited = false;
        bool cancelled = false;
        char buffer[65536];
        auto finish_streams = [&] {
            for (auto& s : streams) close_fd(s.fd);
            close_fd(pidfd);
        };
        for (;;) {
            // Without a pidfd, exit is checked every round; the 20 ms poll cap below bounds how
            // late the exit is noticed.
            if (!exited && pidfd < 0) {
                int status = 0;
                pid_t r = ::waitpid(child.pid(), &status, WNOHANG);
                if (r == child.pid()) {
                    exited = true;
                    captured.wait_status = status;
                    child.mark_reaped();
                }
            }
            // Exit alone is not enough: the pipes are read to end-of-file so output written just
            // before exit is kept, and a descendant holding them open keeps the loop going until
            // the deadline.
            if (exited && streams[0].fd < 0 && streams[1].fd < 0) break;
            auto now = runtime::Clock::now();
            if (now >= deadline) {
                captured.end = Captured::End::timed_out;
                break;
            }
            pollfd fds[4];
            int count = 0;
            int index_of[4];
            for (int i = 0; i < 2; ++i)
                if (streams[i].fd >= 0) {
                    fds[count] = {streams[i].fd, POLLIN, 0};
                    index_of[count++] = i;
                }
            // After exit the pidfd is left out, so its lasting readiness does not spin the loop.
            if (!exited && pidfd >= 0) {
                fds[count] = {pidfd, POLLIN, 0};
                index_of[count++] = 2;
            }
            fds[count] = {cancel_fd, POLLIN, 0};
            index_of[count++] = 3;
            // The +1 keeps a sub-millisecond remainder from truncating to a zero timeout and
            // spinning; 0.4 ms left gives 1 ms.
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            // Without a pidfd, the poll waits at most 20 ms between exit checks; otherwise up to
            // 60 s, since the pidfd wakes it.
            int wait_ms = static_cast<int>(std::min<long long>(remaining, pidfd < 0 && !exited ? 20 : 60'000));
            int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                error = files::os_error_text(errno);
                break;
            }
            for (int k = 0; k < count; ++k) {
                if (fds[k].revents == 0) continue;
                int which = index_of[k];
                if (which == 3) {
                    cancelled = true;
                } else if (which == 2) {
                    reap_into(exited);
                } else {
                    auto& s = streams[which];
                    ssize_t n = ::read(s.fd, buffer, sizeof buffer);
                    if (n > 0) {
                        // Bytes beyond keep are still read and discarded so the child never blocks
                        // on a full pipe. For example, with keep 10, 8 stored and 5 read: room is
                        // 2, take is 2, and overflow is set.
                        std::size_t room = keep > s.data->size() ? keep - s.data->size() : 0;
                        std::size_t take = std::min(room, static_cast<std::size_t>(n));
                        s.data->append(buffer, take);
                        if (take < static_cast<std::size_t>(n)) *s.overflow = true;
                    } else if (n == 0) {
                        // End-of-file closes the stream, which drops out of the next poll set.
                        close_fd(s.fd);
                    } else if (errno != EINTR && errno != EAGAIN) {
                        error = files::os_error_text(errno);
                    }
                }
            }
            if (cancelled || error) break;
        }
        finish_streams();
        // A time-out, a cancellation or an error: stop the whole tree, including jobs that
        // outlived the leader while holding its output open.
        bool complete = exited && !cancelled && captured.end == Captured::End::finished && !error;
        if (!complete) {
            if (auto killed = child.kill_tree(); !killed) captured.kill_error = killed.error().message;
            // An exited child was already reaped in the loop, so only one that has not exited
            // needs the blocking reap after the kill.
            if (!exited) reap();
        }
    }

    // Non-blocking reap after the pidfd became ready; exited stays false if waitpid does not yet
    // report the pid.
    void reap_into(bool& exited) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(child.pid(), &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == child.pid()) {
            exited = true;
            captured.wait_status = status;
            child.mark_reaped();
        }
    }
};

namespace {

// Lives in the awaiting coroutine's frame: if the frame goes away before the wait finished
// (the call was abandoned), the child's tree is killed now and the wait told to stop.
struct AbandonGuard {
    // Shared with the blocking lambda, so the state outlives whichever side finishes last.
    std::shared_ptr<CaptureState> state;
    ~AbandonGuard() {
        if (state->done.load()) return;
        (void)state->child.kill_tree();
        std::uint64_t one = 1;
        // A nonzero counter makes the eventfd readable, which ends the poll in run.
        [[maybe_unused]] auto n = ::write(state->cancel_fd, &one, sizeof one);
    }
};

}  // namespace

runtime::Task<Result<Captured>> capture(Child child, CaptureOptions options) {
    auto state = std::make_shared<CaptureState>(std::move(child));
    // Non-blocking and close-on-exec, so later spawns don't inherit it.
    state->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->cancel_fd < 0) {
        int e = errno;
        (void)state->child.kill_tree();
        co_return fail(files::os_error_text(e));
    }
    // From here, leaving or destroying this frame before done is set kills the tree and wakes the
    // wait.
    AbandonGuard guard{state};
    auto deadline = runtime::Clock::now() + options.limit;
    std::size_t keep = options.keep_bytes;
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto wait = [state, deadline, keep] {
        state->run(deadline, keep);
        // Set only after run has killed and reaped as needed, so the guard skips its kill only
        // when nothing remains.
        state->done.store(true);
    };
    co_await runtime::run_blocking(std::move(wait));
    // An error takes precedence over captured output, and a failed kill is appended to its
    // message; a time-out is not an error and comes back in captured.end.
    if (state->error) {
        std::string message = *state->error;
        if (!state->captured.kill_error.empty())
            message += "; failed to stop process tree: " + state->captured.kill_error;
        co_return fail(message);
    }
    co_return std::move(state->captured);
}

}  // namespace ovra::tools::child_process
