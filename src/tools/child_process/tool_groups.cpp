/*
 * Keeps a process-wide list of tool group ids under a mutex, and each call first drops groups that
 * no longer have members. end_tool_groups takes the whole list out under the lock and signals
 * outside it, so other threads are not held up during the grace wait.
 */
#include "tools/child_process/tool_groups.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace ovra::tools::child_process {
namespace {

std::mutex g_mutex;
std::vector<int> g_groups;

// A group id stays taken while any member lives, so an id that answers is still ours.
bool has_member(int group) {
    // Signal 0 only probes for existence. EPERM means members exist but cannot be signalled, so
    // the group still counts as alive.
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

void forget_empty_groups() {
    std::erase_if(g_groups, [](int group) { return !has_member(group); });
}

}  // namespace

void remember_tool_group(int group) {
    // With 0 or a negative id, -group would address the caller's own group or a single process.
    if (group <= 0) return;
    std::lock_guard lock(g_mutex);
    forget_empty_groups();
    if (std::find(g_groups.begin(), g_groups.end(), group) == g_groups.end()) g_groups.push_back(group);
}

std::vector<int> live_tool_groups() {
    std::lock_guard lock(g_mutex);
    forget_empty_groups();
    return g_groups;
}

void end_tool_groups(std::chrono::milliseconds grace) {
    std::vector<int> groups;
    {
        std::lock_guard lock(g_mutex);
        forget_empty_groups();
        // The registry is left empty. Groups remembered after this point are not ended by this
        // call.
        groups = std::move(g_groups);
        g_groups.clear();
    }
    if (groups.empty()) return;
    for (int group : groups) (void)::kill(-group, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until every group is empty or the grace period has passed; the groups that
    // remain then get SIGKILL.
    for (;;) {
        std::erase_if(groups, [](int group) { return !has_member(group); });
        if (groups.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int group : groups) (void)::kill(-group, SIGKILL);
}

}  // namespace ovra::tools::child_process
