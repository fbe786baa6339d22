/*
 * Implements the page-facing tool commands: listing connectors and built-in tools, changing policy
 * and enablement, invoking tools, connecting and disconnecting, registering scheduled runs and
 * picking a folder, all exposed through the kRows table that command_rows returns. Most commands
 * read their arguments with ArgReader, look up the application states they need from the call
 * context, and report the page's userId before touching the registry. Every permission change ends
 * in persist_permission_change, which writes the registry's whole connector state to the active
 * account's file and then schedules a connectors-changed event. The commands namespace adds log
 * helpers that keep multimodal or private tool results out of debug logs and cap long text.
 */
#include "tools/commands/commands.hpp"

#include "account/active_account.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "schedules/coordinator.hpp"
#include "shell/event_sink.hpp"
#include "tools/approvals/approval_gate.hpp"
#include "tools/commands/folder_picker.hpp"
#include "tools/connectors/mcp/mcp_server_commands.hpp"
#include "tools/rebuild/connectors_changed.hpp"
#include "tools/rebuild/rebuild.hpp"
#include "tools/rebuild/tool_services.hpp"
#include "tools/registry/connect.hpp"
#include "tools/registry/fingerprint.hpp"
#include "tools/registry/invoke.hpp"
#include "tools/registry/tool_registry.hpp"
#include "tools/result_reader/result_reader.hpp"

#include <spdlog/fmt/fmt.h>
#include <algorithm>
#include <array>

