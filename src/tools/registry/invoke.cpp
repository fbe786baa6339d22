/*
 * Runs one tool call through the whole pipeline. invoke_registered_tool answers built-in
 * result-reader calls directly. For all other calls it finds the connector and checks read-only
 * scope, enablement, readiness, policy and the untrusted-content verdict, asking for approval when
 * needed. It then calls the connector (once more on an unreachable session), cleans the outcome,
 * and records exposure and connector activity. Finally it keeps or converts the answer through the
 * result store. Registry failures along the way become execution_failed errors through
 * OVRA_TOOL_TRY, and each refusal returns a typed ToolError before the connector is called.
 */
#include "tools/registry/invoke.hpp"

#include "common/log.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"
#include "tools/exposure/exposure_rules.hpp"
#include "tools/registry/fingerprint.hpp"
#include "tools/result_reader/result_reader.hpp"
#include "tools/result_store/output_conversion.hpp"
#include "tools/result_store/result_store.hpp"
#include "tools/sanitize/hidden_chars.hpp"

#include <algorithm>

namespace ovra::tools {
namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::registry";

// A poisoned lock is an internal fault: the call ends with the lock's own text.
ToolError internal_fault(const Error& error) { return ToolError::execution_failed(error.message); }

// Uses co_return, so it works only inside a coroutine returning a ToolResult-like expected. The
// temporary is named by line number, so two uses on one line would clash.
#define OVRA_TOOL_TRY(decl, expr)                                                     \
    auto OVRA_CONCAT(tool_try_, __LINE__) = (expr);                                   \
    if (!OVRA_CONCAT(tool_try_, __LINE__))                                            \
        co_return std::unexpected(internal_fault(OVRA_CONCAT(tool_try_, __LINE__).error())); \
    decl = std::move(*OVRA_CONCAT(tool_try_, __LINE__))

// Calls Connector::tools() on every lookup and returns a copy of the matching definition.
std::optional<ToolDefinition> find_tool(const Connector& connector, std::string_view name) {
    for (auto& tool : connector.tools())
        if (tool.name == name) return tool;
    return std::nullopt;
}

ToolResult answer_value(json::Json value, bool file_transport) {
    if (file_transport) return wrap_file_transport(std::move(value));
    return value;
}

// Only "read" and "complete_file" exist. Any other name is unknown_tool, and errors are returned
// without file-transport wrapping.
ToolResult run_result_reader(ToolRegistry& registry, const std::string& tool_name, const json::Json& input,
                             bool file_transport) {
    auto& store = *registry.result_store();
    std::uint64_t session = store.session();
    ToolResult out;
    if (tool_name == "read")
        out = read_saved_result(store, session, input);
    else if (tool_name == "complete_file")
        out = complete_pending_file(store, session, input);
    else
        return std::unexpected(ToolError::unknown_tool(tool_name));
    if (!out) return out;
    return answer_value(std::move(*out), file_transport);
}

// The effective policy before the untrusted-content rules: a read-only call with no explicit
// policy runs without asking; else the explicit policy; else the tool's default, or ask when the
// connector or the tool is gone.
Result<ToolPolicy> effective_policy(ToolRegistry& registry, const std::string& id, const std::string& tool_name,
                                    bool read_only_call) {
    // A stored policy wins, even for read-only calls: stored Disable on a read-only call stays
    // Disable. With no stored policy, a read-only call gives AutoApprove without looking up the
    // connector.
    OVRA_TRY(auto stored, tool_policy_for(registry, id, tool_name));
    if (!stored && read_only_call) return ToolPolicy::AutoApprove;
    if (stored) return *stored;
    OVRA_TRY(auto entry, registry.get_connector(id));
    if (!entry) return ToolPolicy::Ask;
    auto tool = find_tool(*(*entry)->connector, tool_name);
    return tool ? tool->policy : ToolPolicy::Ask;
}

}  // namespace

