/*
 * Keeps one process-wide table of pending tool approvals, keyed by generated request ids, where
 * each entry owns the sending end of a one-shot channel. request_tool_approval registers an entry,
 * emits the request event and awaits the receiving end within a time limit. respond_tool_approval
 * removes the entry and sends the page's decision, and deny_pending_approvals drops every entry so
 * each waiting request wakes unanswered. A request's entry leaves the map by an answer, by the
 * request's own time-out, or by a mass denial. approval_timeout chooses the default wait once per
 * process, and end-to-end test runs may change it.
 */
#include "tools/approvals/approval_gate.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/app_info.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"
#include "runtime/oneshot.hpp"
#include "tools/sanitize/hidden_chars.hpp"

#include <spdlog/fmt/fmt.h>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace ovra::tools::approvals {
namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::approvals";

using DecisionSender = runtime::OneShot<ApprovalDecision>::Sender;

// One map for the process, from request id to the sender that answers it; every access holds the
// mutex.
struct PendingApprovals {
    std::mutex mutex;
    std::unordered_map<std::string, DecisionSender> senders;
};

// A function-local static, built on first use.
PendingApprovals& pending() {
    static PendingApprovals instance;
    return instance;
}

// Incremented atomically so concurrent requests get distinct ids; the first id is "approval-1".
std::atomic<std::uint64_t> g_request_counter{0};

std::string debug_duration(runtime::Duration wait) {
    using namespace std::chrono;
    // The debug form of a duration: "250ms" below a second, "120s" or "1.5s" above.
    auto ms = duration_cast<milliseconds>(wait).count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string out = fmt::format("{}", ms / 1000);
    // Trailing zeros of the millisecond part are trimmed: 1500 gives "1.5s", 1050 gives "1.05s",
    // and 120000 gives "120s" with no fraction.
    if (auto frac = ms % 1000) {
        std::string digits = fmt::format("{:03}", frac);
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "s";
}

// Logs the message and reports the same text under the approvals category.
void report_approval_failure(std::string_view message) {
    log::get(kLogTarget)->error("{}", message);
    reporting::report_failure(reporting::kApprovalsCategory, message);
}

}  // namespace

ApprovalTimeoutChoice choose_approval_timeout(bool e2e, const std::optional<std::string>& value) {
    runtime::Duration fallback = kDefaultApprovalTimeout;
    // Outside end-to-end mode, or when the variable is unset, the default is taken with no log
    // line.
    if (!e2e || !value) return {fallback, std::nullopt, std::nullopt};
    std::string_view text = *value;
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::string_view digits = text;
    // A single leading '+' is accepted. For example, " +250 " gives 250 ms, while "++5", "-5",
    // "5ms" and an empty value are refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t ms = 0;
    bool ok = !digits.empty() && digits.front() != '+' && digits.front() != '-';
    if (ok) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        // The whole trimmed text must be consumed; trailing characters or a number too large for
        // 64 bits fail.
        ok = ec == std::errc() && end == digits.data() + digits.size();
    }
    // Durations beyond what the clock holds are as good as "never"; cap them rather than overflow.
    constexpr std::uint64_t kMaxMs = std::uint64_t(1) << 50;
    // Zero counts as invalid, so "0" falls back to the 120 s default with a warning.
    if (ok && ms > 0) {
        auto wait = std::chrono::milliseconds(std::min(ms, kMaxMs));
        return {wait, fmt::format("approval timeout set to {}", debug_duration(wait)), std::nullopt};
    }
    // The warning quotes the value as it was set, before trimming.
    return {fallback, std::nullopt,
            fmt::format("ignoring invalid {}={}, using {}", kApprovalTimeoutVariable, utf8::debug_quote(*value),
                        debug_duration(fallback))};
}

runtime::Duration approval_timeout() {
    // Evaluated once, on the first call, as a function-local static; later changes to the variable
    // are not seen.
    static const runtime::Duration wait = [] {
        std::optional<std::string> value;
        bool e2e = core::e2e_testing_enabled();
        if (e2e) {
            if (const char* raw = std::getenv(std::string(kApprovalTimeoutVariable).c_str())) value = raw;
        }
        auto choice = choose_approval_timeout(e2e, value);
        if (choice.info) log::get(kLogTarget)->info("{}", *choice.info);
        if (choice.warning) log::get(kLogTarget)->warn("{}", *choice.warning);
        return choice.wait;
    }();
    return wait;
}

std::string escape_hidden_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The previous code point is carried along because whether a variation selector counts as
    // hidden depends on what precedes it.
    std::optional<char32_t> previous;
    sanitize::for_each_code_point(text, [&](const sanitize::CodePoint& cp) {
        if (sanitize::is_hidden_at(previous, cp.value))
            out += fmt::format("[U+{:04X}]", static_cast<std::uint32_t>(cp.value));
        else
            out.append(cp.bytes);
        previous = cp.value;
    });
    return out;
}