namespace ovra::tools {
namespace {

using core::ArgReader;
using core::CommandContext;
using core::CommandResult;
using runtime::Task;

// Ends the command with the error of a step that answers nothing on success.
#define OVRA_CO_CHECK(expr)                                                          \
    do {                                                                             \
        auto ovra_check_ = (expr);                                                   \
        if (!ovra_check_) co_return std::unexpected(std::move(ovra_check_).error()); \
    } while (0)

// Logger name used for every log line this file writes, including those from log_tool_result.
constexpr std::string_view kCommandsTarget = "ovra_lib::tools::commands";
// Window label that scheduled-run commands require in call.webview_label; calls from any other
// window are refused.
constexpr std::string_view kMainWebview = "ovra-window";

// --- shared steps ---------------------------------------------------------------------------

template <class T>
Result<std::shared_ptr<T>> state(const CommandContext& call, std::string_view parameter) {
    // A context with no state registry is treated the same as one where the state is not
    // registered; `parameter` is only used in the failure message.
    std::shared_ptr<T> found = call.states ? call.states->try_get<T>() : nullptr;
    if (!found)
        return fail(fmt::format("command `{}` needs the application state `{}`, which is not registered", call.command,
                                parameter));
    return found;
}

// The page's account: a given userId becomes the active account (rebuilding the connectors when
// it changes) or, when invalid, clears it and fails the command.
Task<Result<void>> report_user(CommandContext call, std::optional<std::string> user_id) {
    co_return co_await account::report_user_id(call.states, std::move(user_id));
}

// Unlike state(), this and rebuild_context_of return null instead of failing, so every caller must
// check the pointer before use.
std::shared_ptr<shell::EventSink> events_of(const CommandContext& call) {
    return call.states ? call.states->try_get<shell::EventSink>() : nullptr;
}

std::shared_ptr<RebuildContext> rebuild_context_of(const CommandContext& call) {
    return call.states ? call.states->try_get<RebuildContext>() : nullptr;
}

// Converting by serialising and parsing again means an exception from dump or parse becomes a
// failed result instead of escaping the command.
Result<json::Json> to_page(const json::OrderedJson& value) {
    // The command answer is a plain JSON value; members reach the page by name.
    try {
        return json::Json::parse(value.dump());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// --- listing --------------------------------------------------------------------------------

json::OrderedJson builtin_result_reader_definition() {
    // Built-in definition of the result reader; pages are capped at 16000 content bytes and it is
    // marked read-only with an auto-approve policy.
    ToolDefinition tool;
    tool.name = "tool_results__read";
    tool.description =
        "Read a bounded page of a previously completed tool's output using its result_id. This never reruns the "
        "original tool, including writes. The limit counts UTF-8 content bytes, excluding the page header. Offsets "
        "are UTF-8 bytes; follow next_offset until null. References expire on logout, restart or cache eviction. If "
        "unavailable, narrow a read-only source query; never repeat a write to recover output.";
    tool.input_schema =
        json::Json{{"type", "object"},
                   {"properties",
                    {{"result_id", {{"type", "string"}}},
                     {"offset", {{"type", "integer"}, {"minimum", 0}, {"default", 0}}},
                     {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 16000}, {"default", 16000}}}}},
                   {"required", {"result_id"}}};
    tool.read_only = true;
    tool.policy = ToolPolicy::AutoApprove;
    return tool_definition_to_json(tool);
}

// Builds one connector's listing entry from a single read of its descriptor, capabilities, status
// and tools plus the registry's activity, policy, always-allow and enabled records; any registry
// lookup error fails the whole entry.
Result<json::OrderedJson> connector_manifest(ToolRegistry& registry, const ConnectorEntry& entry) {
    Connector& connector = *entry->connector;
    ConnectorDescriptor descriptor = connector.descriptor();
    bool has_credentials = connector.credentials() != nullptr;
    bool has_session = connector.session() != nullptr;
    std::optional<std::string> status = connector.status();
    const std::string id = connector.id();
    OVRA_TRY(auto activity, registry.connector_activity(id));
    // A connector with neither credentials nor a session has nothing to connect, so it is never
    // judged on connection activity.
    bool capable = has_credentials || has_session;
    OVRA_TRY(bool succeeded, registry.has_succeeded_once(id));
    const bool failed = activity && activity->kind == ConnectorActivity::Kind::Failed;

    // Status precedence: a connector-reported status wins, then connectors with nothing to connect
    // are ready, then one that never succeeded is not ready (with its last error if the latest
    // attempt failed), then a past success with a failed latest attempt is a warning. Example:
    // capable, succeeded once, latest activity Failed with "timeout" gives state warning, error
    // "timeout".
    json::OrderedJson status_json;
    if (status)
        status_json = {{"state", "not_ready"}, {"reason", *status}};
    else if (!capable)
        status_json = {{"state", "ready"}};
    else if (!succeeded)
        status_json = {{"state", "not_ready"}, {"reason", failed ? activity->error : std::string("Not connected yet")}};
    else if (failed)
        status_json = {{"state", "warning"}, {"error", activity->error}};
    else
        status_json = {{"state", "ready"}};

    // Stays JSON null for connectors that are not capable; a capable connector with no recorded
    // activity reports untried.
    json::OrderedJson activity_json = nullptr;
    if (capable) {
        if (!activity || activity->kind == ConnectorActivity::Kind::Untried)
            activity_json = {{"state", "untried"}};
        else if (activity->kind == ConnectorActivity::Kind::Succeeded)
            activity_json = {{"state", "succeeded"}};
        else
            activity_json = {{"state", "failed"}, {"error", activity->error}};
    }

    json::OrderedJson tools = json::OrderedJson::array();
    json::OrderedJson always = json::OrderedJson::array();
    // One copy of the list; each tool's policy and mark are looked up with its definition in
    // hand, never through the connector again (a server may list thousands).
    for (ToolDefinition& tool : connector.tools()) {
        // The registry's stored policy, when present, replaces the definition's own before
        // serialising, so the page sees the effective policy.
        OVRA_TRY(auto policy, tool_policy_for(registry, id, tool));
        if (policy) tool.policy = *policy;
        OVRA_TRY(bool always_allowed, registry.is_always_allowed(id, tool));
        if (always_allowed) always.push_back(tool.name);
        tools.push_back(tool_definition_to_json(tool));
    }
    OVRA_TRY(bool enabled, registry.is_connector_enabled(id));

    json::OrderedJson manifest = connector_descriptor_to_json(descriptor);
    manifest["capabilities"] = {{"credentials", has_credentials}, {"session", has_session}};
    manifest["tools"] = std::move(tools);
    // The always_allowed member is left out entirely when no tool is marked, rather than sent as
    // an empty array.
    if (!always.empty()) manifest["always_allowed"] = std::move(always);
    manifest["enabled"] = enabled;
    // Readiness looks only at the connector's own status, independent of connection activity:
    // blocked with the reason, or ready.
    manifest["readiness"] =
        status ? json::OrderedJson{{"state", "blocked"}, {"reason", *status}} : json::OrderedJson{{"state", "ready"}};
    manifest["activity"] = std::move(activity_json);
    manifest["status"] = std::move(status_json);
    return manifest;
}

// Arguments and the registry are checked before the user is reported, and a failure building any
// one manifest fails the whole listing.
Task<CommandResult> get_tool_registry(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));
    OVRA_CO_TRY(auto entries, registry->list_connectors());
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& entry : entries) {
        OVRA_CO_TRY(auto manifest, connector_manifest(*registry, entry));
        out.push_back(std::move(manifest));
    }
    co_return to_page(out);
}

