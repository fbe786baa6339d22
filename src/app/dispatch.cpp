/*
 * Routes page calls to the app's command handlers. handle_ipc applies the permission check, hands
 * plugin: calls to the shell and otherwise builds a CommandContext for invoke_handler, which
 * applies the update gate before the name is looked up across every module's rows. A found row
 * either runs inline and answers at once, or is spawned as a task that owns the call, the
 * arguments and the responder and answers when it ends.
 */
#include "app/dispatch.hpp"

#include "account/commands.hpp"
#include "app/notification_settings.hpp"
#include "app/quick_ask.hpp"
#include "app/web_theme.hpp"
#include "browser_login/commands.hpp"
#include "common/log.hpp"
#include "core/update_state.hpp"
#include "downloads/downloads.hpp"
#include "feature_flags/commands.hpp"
#include "notifications/notifications.hpp"
#include "pdf_export/pdf_export.hpp"
#include "reset/commands.hpp"
#include "schedules/bridge.hpp"
#include "settings/commands.hpp"
#include "settings/window.hpp"
#include "shell/shell_commands.hpp"
#include "skills/commands.hpp"
#include "tools/commands/commands.hpp"

namespace ovra::app {

namespace {

// Each module lists its rows in its own commands.cpp; modules join here as they land.
using RowSource = std::span<const core::CommandRow> (*)();
constexpr RowSource kRowSources[] = {
    web_theme_command_rows,      quick_ask_command_rows,        notification_settings_command_rows,
    account::command_rows,       browser_login::command_rows,   feature_flags::command_rows,
    settings::command_rows,      settings::window_command_rows, reset::command_rows,
    tools::command_rows,         schedules::command_rows,       skills::command_rows,
    notifications::command_rows, downloads::command_rows,       pdf_export::command_rows,
};

runtime::Task<void> run_task_command(core::TaskCommand command, core::CommandContext call, json::Json args,
                                     shell::Responder responder) {
    // The call, arguments and responder are by-value coroutine parameters, so they stay alive in
    // the frame after dispatch_command_in has returned.
    core::CommandResult result = co_await command(std::move(call), std::move(args));
    responder.answer(result);
}

runtime::Task<void> run_ordered_task_command(core::OrderedTaskCommand command, core::CommandContext call,
                                             json::Json args, shell::Responder responder) {
    core::OrderedCommandResult result = co_await command(std::move(call), std::move(args));
    responder.answer_ordered(result);
}

}  // namespace

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// Rows are copied in source order; a name listed by two modules appears twice here.
std::vector<core::CommandRow> command_table() {
    std::vector<core::CommandRow> rows;
    for (RowSource source : kRowSources)
        for (const core::CommandRow& row : source()) rows.push_back(row);
    return rows;
}

// The first match in kRowSources order wins, so an earlier module shadows a later row of the same
// name.
const core::CommandRow* find_command(std::string_view name) {
    // Exact, case-sensitive comparison of the whole name: no prefixes, trimming or aliases.
    for (RowSource source : kRowSources)
        for (const core::CommandRow& row : source())
            if (row.name == name) return &row;
    return nullptr;
}

bool dispatch_command(core::CommandContext call, json::Json args, shell::Responder& responder) {
    const core::CommandRow* row = find_command(call.command);
    if (!row) return false;
    // The found row is handed on as a one-row table, so the matching and running logic lives only
    // in dispatch_command_in.
    return dispatch_command_in(std::span<const core::CommandRow>(row, 1), std::move(call), std::move(args), responder);
}

bool dispatch_command_in(std::span<const core::CommandRow> table, core::CommandContext call, json::Json args,
                         shell::Responder& responder) {
    const core::CommandRow* row = nullptr;
    for (const core::CommandRow& candidate : table)
        if (candidate.name == call.command) {
            row = &candidate;
            break;
        }
    if (!row) return false;
    // A missing or null payload becomes an empty object, so handlers can read named arguments
    // without a null check.
    if (args.is_null()) args = json::Json::object();
    // The slots are tried in this order; a row with none of them filled counts as unknown and the
    // caller answers not-found.
    if (row->run_inline) {
        responder.answer(row->run_inline(call, args));
    } else if (row->run_inline_ordered) {
        responder.answer_ordered(row->run_inline_ordered(call, args));
    } else if (row->run_task) {
        // The responder is moved into the task; the caller's responder must not be used after
        // this.
        runtime::spawn(run_task_command(row->run_task, std::move(call), std::move(args), std::move(responder)));
    } else if (row->run_ordered_task) {
        runtime::spawn(
            run_ordered_task_command(row->run_ordered_task, std::move(call), std::move(args), std::move(responder)));
    } else {
        return false;
    }
    return true;
}

bool invoke_handler(core::CommandContext call, json::Json args, shell::Responder& responder) {
    if (call.states) {
        auto update = call.states->try_get<core::UpdateState>();
        // Checked before the lookup, so unknown names are refused too; returning true keeps the
        // caller from adding a not-found answer.
        if (update && update->update_required.load(std::memory_order_relaxed)) {
            responder.reject(kUpdateRequired);
            return true;
        }
    }
    return dispatch_command(std::move(call), std::move(args), responder);
}

void handle_ipc(const IpcEntry& entry, shell::IpcCall call, shell::Responder responder) {
    if (entry.check_permission) {
        if (auto refusal = entry.check_permission(call)) {
            responder.reject(*refusal);
            return;
        }
    }
    // Shell commands skip the update gate; without an event hub they are answered as not found.
    if (call.command.starts_with("plugin:")) {
        if (!entry.events || !shell::handle_shell_command(*entry.events, call, responder))
            responder.reject(not_found_text(call.command));
        return;
    }
    core::CommandContext context{call.command, call.webview_label, call.window_label, call.origin, entry.states};
    if (!invoke_handler(std::move(context), std::move(call.args), responder))
        responder.reject(not_found_text(call.command));
}

}  // namespace ovra::app