json::Json approval_request_payload(const std::string& request_id, const std::string& connector_id,
                                    const std::string& tool_name, const json::Json& input,
                                    const std::optional<ApprovalReason>& reason,
                                    const std::optional<std::string>& conversation_id) {
    // Works on a copy, so the caller's input stays unchanged while the strings shown to the page
    // have hidden characters made visible.
    json::Json shown = input;
    sanitize::rewrite_hidden_chars_in_json(shown, [](std::string_view s) { return escape_hidden_chars(s); });
    // An absent reason or conversation_id becomes JSON null, so the payload's keys are always
    // present.
    json::Json reason_json = nullptr;
    if (reason) {
        reason_json = json::Json{{"kind", reason->kind}, {"sources", reason->sources}};
        if (reason->destination) reason_json["destination"] = *reason->destination;
    }
    return json::Json{{"request_id", request_id},
                      {"connector_id", connector_id},
                      {"tool_name", tool_name},
                      {"input", std::move(shown)},
                      {"reason", std::move(reason_json)},
                      {"conversation_id", conversation_id ? json::Json(*conversation_id) : json::Json(nullptr)}};
}

runtime::Task<ApprovalDecision> request_tool_approval(std::shared_ptr<shell::EventSink> events,
                                                      std::string connector_id, std::string tool_name, json::Json input,
                                                      std::optional<ApprovalReason> reason,
                                                      std::optional<std::string> conversation_id,
                                                      runtime::Duration wait) {
    std::string id = fmt::format("approval-{}", g_request_counter.fetch_add(1) + 1);
    auto [sender, receiver] = runtime::OneShot<ApprovalDecision>::channel();
    {
        auto& map = pending();
        std::lock_guard lock(map.mutex);
        // Registered before the event is emitted, so an answer that arrives at once finds its
        // entry.
        map.senders.insert_or_assign(id, std::move(sender));
    }
    try {
        events->emit("tool:approval_request",
                     approval_request_payload(id, connector_id, tool_name, input, reason, conversation_id));
    } catch (...) {
        // A failed emission is only reported; the request still waits and ends denied at the
        // time-out.
        report_approval_failure("Approval request emission failed");
    }

    // A decision is taken only if one arrived in time; a time-out, or a sender dropped by
    // deny_pending_approvals, falls through to the denial below.
    auto decision = co_await runtime::with_timeout(wait, receiver.recv());
    if (decision && *decision) co_return **decision;

    {
        auto& map = pending();
        std::lock_guard lock(map.mutex);
        // After a time-out the entry is still present and must be removed so a late answer is
        // ignored; after a mass denial it is already gone and this does nothing.
        map.senders.erase(id);
    }
    try {
        // Only the unanswered path announces the resolution here; answered requests emit nothing
        // from this function.
        events->emit(
            "tool:approval_resolved",
            json::Json{{"request_id", id},
                       {"approved", false},
                       {"conversation_id", conversation_id ? json::Json(*conversation_id) : json::Json(nullptr)}});
    } catch (...) {
        report_approval_failure("Approval resolution emission failed");
    }
    co_return ApprovalDecision::Denied;
}

void respond_tool_approval(const std::string& request_id, bool approved, bool always) {
    ApprovalDecision decision = !approved
                                    ? ApprovalDecision::Denied
                                    : (always ? ApprovalDecision::ApprovedAlways : ApprovalDecision::ApprovedOnce);
    std::optional<DecisionSender> sender;
    {
        auto& map = pending();
        std::lock_guard lock(map.mutex);
        auto it = map.senders.find(request_id);
        // Because the entry is erased on the first answer, a repeated answer for the same id ends
        // here with no effect.
        if (it == map.senders.end()) return;
        sender.emplace(std::move(it->second));
        map.senders.erase(it);
    }
    // Sent outside the lock: the waiting side may resume on another thread at once.
    sender->send(decision);
}

std::size_t deny_pending_approvals() {
    std::unordered_map<std::string, DecisionSender> dropped;
    {
        auto& map = pending();
        std::lock_guard lock(map.mutex);
        // Swapped out under the lock but destroyed outside it, because each woken request takes
        // the same mutex to erase its id.
        dropped.swap(map.senders);
    }
    std::size_t n = dropped.size();
    if (n > 0) log::get(kLogTarget)->info("denying {} pending approval(s)", n);
    dropped.clear();  // closing each sender wakes its request, which ends as unanswered
    return n;
}

std::size_t pending_approval_count() {
    auto& map = pending();
    std::lock_guard lock(map.mutex);
    return map.senders.size();
}

runtime::Task<ApprovalDecision> EventApprovalGate::request_approval(std::string connector_id, std::string tool_name,
                                                                    json::Json input,
                                                                    std::optional<ApprovalReason> reason,
                                                                    std::optional<std::string> conversation_id) {
    // A wait given to this gate overrides the process-wide one.
    return request_tool_approval(m_events, std::move(connector_id), std::move(tool_name), std::move(input),
                                 std::move(reason), std::move(conversation_id), m_wait.value_or(approval_timeout()));
}

}  // namespace ovra::tools::approvals