Task<CommandResult> get_builtin_tools(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));
    json::OrderedJson out = json::OrderedJson::array();
    // The result reader is only listed while the result store is active; otherwise the answer is
    // an empty array.
    if (registry->result_store()->is_active()) out.push_back(builtin_result_reader_definition());
    co_return to_page(out);
}

// Fails with the same missing-state message whether the rebuild context is absent, it has no
// secure-storage check, or the check answers nothing.
CommandResult is_secure_storage_available(const CommandContext& call, const json::Json&) {
    auto context = rebuild_context_of(call);
    std::optional<bool> available;
    if (context && context->sources.secure_storage_available) available = context->sources.secure_storage_available();
    if (!available)
        return fail(
            fmt::format("command `{}` needs the application state `status`, which is not registered", call.command));
    return json::Json(*available);
}

// --- policy and enablement ------------------------------------------------------------------

// Steps 4 to 6 of every permission change: the active account's file gets the whole state.
Task<CommandResult> persist_permission_change(CommandContext call, std::shared_ptr<ToolRegistry> registry) {
    // Requires an active account; with none the change is not persisted and the command fails.
    OVRA_CO_TRY(auto active, state<account::ActiveAccount>(call, "active"));
    OVRA_CO_TRY(std::string account, active->require_active_account());
    // Only checked when a rebuild context with a host exists; without one the write goes ahead
    // unchecked.
    if (auto context = rebuild_context_of(call); context && context->host) {
        // Mid-switch the registry still holds the previous account's state; it must not be
        // written into the new account's file.
        if (context->host->served_account() != account)
            co_return fail("the connectors are being set up for another account; try again");
    }
    // The snapshot is taken after the account check so it reflects the registry as served to this
    // account.
    OVRA_CO_TRY(ConnectorState snapshot, registry->connector_state_snapshot());
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto write = [account, snapshot = std::move(snapshot)] { return write_connector_state(account, snapshot); };
    auto written = co_await runtime::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(written.error());
    // The context is fetched again here; without one the default delay is used for the
    // connectors-changed event.
    auto context = rebuild_context_of(call);
    rebuild::spawn_connectors_changed(events_of(call),
                                      context ? context->connectors_changed_delay : rebuild::kConnectorsChangedDelay);
    co_return json::Json(nullptr);
}

Task<CommandResult> set_connector_enabled(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto connector_id, args_in.text("connectorId"));
    OVRA_CO_TRY(bool enabled, args_in.boolean("enabled"));
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));
    // The in-memory registry changes first; persisting then writes the whole resulting state.
    OVRA_CO_CHECK(registry->set_connector_enabled_state(connector_id, enabled));
    co_return co_await persist_permission_change(call, registry);
}

Task<CommandResult> set_tool_policy(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto connector_id, args_in.text("connectorId"));
    OVRA_CO_TRY(auto tool_name, args_in.text("toolName"));
    OVRA_CO_TRY(ToolPolicy policy, args_in.record<ToolPolicy>("policy", tool_policy_from_json));
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));
    // The snapshot returned here is discarded; persist_permission_change takes its own after the
    // account check.
    OVRA_CO_TRY([[maybe_unused]] auto snapshot, set_tool_policy_state(*registry, connector_id, tool_name, policy));
    co_return co_await persist_permission_change(call, registry);
}

Task<CommandResult> always_allow_tool(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto connector_id, args_in.text("connectorId"));
    OVRA_CO_TRY(auto tool_name, args_in.text("toolName"));
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    // Checked before the user is reported, so a refused call from another window does not change
    // the active account.
    if (call.webview_label != "settings-overlay") co_return fail("tools can only be always allowed from Settings");
    OVRA_CO_CHECK(co_await report_user(call, user_id));
    // The current definition's fingerprint is stored with the mark, and an empty string when there
    // is none; the policy is set to auto-approve in the same state update.
    OVRA_CO_TRY(auto fingerprint, tool_definition_fingerprint(*registry, connector_id, tool_name));
    OVRA_CO_TRY([[maybe_unused]] auto snapshot, registry->update_state([&](ConnectorState& s) {
        apply_tool_policy(s, connector_id, tool_name, ToolPolicy::AutoApprove, fingerprint);
        s.always_allowed[connector_id][tool_name] = fingerprint.value_or("");
        return true;
    }));
    co_return co_await persist_permission_change(call, registry);
}

