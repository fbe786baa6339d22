#pragma once

// Starting a ToolCommand and collecting what it prints, without ever blocking a runtime worker:
// the waiting happens on the blocking pool and ends early when the caller's task is cancelled.

#include "common/error.hpp"
#include "runtime/task.hpp"
#include "tools/child_process/tool_command.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace ovra::tools::child_process {

// A started child. Move-only. Dropping it closes our pipe ends; a child that was not waited
// for is killed when the command asked for kill-on-drop (its whole group when it leads one),
// and reaped in the background either way.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    int pid() const { return m_pid; }
    // Our ends of the piped streams, or -1. All are close-on-exec.
    int stdin_fd() const { return m_stdin; }
    int stdout_fd() const { return m_stdout; }
    int stderr_fd() const { return m_stderr; }

    // SIGKILL to the child's group when it leads one, else to the child. A group that is
    // already gone counts as stopped. Error: the system's text.
    Result<void> kill_tree() const;

    // Hands our end of a piped stream to the caller, who closes it; -1 when not piped.
    int release_stdin();
    int release_stdout();
    int release_stderr();

private:
    friend Result<Child> spawn_child(const ToolCommand& command);
    friend struct CaptureState;
    Child() = default;
    void mark_reaped() { m_reaped = true; }

    int m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    bool m_group = false;
    bool m_kill_on_drop = false;
    bool m_reaped = false;
};

// Starts the command: streams as asked, every other descriptor closed in the child, signals at
// their defaults and an empty mask. A bare program name is looked up in the PATH that the
// command's own environment carries. Error: the system's text ("No such file or directory
// (os error 2)").
Result<Child> spawn_child(const ToolCommand& command);

struct CaptureOptions {
    runtime::Duration limit = std::chrono::seconds(30);
    // What is kept of each stream; the rest is read and dropped so the child never stalls on a
    // full pipe.
    std::size_t keep_bytes = 256 * 1024;
};

struct Captured {
    enum class End { finished, timed_out };
    End end = End::finished;
    int wait_status = 0;  // as waitpid reports it (finished only)
    std::string out;      // at most keep_bytes
    std::string err;
    bool out_overflow = false;  // more than keep_bytes arrived
    bool err_overflow = false;
    std::string kill_error;  // set when the tree could not be stopped after a time-out
};

// Waits until the child has exited and both piped streams are closed, or the limit passes; on
// the limit the child's tree is killed and reaped. If the calling task is cancelled, the tree
// is killed at once. Error: a failure while waiting or reading (its system text), after the
// tree was killed.
runtime::Task<Result<Captured>> capture(Child child, CaptureOptions options);

}  // namespace ovra::tools::child_process
