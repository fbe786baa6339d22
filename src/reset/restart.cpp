#include "reset/reset.hpp"

#include "common/files.hpp"
#include "common/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace ovra::reset {
namespace {

// Nothing the old image opened may live on unseen in the new one: a leaked bus socket would
// keep the single-instance name owned by a connection nobody reads.
void close_on_exec_from(int first) {
    if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd < first || fd == own) continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

Result<void> restart_process(const std::string& executable) {
    auto cmdline = files::read("/proc/self/cmdline");
    if (!cmdline) return std::unexpected(std::move(cmdline.error()));
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline->size();) {
        auto end = cmdline->find('\0', start);
        if (end == std::string::npos) end = cmdline->size();
        args.emplace_back(cmdline->substr(start, end - start));
        start = end + 1;
    }
    if (args.empty()) args.emplace_back("ovra-desktop");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    close_on_exec_from(3);
    // The new image inherits this thread's signal mask; it must start with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(executable.c_str(), argv.data());
    return fail(files::os_error_text(errno));
}

}  // namespace ovra::reset