CommandResult respond_tool_approval(const CommandContext& call, const json::Json& args) {
    ArgReader args_in(call.command, args);
    OVRA_TRY(auto request_id, args_in.text("requestId"));
    OVRA_TRY(bool approved, args_in.boolean("approved"));
    OVRA_TRY(auto always, args_in.optional_boolean("always"));
    // Answered synchronously with no window check; a missing `always` counts as false.
    approvals::respond_tool_approval(request_id, approved, always.value_or(false));
    return json::Json(nullptr);
}

// --- invoke_tool ----------------------------------------------------------------------------

Result<schedules::ScheduleToolContext> schedule_context_from_json(const json::Json& value) {
    // Both connectionId and runId must be present strings; any other members are ignored.
    if (!value.is_object()) return fail(json::invalid_type(value, "struct ScheduleToolContext"));
    schedules::ScheduleToolContext context;
    for (auto [key, target] :
         {std::pair{"connectionId", &context.connection_id}, std::pair{"runId", &context.run_id}}) {
        auto it = value.find(key);
        if (it == value.end()) return fail(json::missing_field(key));
        if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
        *target = it->get<std::string>();
    }
    return context;
}

// The connector whose output a scheduled run wants to read back: the one that produced it.
std::expected<std::string, ToolError> resolve_saved_result_connector(ToolRegistry& registry, const json::Json& input) {
    // The session number is read before locking, and check_result_session compares the stored
    // contents against it, so a store from another session fails first.
    auto& store = *registry.result_store();
    std::uint64_t session = store.session();
    auto contents = store.lock();
    if (auto checked = check_result_session(*contents, session); !checked) return std::unexpected(checked.error());
    // The input is validated only after the session check, so a stale store reports its own error
    // even when result_id is missing.
    if (!input.is_object() || !input.contains("result_id") || !input["result_id"].is_string())
        return std::unexpected(ToolError::invalid_input("result_id is required"));
    const auto& id = input["result_id"].get_ref<const std::string&>();
    // Linear search; the first entry with a matching result_id decides the owner.
    for (const auto& entry : contents->entries)
        if (entry.result_id == id) return entry.connector_id;
    return std::unexpected(ToolError::invalid_input(
        "Saved tool result expired or is unavailable. Use a narrower read-only source query; do not repeat a write "
        "operation."));
}

