/*
 * Provides file helpers built on POSIX descriptors: an owning descriptor, bounded reads,
 * whole-file replacement that survives a crash, and removal of the temporaries that replacement
 * can leave behind. Every write goes through write_atomic_at, which writes a uniquely named
 * temporary beside the target, flushes it, runs the test hook, renames it over the target and then
 * flushes the folder; the path-based overloads only open the folder and forward. The hook is the
 * one piece of shared state and is guarded by g_hook_mutex. Every failure is reported as a text
 * built by os_error_text.
 */
#include "common/files.hpp"

#include "common/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace ovra::files {
namespace {

// Guards g_before_rename, which set_before_rename_hook writes and write_atomic_at reads, possibly
// from different threads.
std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_before_rename;

}  // namespace

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

// Closes the descriptor it held before taking the other's, and leaves the other at -1 so its
// destructor closes nothing; self-assignment changes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

// Reads in chunks of at most 64 KiB until end of file or the limit: with limit 100000 it asks for
// 65536 bytes, then 34464. A read cut by a signal is retried; any other failure discards what was
// already read.
Result<std::string> read_up_to(int fd, std::uint64_t limit) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, unsigned mode_for_new) {
    AtomicWriteOptions options;
    options.mode_for_new = mode_for_new;
    return write_atomic(path, bytes, options);
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // O_PATH is enough, because the descriptor only anchors the fstatat, openat and renameat calls
    // that follow.
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return fail(os_error_text(errno));
    return write_atomic_at(dir.fd, path.filename().string(), bytes, options);
}

Result<void> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes, unsigned mode_for_new) {
    AtomicWriteOptions options;
    options.mode_for_new = mode_for_new;
    return write_atomic_at(dir_fd, name, bytes, options);
}

Result<void> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                             const AtomicWriteOptions& options) {
    unsigned mode = options.mode_for_new;
    struct stat st {};
    // fstatat follows links, so the bits come from whatever the name points at; if the target is
    // missing or keep_existing_mode is off, mode_for_new stays.
    if (options.keep_existing_mode && ::fstatat(dir_fd, name.c_str(), &st, 0) == 0) mode = st.st_mode & 07777;

    // The default name is ".{name}.{16 hex digits}.tmp", since hex_token(8) yields two digits per
    // byte; is_stale_write_temp recognises exactly this shape.
    std::string temp = options.temp_name.empty() ? "." + name + "." + random::hex_token(8) + ".tmp" : options.temp_name;
    // O_EXCL makes an existing file at the temp name fail the write instead of being reused, and
    // O_NOFOLLOW refuses to open through a symbolic link at that name.
    Fd file(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.fd < 0) return fail(os_error_text(errno));
    // Every failure from here on calls this, so no partial temporary is left beside the target.
    auto cleanup = [&] { ::unlinkat(dir_fd, temp.c_str(), 0); };
    // open() applies the umask; the stored mode must match the old file exactly.
    if (::fchmod(file.fd, mode) != 0) {
        int e = errno;
        cleanup();
        return fail(os_error_text(e));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            cleanup();
            return fail(os_error_text(e));
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the target name on an
    // empty or torn file.
    if (::fsync(file.fd) != 0) {
        int e = errno;
        cleanup();
        return fail(os_error_text(e));
    }
    ::close(file.fd);
    // Marks the descriptor as closed so the Fd destructor does not close it a second time.
    file.fd = -1;
    {
        std::function<void(const fs::path&)> hook;
        {
            std::lock_guard lock(g_hook_mutex);
            // The hook is copied under the lock and run outside it, so a hook may itself call
            // set_before_rename_hook without deadlocking.
            hook = g_before_rename;
        }
        if (hook) {
            try {
                // The hook receives only the target's name; if it throws, the temporary is removed
                // and the exception reaches the caller while the target still holds its old
                // content.
                hook(fs::path(name));
            } catch (...) {
                cleanup();
                throw;
            }
        }
    }
    // renameat replaces the target in one step, so readers see either the old content or the new
    // one.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        int e = errno;
        cleanup();
        return fail(os_error_text(e));
    }
    // Make the rename itself durable; the folder may be held for lookups only.
    Fd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Records whichever failed first, opening or flushing the folder; neither failure changes the
    // result of the write.
    int sync_error = dir.fd < 0 ? errno : 0;
    if (dir.fd >= 0 && ::fsync(dir.fd) != 0) sync_error = errno;
    if (sync_error != 0 && options.on_folder_sync_failed) options.on_folder_sync_failed(os_error_text(sync_error));
    return {};
}

Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        // Only ENOENT means absent; any other open error, such as EACCES, is returned as a
        // failure.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(os_error_text(errno));
    }
    OVRA_TRY(std::string out, read_up_to(file.fd));
    return std::optional<std::string>(std::move(out));
}

Result<std::string> read(const fs::path& path) {
    OVRA_TRY(auto content, read_if_exists(path));
    // A missing file becomes a failure carrying the same text that open would have produced.
    if (!content) return fail(os_error_text(ENOENT));
    return std::move(*content);
}

Result<void> create_dirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

namespace testing {
void set_before_rename_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_rename = std::move(hook);
}
}  // namespace testing

namespace {

bool lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// 8-4-4-4-12 lower-case hex digits, as random::uuid_v4 writes them.
bool uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !lower_hex(text.substr(i, 1))) return false;
    }
    return true;
}

}  // namespace

bool is_stale_write_temp(std::string_view file_name) {
    constexpr std::string_view kTail = ".tmp";
    // Example: ".a.0123456789abcdef.tmp" passes; its stem "a.0123456789abcdef" has 18 characters,
    // with the dot at index 1 followed by 16 hex digits.
    if (file_name.size() <= 1 + kTail.size() || file_name[0] != '.' || !file_name.ends_with(kTail)) return false;
    std::string_view stem = file_name.substr(1, file_name.size() - 1 - kTail.size());
    constexpr std::string_view kSchedules = "schedules-";
    if (stem.starts_with(kSchedules) && uuid_text(stem.substr(kSchedules.size()))) return true;
    // "{name}.{16 hex}" with a name of at least one character.
    constexpr std::size_t kToken = 16;
    // A stem shorter than 18 characters cannot hold a one-character name, the dot and the 16
    // digits.
    if (stem.size() < kToken + 2 || stem[stem.size() - kToken - 1] != '.') return false;
    return lower_hex(stem.substr(stem.size() - kToken));
}

std::size_t remove_stale_write_temps(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    // An error opening or advancing the listing ends the loop quietly, and the count so far is
    // returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_stale_write_temp(it->path().filename().string())) continue;
        std::error_code kind_ec;
        // is_regular_file follows links, so is_symlink is also checked to skip a link that points
        // to a regular file; a file that cannot be removed is simply not counted.
        if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec)) ++removed;
    }
    return removed;
}

}  // namespace ovra::files
