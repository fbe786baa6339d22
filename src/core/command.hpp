#pragma once

// The shape every IPC command of the app shares: who called, how its arguments are read, and
// the row that puts it into the dispatcher's table. Each module lists its rows in its own
// commands.cpp; the dispatcher joins the lists.

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "shell/state_registry.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::core {

// Filled by the window shell from the calling web view, never from the page's arguments.
struct CommandContext {
    std::string command;
    std::string webview_label;
    std::string window_label;
    std::string origin;  // the calling frame's origin ("ovra://localhost", "https://…")
    shell::StateRegistry* states = nullptr;
};

using CommandResult = Result<json::Json>;
using InlineCommand = CommandResult (*)(const CommandContext& call, const json::Json& args);
// For answers whose members keep the order they were written in (a record the page shows as
// written), rather than the ascending key order of every other answer.
using OrderedCommandResult = Result<json::OrderedJson>;
using OrderedInlineCommand = OrderedCommandResult (*)(const CommandContext& call, const json::Json& args);
using TaskCommand = runtime::Task<CommandResult> (*)(CommandContext call, json::Json args);
using OrderedTaskCommand = runtime::Task<OrderedCommandResult> (*)(CommandContext call, json::Json args);

// Inline commands run on the main thread and answer before the dispatcher returns; task
// commands run on the async runtime and answer when they end.
struct CommandRow {
    std::string_view name;
    InlineCommand run_inline = nullptr;
    TaskCommand run_task = nullptr;
    OrderedInlineCommand run_inline_ordered = nullptr;
    OrderedTaskCommand run_ordered_task = nullptr;
};

// Reads arguments one key at a time, in the order the command's table gives. Every failure
// reads "invalid args `{key}` for command `{command}`: {reason}".
class ArgReader {
public:
    ArgReader(std::string_view command, const json::Json& args) : m_command(command), m_args(args) {}

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::uint64_t> unsigned_int(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
    // Any JSON value; a missing key fails, null is a value.
    Result<json::Json> value(std::string_view key) const;
    // A text that must be one of the listed variants ("unknown variant `x`, expected ...").
    Result<std::string> variant(std::string_view key, std::initializer_list<std::string_view> allowed) const;
    // A record decoded by its owner; the decoder's error text becomes the reason.
    template <class T, class Decode>
    Result<T> record(std::string_view key, Decode decode) const {
        auto raw = present(key);
        if (!raw) return std::unexpected(std::move(raw.error()));
        auto decoded = decode(**raw);
        if (!decoded) return std::unexpected(error(key, decoded.error().message));
        return std::move(*decoded);
    }
    template <class T, class Decode>
    Result<std::optional<T>> optional_record(std::string_view key, Decode decode) const {
        const json::Json* raw = find(key);
        if (!raw || raw->is_null()) return std::optional<T>();
        auto decoded = decode(*raw);
        if (!decoded) return std::unexpected(error(key, decoded.error().message));
        return std::optional<T>(std::move(*decoded));
    }

    Error error(std::string_view key, std::string_view reason) const;

private:
    const json::Json* find(std::string_view key) const;
    // The key's value; missing or null is the "missing required key" error.
    Result<const json::Json*> present(std::string_view key) const;

    std::string m_command;
    const json::Json& m_args;
};

}  // namespace ovra::core