Task<CommandResult> invoke_tool(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto connector_id, args_in.text("connectorId"));
    OVRA_CO_TRY(auto tool_name, args_in.text("toolName"));
    OVRA_CO_TRY(json::Json input, args_in.value("input"));
    OVRA_CO_TRY(auto schedule_context,
                args_in.optional_record<schedules::ScheduleToolContext>("scheduleContext", schedule_context_from_json));
    OVRA_CO_TRY(auto file_transport, args_in.optional_boolean("fileTransport"));
    OVRA_CO_TRY(auto conversation_id, args_in.optional_text("conversationId"));
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));

    std::optional<schedules::ScheduleToolLimits> limits;
    // Only scheduled calls need the main window, the coordinator and an authorization; plain calls
    // skip this block entirely.
    if (schedule_context) {
        if (call.webview_label != kMainWebview) co_return fail("schedule execution requires the main webview");
        std::string authorized = connector_id;
        // Reading saved output is authorized against the connector that produced it, so a run
        // allowed that connector can read back its results without the reader being listed itself.
        if (connector_id == kResultReaderConnector && (tool_name == "read" || tool_name == "complete_file")) {
            auto owner = resolve_saved_result_connector(*registry, input);
            if (!owner) co_return fail(write_tool_error(owner.error()));
            authorized = std::move(*owner);
        }
        // The scheduler is only needed for scheduled calls; a build without it still runs tools.
        OVRA_CO_TRY(auto coordinator, state<schedules::ScheduleCoordinator>(call, "coordinator"));
        // Requests are named before co_await: g++ 12 destroys braced temporaries there twice.
        schedules::CoordinatorRequest request =
            schedules::AuthorizeToolCall{schedule_context->connection_id, schedule_context->run_id, authorized};
        auto reply = co_await schedules::submit_schedule_request(coordinator, std::move(request));
        // Any reply other than ToolCallAuthorized fails the command.
        OVRA_CO_TRY(auto authorized_reply, schedules::expect_reply<schedules::ToolCallAuthorized>(std::move(reply)));
        limits = std::move(authorized_reply.limits);
    }

    auto log = log::get(kCommandsTarget);
    log->info("invoke_tool connector={} tool={}", connector_id, tool_name);
    // Connectors whose inputs are never written to the debug log.
    static constexpr std::array<std::string_view, 4> kPrivateInputs{"luminance", "kavrin_mail", "tool_results",
                                                                    "filesystem"};
    // Checking the level first avoids serialising the input when debug logging is off.
    if (log->should_log(spdlog::level::debug)) {
        if (std::find(kPrivateInputs.begin(), kPrivateInputs.end(), connector_id) != kPrivateInputs.end())
            log->debug("invoke_tool input=[omitted]");
        else
            log->debug("invoke_tool input={}", json::to_compact(input));
    }

    ToolInvocation invocation;
    invocation.registry = registry;
    invocation.connector_id = connector_id;
    invocation.tool_name = tool_name;
    invocation.input = std::move(input);
    invocation.conversation_id = conversation_id;
    invocation.file_transport = file_transport.value_or(false);
    if (schedule_context) invocation.run_id = schedule_context->run_id;
    // Limits exist only for scheduled calls; plain calls keep the invocation's default connector,
    // approval and read-only settings.
    if (limits) {
        invocation.allowed_connector_ids = limits->connector_ids;
        invocation.auto_approve = limits->auto_approve;
        invocation.read_only = limits->read_only;
    }
    ToolResult outcome = co_await invoke_registered_tool(std::move(invocation));
    if (!outcome) {
        // The log gets only the error label; the page gets the full written error.
        log->warn("invoke_tool {}.{} failed: {}", connector_id, tool_name, tool_error_label(outcome.error()));
        co_return fail(write_tool_error(outcome.error()));
    }
    log->debug("invoke_tool succeeded");
    // With file transport the result wraps the actual value under "value" and only that is logged;
    // a result without it is not logged.
    if (!file_transport.value_or(false))
        commands::log_tool_result(connector_id, tool_name, *outcome);
    else if (outcome->is_object() && outcome->contains("value"))
        commands::log_tool_result(connector_id, tool_name, (*outcome)["value"]);
    co_return std::move(*outcome);
}

// --- connections ----------------------------------------------------------------------------

bool is_mcp_connector(std::string_view id) {
    // substr on an id shorter than four characters returns the whole id, so short ids compare
    // unequal instead of throwing.
    return id.substr(0, 4) == "mcp-";
}

// After a connect or a disconnect: the pages hear of the change, and of a first success gained
// or lost (MCP servers report their own).
CommandResult announce_connection_change(const CommandContext& call, ToolRegistry& registry,
                                         const std::string& connector_id, bool before) {
    // The changed event is sent whenever events exist; telemetry only when the first-success flag
    // flipped and the connector is not an MCP server.
    auto events = events_of(call);
    if (events) emit_connector_changed(*events, connector_id);
    OVRA_TRY(bool after, registry.has_succeeded_once(connector_id));
    if (events && !is_mcp_connector(connector_id) && after != before) emit_connector_telemetry(*events, before, false);
    return json::Json(nullptr);
}

Task<CommandResult> connect_connector(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto connector_id, args_in.text("connectorId"));
    std::optional<json::Json> credentials;
    // Credentials are taken as raw JSON; an absent or null member means none.
    if (args.is_object() && args.contains("credentials") && !args["credentials"].is_null())
        credentials = args["credentials"];
    OVRA_CO_TRY(auto attempt_id, args_in.optional_text("attemptId"));
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));

    // Read before connecting so the announcement can tell whether a first success was gained.
    OVRA_CO_TRY(bool before, registry->has_succeeded_once(connector_id));
    auto outcome = co_await connect_registered_connector(registry, connector_id, std::move(credentials),
                                                         std::move(attempt_id), false);
    if (!outcome) {
        log::get(kCommandsTarget)
            ->warn("connect_connector {} failed: {}", connector_id, connection_error_label(outcome.error()));
        co_return fail(write_connection_error(outcome.error()));
    }
    co_return announce_connection_change(call, *registry, connector_id, before);
}

