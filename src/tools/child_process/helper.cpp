/*
 * Keeps a copy of the helper tree under the data folder identical to the tree shipped beside the
 * executable. Both trees are listed depth first in a fixed order, and the listings and each file's
 * bytes are compared; on any difference the copy is deleted and rebuilt entry by entry from the
 * source listing. install_tools_helper runs that check-and-repair under one process-wide mutex.
 * Start-up runs it once and records the source and destination pair, and tools_helper_launcher
 * uses that pair to check again before each tool start. Failures carry only a kind name derived
 * from errno.
 */
#include "tools/child_process/helper.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "core/paths.hpp"
#include "core/process_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace ovra::tools::child_process {
namespace {

namespace fs = std::filesystem;

using Expected = std::expected<void, HelperError>;

// Turns an errno value into the error type these helpers return, named by io_error_kind; for
// example ENOENT becomes "NotFound".
std::unexpected<HelperError> io_failure(int error_number) {
    return std::unexpected(HelperError{io_error_kind(error_number)});
}

using files::Fd;

// The install lock. A std::mutex cannot be poisoned, which matches taking over a lock whose
// holder failed.
std::mutex g_install_mutex;

// Null until record runs. It is published with a release store and read with an acquire load, so a
// reader that sees the pointer also sees the finished pair. The object is never deleted, so a
// reader's pointer stays valid.
std::atomic<const ToolsHelper*> g_helper{nullptr};
// Only the first record call stores its pair; a later call with any other pair is ignored.
std::once_flag g_helper_once;

void record(const ToolsHelper& helper) {
    std::call_once(g_helper_once, [&] { g_helper.store(new ToolsHelper(helper), std::memory_order_release); });
}

// Appends entries relative to root, and a folder goes in before its contents. lstat is used, so a
// symbolic link is neither a regular file nor a folder and is rejected rather than followed.
Expected list_into(const fs::path& root, const fs::path& relative, std::vector<HelperTreeEntry>& out) {
    fs::path full = relative.empty() ? root : root / relative;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return io_failure(errno);
    if (S_ISREG(st.st_mode)) {
        out.push_back({relative, true});
        return {};
    }
    // A link, device, socket or fifo anywhere in the tree fails the whole listing.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(HelperError{"InvalidData"});
    out.push_back({relative, false});
    DIR* dir = ::opendir(full.c_str());
    if (!dir) return io_failure(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on error. errno is cleared first so that a non-zero
    // value afterwards means a read error.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) return io_failure(read_error);
    // The sort makes the order independent of how the file system stores the folder, so two
    // identical trees give equal listings.
    std::sort(names.begin(), names.end());  // std::string compares as bytes (char_traits)
    for (const auto& name : names) {
        // Paths are built from an empty root, so entries read "a" and "a/b" rather than starting
        // with the root.
        auto child = list_into(root, relative.empty() ? fs::path(name) : relative / name, out);
        if (!child) return child;
    }
    return {};
}

// Any failure to open or read gives nothing, and is_current counts that as a mismatch. O_NOFOLLOW
// makes a link in the final position fail to open.
std::optional<std::string> read_whole(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) return std::nullopt;
    auto content = files::read_up_to(file.fd);
    if (!content) return std::nullopt;
    return std::move(*content);
}

// First compares the listings (paths, kinds and order), then the bytes of each file. For example,
// a copy with one extra file gives a longer listing and fails before any file is read. Permission
// bits are not compared.
bool is_current(const ToolsHelper& helper) {
    auto source = list_helper_tree(helper.source);
    auto destination = list_helper_tree(helper.destination);
    if (!source || !destination || *source != *destination) return false;
    for (const auto& entry : *source) {
        if (!entry.is_file) continue;
        auto a = read_whole(helper.source / entry.relative);
        auto b = read_whole(helper.destination / entry.relative);
        if (!a || !b || *a != *b) return false;
    }
    return true;
}

// A destination that does not exist counts as already removed. lstat means a link at the
// destination is removed itself, not its target.
Expected remove_destination(const fs::path& destination) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return io_failure(errno);
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(destination, ec);  // does not follow links inside the tree
    } else {
        fs::remove(destination, ec);
    }
    if (ec) return io_failure(ec.value());
    return {};
}

// Tries a clone first, then copy_file_range, then plain read and write. Each strategy is used only
// when the one before it is unavailable for this pair of files.
Expected copy_data(int from, int to) {
    // A clone shares the blocks on file systems that support it; otherwise the kernel copies.
    if (::ioctl(to, FICLONE, from) == 0) return {};
    for (;;) {
        // With null offsets, copy_file_range advances both file offsets, so repeating it continues
        // where the last call stopped. A return of 0 means the end of the source.
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        // These errors mean this kind of copy is unavailable here. Data may already have been
        // written, so the fallback below rewinds both files and truncates the target before
        // starting over.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return io_failure(errno);
    }
    // Plain read and write, for file systems that support neither.
    if (::lseek(from, 0, SEEK_SET) < 0 || ::ftruncate(to, 0) != 0 || ::lseek(to, 0, SEEK_SET) < 0)
        return io_failure(errno);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure(errno);
        }
        if (n == 0) return {};
        // write may take only part of the buffer, so it is repeated until all n bytes are out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return io_failure(errno);
            }
            done += w;
        }
    }
}

