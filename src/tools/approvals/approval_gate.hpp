#pragma once

// The approval flow: a tool call that needs the user's consent is shown to the page as
// "tool:approval_request" and waits for the page's answer through respond_tool_approval. A
// request that is not answered in time, or whose pending entry is dropped, is denied and
// announced with "tool:approval_resolved".

#include "common/json.hpp"
#include "runtime/task.hpp"
#include "shell/event_sink.hpp"
#include "tools/exposure/exposure.hpp"
#include "tools/registry/registry_host.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools::approvals {

inline constexpr std::chrono::seconds kDefaultApprovalTimeout{120};
inline constexpr std::string_view kApprovalTimeoutVariable = "OVRA_APPROVAL_TIMEOUT_MS";

// The wait an end-to-end test run may set through OVRA_APPROVAL_TIMEOUT_MS; outside that mode
// the variable is not read. `e2e` and `value` are passed in so the rule is testable; the log
// line (info for a taken value, warning for a refused one) is written by the caller.
struct ApprovalTimeoutChoice {
    runtime::Duration wait;
    std::optional<std::string> info;
    std::optional<std::string> warning;
};
ApprovalTimeoutChoice choose_approval_timeout(bool e2e, const std::optional<std::string>& value);

// The process's wait, chosen once on first use.
runtime::Duration approval_timeout();

// Shows hidden characters as "[U+200B]"; U+FE0E/U+FE0F only where nothing or another selector
// precedes them.
std::string escape_hidden_chars(std::string_view text);

// The "tool:approval_request" payload.
json::Json approval_request_payload(const std::string& request_id, const std::string& connector_id,
                                    const std::string& tool_name, const json::Json& input,
                                    const std::optional<ApprovalReason>& reason,
                                    const std::optional<std::string>& conversation_id);

// Emits the request, waits up to `wait` for an answer and answers the decision; never fails.
runtime::Task<ApprovalDecision> request_tool_approval(std::shared_ptr<shell::EventSink> events,
                                                      std::string connector_id, std::string tool_name,
                                                      json::Json input, std::optional<ApprovalReason> reason,
                                                      std::optional<std::string> conversation_id,
                                                      runtime::Duration wait);

// The page's answer: approved and always give approved-always, approved alone approved-once,
// anything else denied. An unknown or already answered id changes nothing. Any thread.
void respond_tool_approval(const std::string& request_id, bool approved, bool always);

// Ends every waiting request as unanswered (each is denied and announced as resolved) and
// empties the pending map. Answers how many there were.
std::size_t deny_pending_approvals();

// The number of requests waiting for an answer (tests and logs).
std::size_t pending_approval_count();

// The application's gate: every request goes to the pages through `events`.
class EventApprovalGate : public ApprovalGate {
public:
    explicit EventApprovalGate(std::shared_ptr<shell::EventSink> events,
                               std::optional<runtime::Duration> wait = std::nullopt)
        : m_events(std::move(events)), m_wait(wait) {}
    runtime::Task<ApprovalDecision> request_approval(std::string connector_id, std::string tool_name,
                                                     json::Json input, std::optional<ApprovalReason> reason,
                                                     std::optional<std::string> conversation_id) override;

private:
    std::shared_ptr<shell::EventSink> m_events;
    std::optional<runtime::Duration> m_wait;
};

}  // namespace ovra::tools::approvals
