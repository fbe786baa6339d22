#pragma once

// Tool programs lead process groups of their own, and a call that finished may leave a job
// running in its group (`sleep 300 &`). The groups are remembered here so that none of them
// outlives the app. A program that leaves its group on purpose (setsid) is out of reach.

#include <chrono>
#include <vector>

namespace ovra::tools::child_process {

inline constexpr std::chrono::milliseconds kToolGroupGrace{2000};

// Remembers a group that a tool program leads (its id is the leader's pid). Groups that have
// emptied since are forgotten on the way. Any thread.
void remember_tool_group(int group);

// Ends every remembered group that still has a member: SIGTERM to each, then SIGKILL to those
// still alive after `grace`. Blocks for at most about `grace`. Called when the app ends, by
// whatever ends it (a signal, the tray's Quit). Any thread.
void end_tool_groups(std::chrono::milliseconds grace = kToolGroupGrace);

// The remembered groups that still have a member.
std::vector<int> live_tool_groups();

}  // namespace ovra::tools::child_process