// O_EXCL makes this fail rather than overwrite an existing file; reinstall removed the destination
// beforehand.
Expected copy_helper_file(const fs::path& from, const fs::path& to) {
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (source.fd < 0) return io_failure(errno);
    struct stat st {};
    if (::fstat(source.fd, &st) != 0) return io_failure(errno);
    mode_t mode = st.st_mode & 07777;
    // The file is created with owner bits only while its data is written. fchmod then applies the
    // full 07777 mode of the source, including setuid, setgid and sticky bits.
    Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0700));
    if (target.fd < 0) return io_failure(errno);
    if (auto copied = copy_data(source.fd, target.fd); !copied) return copied;
    // The permission bits are the source's exactly, whatever the umask.
    if (::fchmod(target.fd, mode) != 0) return io_failure(errno);
    return {};
}

// Folders come before their contents in the listing, so every file's parent folder exists by the
// time the file is copied. The root entry has an empty relative path and maps to the destination
// itself.
Expected reinstall(const ToolsHelper& helper) {
    if (auto removed = remove_destination(helper.destination); !removed) return removed;
    auto entries = list_helper_tree(helper.source);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        fs::path target = entry.relative.empty() ? helper.destination : helper.destination / entry.relative;
        if (entry.is_file) {
            if (auto copied = copy_helper_file(helper.source / entry.relative, target); !copied) return copied;
        } else {
            std::error_code ec;
            fs::create_directories(target, ec);  // 0777 less the umask
            if (ec) return io_failure(ec.value());
        }
    }
    return {};
}

}  // namespace

// Errors not listed here map to "Other".
std::string io_error_kind(int error_number) {
    switch (error_number) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ENOSPC:
            return "StorageFull";
        case ELOOP:
            return "FilesystemLoop";
        case EINVAL:
            return "InvalidInput";
        case EINTR:
            return "Interrupted";
        default:
            return "Other";
    }
}

// The first entry is the root itself, with an empty path. If listing fails, the entries gathered
// so far are discarded.
std::expected<std::vector<HelperTreeEntry>, HelperError> list_helper_tree(const fs::path& root) {
    std::vector<HelperTreeEntry> entries;
    if (auto listed = list_into(root, {}, entries); !listed) return std::unexpected(listed.error());
    return entries;
}

// The lock is held across both the check and the repair, so two callers never remove and copy at
// the same time. The launcher path is returned whether or not the tree contains it.
std::expected<fs::path, HelperError> install_tools_helper(const ToolsHelper& helper) {
    std::lock_guard lock(g_install_mutex);
    fs::path launcher = helper.destination / kHelperLauncherPath;
    if (is_current(helper)) return launcher;
    if (auto installed = reinstall(helper); !installed) return std::unexpected(installed.error());
    return launcher;
}

// Checks the copy again on every call, which reads every file of both trees. A failure is logged,
// and nothing is returned so the program starts directly.
std::optional<fs::path> tools_helper_launcher() {
    const ToolsHelper* helper = g_helper.load(std::memory_order_acquire);
    if (!helper) return std::nullopt;
    auto launcher = install_tools_helper(*helper);
    if (!launcher) {
        log::get("ovra_lib::tools::child_process::helper")->warn("tools helper not usable: {}", launcher.error().kind);
        return std::nullopt;
    }
    return *launcher;
}

// Each early return leaves no pair recorded, so later tool starts get no launcher and run their
// programs directly.
void install_helper_at_startup() {
    fs::path data_dir = core::data_dir();
    if (data_dir.empty()) return;
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !executable.has_parent_path()) return;
    // On Linux the bundle sits beside the executable rather than in a bundle's Helpers folder.
    ToolsHelper helper{executable.parent_path() / kHelperBundleName, data_dir / kHelperBundleName};
    // Silent when no bundle sits beside the executable.
    if (!fs::is_directory(helper.source, ec)) return;
    auto installed = install_tools_helper(helper);
    if (!installed) {
        log::get("ovra_lib::tools::child_process")->warn("tools helper not installed: {}", installed.error().kind);
        return;
    }
    // The pair is recorded only after a successful install.
    record(helper);
}

namespace testing {
// Subject to the same first-call-wins rule as start-up.
void record_tools_helper(const ToolsHelper& helper) {
    record(helper);
}
}  // namespace testing

}  // namespace ovra::tools::child_process
