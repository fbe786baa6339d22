#pragma once

// The tool system's side of the scheduler: the two requests it sends about scheduled runs and
// the channel they travel on. The worker behind the channel answers each request once through
// its reply channel.

#include "common/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ovra::schedules {

// Identifies a scheduled run within the page's current scheduler connection; the page passes
// it back with every tool call of that run.
struct ScheduleToolContext {
    std::string connection_id;
    std::string run_id;
    bool operator==(const ScheduleToolContext&) const = default;
};

// What one scheduled run may do with one connector.
struct ScheduleToolLimits {
    std::vector<std::string> connector_ids;
    bool auto_approve = false;
    bool read_only = false;
    bool operator==(const ScheduleToolLimits&) const = default;
};

struct RegisterExecutionContext {
    std::string run_id;
    std::vector<std::string> connector_ids;
    std::vector<std::string> read_only_connector_ids;
    bool auto_approve = false;
};

struct AuthorizeToolCall {
    std::string connection_id;
    std::string run_id;
    std::string connector_id;
};

using CoordinatorRequest = std::variant<RegisterExecutionContext, AuthorizeToolCall>;

// One reply per request kind; a refusal travels inside the reply as its text.
struct ExecutionContextRegistered {
    Result<ScheduleToolContext> outcome;
};
struct ToolCallAuthorized {
    Result<ScheduleToolLimits> outcome;
};
// Replies to requests this side never sends; the tool system treats them as unexpected.
struct OtherReply {};
using CoordinatorReply = std::variant<ExecutionContextRegistered, ToolCallAuthorized, OtherReply>;

struct CoordinatorEnvelope {
    CoordinatorRequest request;
    runtime::OneShot<CoordinatorReply>::Sender reply;
};

// Application state: the sending end of the scheduler worker's request channel.
class ScheduleCoordinator {
public:
    explicit ScheduleCoordinator(runtime::Channel<CoordinatorEnvelope>::Sender sender) : m_sender(std::move(sender)) {}
    runtime::Channel<CoordinatorEnvelope>::Sender& sender() { return m_sender; }

private:
    runtime::Channel<CoordinatorEnvelope>::Sender m_sender;
};

// Sends one request and waits for its reply. "scheduler is stopped" when the worker is gone,
// "scheduler stopped before replying" when it drops the reply channel.
runtime::Task<Result<CoordinatorReply>> submit_schedule_request(std::shared_ptr<ScheduleCoordinator> coordinator,
                                                                CoordinatorRequest request);

// Stand-in for the scheduler worker until the schedule store exists: it keeps the registered
// limits of each run in memory and checks tool calls against them. Returns the coordinator
// state whose worker runs until the coordinator and all its copies are dropped.
std::shared_ptr<ScheduleCoordinator> start_stub_coordinator(std::string connection_id = "stub-connection");

}  // namespace ovra::schedules