runtime::Task<ToolResult> invoke_registered_tool(ToolInvocation call) {
    auto registry = call.registry;
    auto log = log::get(kLogTarget);

    // 1-2. Scope, and the built-in reader of saved results, which needs no connector.
    ExposureScope scope = resolve_exposure_scope(call.run_id, call.conversation_id);
    // Reader calls return here, before enablement, policy, exposure or approval are checked.
    if (call.connector_id == kResultReaderConnector)
        co_return run_result_reader(*registry, call.tool_name, call.input, call.file_transport);

    // 3-5. Lookup and hints.
    OVRA_TOOL_TRY(auto found, registry->get_connector(call.connector_id));
    if (!found) co_return std::unexpected(ToolError::unknown_connector(call.connector_id));
    ConnectorEntry entry = std::move(*found);
    Connector& connector = *entry->connector;
    ToolHints hints = connector.tool_hints(call.tool_name);
    // is_read_only_call depends on the input, so the hints get read_only_call per call, on top of
    // what tool_hints reports.
    const bool read_only_call = connector.is_read_only_call(call.tool_name, call.input);
    if (read_only_call) hints.read_only_call = true;
    const std::string id = connector.id();

    // 6. A scheduled run limited to read-only use of this connector.
    if (call.read_only) {
        auto tool = find_tool(connector, call.tool_name);
        if (!tool || tool->read_only != std::optional<bool>(true))
            co_return std::unexpected(ToolError::access_denied(std::string(kReadOnlyAccessDenied)));
    }

    // 7-8. Enablement, then readiness.
    OVRA_TOOL_TRY(bool enabled, registry->is_connector_enabled(id));
    // Enablement is checked before readiness, so a disabled connector reports disabled even when
    // it is not ready.
    if (!enabled) co_return std::unexpected(ToolError::connector_disabled());
    if (auto reason = connector.status()) co_return std::unexpected(ToolError::not_ready(*reason));

    // 9-10. Policy; an always-allowed mark does not lift a disabled tool.
    OVRA_TOOL_TRY(ToolPolicy policy, effective_policy(*registry, id, call.tool_name, read_only_call));
    // Disable ends the call before exposure is evaluated or the always-allowed mark is read.
    if (policy == ToolPolicy::Disable) co_return std::unexpected(ToolError::tool_disabled());

    // 11-13. Untrusted content, waived where the user always allowed the tool.
    OVRA_TOOL_TRY(ExposureVerdict verdict, evaluate_exposure(*registry, scope, entry, call.tool_name, call.input, hints,
                                                             call.allowed_connector_ids));
    OVRA_TOOL_TRY(bool always_allowed, registry->is_always_allowed(id, call.tool_name));
    // The waiver is applied to the verdict before the check below. A verdict that is still Refuse
    // after waive_for_always_allowed is refused.
    if (always_allowed) verdict = waive_for_always_allowed(std::move(verdict));
    if (verdict.kind == ExposureVerdict::Kind::Refuse) {
        log->info("refused {}.{}: {}", id, call.tool_name, verdict.text);
        co_return std::unexpected(ToolError::access_denied(verdict.text));
    }

    // 14-15. Approval.
    std::optional<ApprovalReason> reason;
    bool ask = false;
    // An exposure Ask always asks, even when call.auto_approve is set. A policy Ask is skipped
    // when the caller auto-approves.
    if (verdict.kind == ExposureVerdict::Kind::Ask) {
        reason = verdict.reason;
        ask = true;
    } else if (policy == ToolPolicy::Ask && !call.auto_approve) {
        ask = true;
    }
    if (ask) {
        OVRA_TOOL_TRY(auto gate, registry->approval_gate());
        // With no gate wired, asking cannot happen, so the call is denied and reported.
        if (!gate) {
            reporting::report_failure(reporting::kApprovalsCategory, "Approval gate missing");
            log->error("no approval gate wired; denying 'ask' tool call");
            co_return std::unexpected(ToolError::not_approved());
        }
        ApprovalDecision decision = co_await gate->request_approval(id, call.tool_name, call.input, reason,
                                                                    call.conversation_id);
        if (decision == ApprovalDecision::Denied) co_return std::unexpected(ToolError::not_approved());
        // "Always" is stored as an AutoApprove policy, then persisted, then announced to
        // listeners. If persisting or notifying fails, the call ends with an error even though the
        // user approved it.
        if (decision == ApprovalDecision::ApprovedAlways && !(reason && reason->kind == kReasonHiddenText)) {
            // Hidden text is approved one call at a time: the next input may hide something else.
            OVRA_TOOL_TRY(auto snapshot, set_tool_policy_state(*registry, id, call.tool_name, ToolPolicy::AutoApprove));
            if (auto persisted = registry->persist_registry_state(snapshot); !persisted)
                co_return std::unexpected(internal_fault(persisted.error()));
            if (auto notified = registry->notify_connector_changed(id); !notified)
                co_return std::unexpected(internal_fault(notified.error()));
        }
    }

    // 16. Preparation.
    const bool fs_read_as_file = call.connector_id == "filesystem" && call.tool_name == "fs_read" &&
                                 call.input.is_object() && call.input.contains("format") &&
                                 call.input["format"] == "file";
    // The session is captured before the call. A session of 0 means results are returned as they
    // are, without being kept in the store.
    const std::uint64_t session = registry->result_store()->session();

    // 17. The call, retried once over a fresh session when the old one stopped answering.
    ToolResult outcome = co_await guarded_connector_call(entry, call.tool_name, call.input, call.read_only);
    // Retries only once, and only for Unreachable on a connector that has a session. The session
    // is closed before the second attempt.
    if (!outcome && outcome.error().kind == ToolError::Kind::Unreachable) {
        if (ConnectorSession* live = connector.session()) {
            co_await live->close();
            outcome = co_await guarded_connector_call(entry, call.tool_name, std::move(call.input), call.read_only);
        }
    }

    // 18. Cleaning: no hidden tags and no unbounded text reach the page or the model.
    if (!outcome) {
        // Errors and successful values are cleaned separately: the error through clean_tool_error,
        // the value by stripping invisible tags from every string in the JSON.
        outcome = std::unexpected(clean_tool_error(std::move(outcome.error())));
    } else {
        sanitize::rewrite_hidden_chars_in_json(*outcome, [](std::string_view s) { return strip_invisible_tags(s); });
    }

    // 19-20. What the call exposed, and the connector's activity.
    if (auto recorded = record_exposure(*registry, scope, hints, outcome); !recorded)
        log->error("could not record what the call exposed: {}", recorded.error().message);
    // Only connectors with credentials or a session record activity. Success is recorded, failures
    // other than Unreachable record nothing, and recording errors are only logged.
    if (connector.credentials() || connector.session()) {
        if (outcome) {
            if (auto r = registry->record_connector_success(call.connector_id); !r)
                log->error("could not record connector success: {}", r.error().message);
        } else if (outcome.error().kind == ToolError::Kind::Unreachable) {
            if (auto r = registry->record_connector_activity(call.connector_id, "unreachable",
                                                             ConnectorActivity::failed(write_tool_error(outcome.error())));
                !r)
                log->error("could not record connector activity: {}", r.error().message);
        }
    }

    // 21. The answer.
    if (!outcome) co_return outcome;
    // Without a session the value is returned directly, wrapped only when file transport was asked
    // for.
    if (session == 0) co_return answer_value(std::move(*outcome), call.file_transport);
    // Without file transport the result is kept in the store under the session captured before the
    // call. With file transport it is converted, and fs_read_as_file picks the file form for
    // filesystem reads.
    if (!call.file_transport) co_return retain_tool_result(*registry->result_store(), session, call.connector_id, *outcome);
    co_return convert_tool_output(*registry->result_store(), session, call.connector_id, fs_read_as_file, *outcome);
}

}  // namespace ovra::tools