Task<CommandResult> cancel_connector_connection(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto connector_id, args_in.text("connectorId"));
    OVRA_CO_TRY(auto attempt_id, args_in.text("attemptId"));
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));
    OVRA_CO_CHECK(cancel_connector_attempt(*registry, connector_id, attempt_id));
    co_return json::Json(nullptr);
}

Task<CommandResult> disconnect_connector(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto connector_id, args_in.text("connectorId"));
    OVRA_CO_TRY(auto user_id, args_in.optional_text("userId"));
    OVRA_CO_TRY(auto registry, state<ToolRegistry>(call, "registry"));
    OVRA_CO_CHECK(co_await report_user(call, user_id));

    OVRA_CO_TRY(bool before, registry->has_succeeded_once(connector_id));
    ConnectionOutcome outcome;
    {
        // The permit lives only inside this block, so it is released once forget finishes and
        // before the change is announced; no permit means the command fails without forgetting.
        auto permit = begin_connector_operation(*registry, connector_id);
        if (!permit) co_return fail(write_connection_error(permit.error()));
        outcome = co_await forget_registered_connector(registry, connector_id);
    }
    if (!outcome) co_return fail(write_connection_error(outcome.error()));
    co_return announce_connection_change(call, *registry, connector_id, before);
}

// --- scheduled runs and the folder picker ---------------------------------------------------

Task<CommandResult> register_schedule_execution_context(CommandContext call, json::Json args) {
    ArgReader args_in(call.command, args);
    OVRA_CO_TRY(auto run_id, args_in.text("runId"));
    OVRA_CO_TRY(auto connector_ids, args_in.text_list("connectorIds"));
    OVRA_CO_TRY(bool auto_approve, args_in.boolean("autoApprove"));
    OVRA_CO_TRY(auto read_only_ids, args_in.optional_text_list("readOnlyConnectorIds"));
    OVRA_CO_TRY(auto user_id, args_in.text("userId"));
    OVRA_CO_TRY(auto coordinator, state<schedules::ScheduleCoordinator>(call, "coordinator"));
    // Unlike other commands, userId is required here, and the window is checked after the
    // coordinator lookup but before the user is reported.
    if (call.webview_label != kMainWebview) co_return fail("schedule execution requires the main webview");
    OVRA_CO_CHECK(co_await report_user(call, user_id));

    // A missing readOnlyConnectorIds becomes an empty list.
    schedules::CoordinatorRequest request = schedules::RegisterExecutionContext{
        std::move(run_id), std::move(connector_ids), read_only_ids.value_or(std::vector<std::string>{}), auto_approve};
    auto reply = co_await schedules::submit_schedule_request(coordinator, std::move(request));
    OVRA_CO_TRY(auto registered, schedules::expect_reply<schedules::ExecutionRegistered>(std::move(reply)));
    // The page receives the connection and run ids it must later pass back as scheduleContext to
    // invoke_tool.
    co_return json::Json{{"connectionId", registered.context.connection_id}, {"runId", registered.context.run_id}};
}

Task<CommandResult> pick_directory(CommandContext call, json::Json) {
    OVRA_CO_TRY(auto picker, state<commands::FolderPicker>(call, "app"));
    OVRA_CO_TRY(auto chosen, co_await picker->pick_folder("Select folder"));
    // No folder chosen answers null; a picker error fails the command.
    if (!chosen) co_return json::Json(nullptr);
    co_return json::Json(*chosen);
}

// Each row names a command and sets exactly one handler: the second slot for plain functions, the
// third for coroutines; list_mcp_servers fills a fourth slot instead.
constexpr std::array kRows{
    core::CommandRow{"get_tool_registry", nullptr, get_tool_registry},
    core::CommandRow{"get_builtin_tools", nullptr, get_builtin_tools},
    core::CommandRow{"is_secure_storage_available", is_secure_storage_available, nullptr},
    core::CommandRow{"set_connector_enabled", nullptr, set_connector_enabled},
    core::CommandRow{"set_tool_policy", nullptr, set_tool_policy},
    core::CommandRow{"respond_tool_approval", respond_tool_approval, nullptr},
    core::CommandRow{"always_allow_tool", nullptr, always_allow_tool},
    core::CommandRow{"invoke_tool", nullptr, invoke_tool},
    core::CommandRow{"disconnect_connector", nullptr, disconnect_connector},
    core::CommandRow{"save_mcp_server", nullptr, connectors::mcp::save_mcp_server},
    core::CommandRow{"list_mcp_servers", nullptr, nullptr, connectors::mcp::list_mcp_servers},
    core::CommandRow{"remove_mcp_server", nullptr, connectors::mcp::remove_mcp_server},
    core::CommandRow{"pick_directory", nullptr, pick_directory},
    core::CommandRow{"connect_connector", nullptr, connect_connector},
    core::CommandRow{"cancel_connector_connection", nullptr, cancel_connector_connection},
    core::CommandRow{"register_schedule_execution_context", nullptr, register_schedule_execution_context},
};

}  // namespace

