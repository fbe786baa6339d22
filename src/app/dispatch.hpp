#pragma once

// Command entry: every page call passes the permission check, the shell's own commands are
// answered by the shell, and the app's commands go through the update gate and the joined
// command table.

#include "core/command.hpp"
#include "shell/event_hub.hpp"
#include "shell/ipc.hpp"
#include "shell/state_registry.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovra::app {

// Every row of the app's own commands, joined from the modules that have landed. A name
// without a row gets the shell's not-found answer.
std::vector<core::CommandRow> command_table();
const core::CommandRow* find_command(std::string_view name);

// Runs the named command: inline rows answer before this returns, task rows are spawned on
// the async runtime and answer when they end. False (responder untouched) for an unknown name.
bool dispatch_command(core::CommandContext call, json::Json args, shell::Responder& responder);
// The same over another table (tests).
bool dispatch_command_in(std::span<const core::CommandRow> table, core::CommandContext call, json::Json args,
                         shell::Responder& responder);

// The update gate, then dispatch_command. While an update is required every call, known or
// not, answers "Update Ovra to continue".
bool invoke_handler(core::CommandContext call, json::Json args, shell::Responder& responder);

struct IpcEntry {
    // The refusal text for a call the permissions do not allow, nothing when allowed.
    std::function<std::optional<std::string>(const shell::IpcCall&)> check_permission;
    shell::StateRegistry* states = nullptr;
    shell::EventHub* events = nullptr;
};

// The handler the window shell calls for every page call. Main thread.
void handle_ipc(const IpcEntry& entry, shell::IpcCall call, shell::Responder responder);

std::string not_found_text(std::string_view command);  // "Command {name} not found"
inline constexpr std::string_view kUpdateRequired = "Update Ovra to continue";

}  // namespace ovra::app
