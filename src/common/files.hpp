#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::files {

namespace fs = std::filesystem;

// "No such file or directory (os error 2)": the system's text for an errno value.
std::string os_error_text(int error_number);

// Replaces the file's whole content without ever leaving a torn file: the bytes go to a
// temporary file in the same folder, are flushed to disk, then renamed over the target. An
// existing file's permission bits are kept; a new file gets `mode_for_new` (0600 by default,
// since most of what we store is per-account state). Error texts: "{strerror} (os error N)".
Result<void> write_atomic(const fs::path& path, std::string_view bytes, unsigned mode_for_new = 0600);
// The same for the entry `name` of an open folder (a descriptor, O_PATH is enough): the
// temporary file and the rename stay inside that folder even if its path is changed meanwhile.
Result<void> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, unsigned mode_for_new = 0600);

struct AtomicWriteOptions {
    unsigned mode_for_new = 0600;
    // The new file gets `mode_for_new` even when the target exists with other bits.
    bool keep_existing_mode = true;
    // The temporary file's name in the target's folder; empty: a name of our own. It is
    // created exclusively, so a name that exists fails the write.
    std::string temp_name;
    // The folder is flushed after the rename so the rename itself survives a crash. Its failure
    // does not fail the write (the new file is in place); this hears of it.
    std::function<void(const std::string& error)> on_folder_sync_failed;
};
Result<void> write_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options);
Result<void> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                             const AtomicWriteOptions& options);

// The temporary files the writers above leave behind when the process dies between creating
// and renaming them: ".{name}.{16 hex digits}.tmp" (write_atomic's own names) and
// ".schedules-{UUID}.tmp" (the schedule store's). Nothing else matches.
bool is_stale_write_temp(std::string_view file_name);
// Removes those that are regular files directly in `dir` (no subfolders, no links); the number
// removed. Only for a process that knows no other writer is at work in the folder.
std::size_t remove_stale_write_temps(const fs::path& dir);

// An open descriptor that is closed when dropped.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
};

// What the descriptor yields from its position on, at most `limit` bytes.
Result<std::string> read_up_to(int fd, std::uint64_t limit = UINT64_MAX);

// The whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_if_exists(const fs::path& path);
Result<std::string> read(const fs::path& path);

// Creates the folder and its parents (0700 for the ones it makes).
Result<void> create_dirs(const fs::path& path);

namespace testing {
// Runs between the flush of the temporary file and the rename; a test throws from it to act
// out a crash at the worst moment.
void set_before_rename_hook(std::function<void(const fs::path& target)> hook);
}  // namespace testing

}  // namespace ovra::files