// Returns a view of the static table, valid for the whole program.
std::span<const core::CommandRow> command_rows() {
    return kRows;
}

namespace commands {

// Text of up to 4000 bytes is returned whole; longer text is cut by utf8::truncate and tagged with
// its full size, so 10000 bytes become the cut text plus "… [truncated, 10000 bytes total]".
std::string log_preview(std::string_view text) {
    constexpr std::size_t kLimit = 4000;
    if (text.size() <= kLimit) return std::string(text);
    return fmt::format("{}\u2026 [truncated, {} bytes total]", utf8::truncate(text, kLimit), text.size());
}

namespace {

// A result counts as multimodal when its own type is one of the three file or result kinds, or
// when its content array holds an image item or a resource carrying a blob.
bool is_multimodal(const json::Json& x) {
    if (!x.is_object()) return false;
    if (auto type = x.find("type"); type != x.end() && type->is_string()) {
        const auto& t = type->get_ref<const std::string&>();
        if (t == "ovra_tool_result" || t == "ovra_file_image" || t == "ovra_file") return true;
    }
    auto content = x.find("content");
    if (content == x.end() || !content->is_array()) return false;
    for (const auto& item : *content) {
        // Non-object items are skipped rather than ending the search.
        if (!item.is_object()) continue;
        if (auto type = item.find("type"); type != item.end() && *type == "image") return true;
        if (auto resource = item.find("resource");
            resource != item.end() && resource->is_object() && resource->contains("blob"))
            return true;
    }
    return false;
}

}  // namespace

// Checks run in order: debug off, multimodal, bash run, luminance, private connectors, then file
// edits and everything else; each earlier match returns before later ones.
void log_tool_result(std::string_view connector_id, std::string_view tool_name, const json::Json& x) {
    auto log = log::get(kCommandsTarget);
    if (!log->should_log(spdlog::level::debug)) return;
    if (is_multimodal(x)) {
        log->debug("Multimodal tool result contents omitted from logs");
        return;
    }
    if (connector_id == "bash" && tool_name == "run") {
        // For bash runs only selected fields are logged; a non-object result logs nothing at all.
        if (!x.is_object()) return;
        if (auto it = x.find("workdir"); it != x.end() && it->is_string())
            log->debug("shell workdir: {}", it->get_ref<const std::string&>());
        if (auto it = x.find("exit_code"); it != x.end()) log->debug("shell exit code: {}", json::to_compact(*it));
        if (auto it = x.find("stdout"); it != x.end() && it->is_string()) {
            const auto& out = it->get_ref<const std::string&>();
            log->debug("shell stdout ({} bytes):\n{}", out.size(), log_preview(out));
        }
        // Empty stderr is skipped so successful runs do not log an empty block.
        if (auto it = x.find("stderr");
            it != x.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            const auto& err = it->get_ref<const std::string&>();
            log->debug("shell stderr ({} bytes):\n{}", err.size(), log_preview(err));
        }
        return;
    }
    if (connector_id == "luminance") {
        log->debug("Luminance result omitted from logs");
        return;
    }
    if ((connector_id == "filesystem" && tool_name == "fs_read") || connector_id == "kavrin_mail" ||
        connector_id == "tool_results") {
        log->debug("Private tool result omitted from logs");
        return;
    }
    // The compact text is built only after every omission check has passed, and both remaining
    // cases log its size and a capped preview.
    std::string text = json::to_compact(x);
    if (connector_id == "filesystem" && (tool_name == "fs_edit" || tool_name == "fs_write"))
        log->debug("file edit result ({} bytes): {}", text.size(), log_preview(text));
    else
        log->debug("invoke_tool result ({} bytes): {}", text.size(), log_preview(text));
}

}  // namespace commands
}  // namespace ovra::tools
