/*
 * Implements the shell connector's single tool. prepare checks the input and the working folder,
 * and run_shell_command turns the prepared program into a launcher command, runs it, and packs its
 * exit status and output into JSON. A call runs the trimmed `command` text with `sh -c`, or, when
 * a `script` key is present, an allowlisted interpreter with string arguments. BashConnector holds
 * a Shared block of granted roots, the shell switch and the search-path option, and hands that
 * block to every call, so a running call keeps it alive. The free functions at the end set the
 * time limit, cut output, and build the access and the connector.
 */
#include "tools/connectors/bash/bash_connector.hpp"

#include "common/utf8.hpp"
#include "tools/child_process/child.hpp"
#include "tools/child_process/tool_command.hpp"
#include "tools/path_guard/path_guard.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <array>

namespace ovra::tools::connectors::bash {
namespace {

namespace fs = std::filesystem;
using child_process::Captured;

// The only program names a script call may use. They are compared as exact strings, so a path such
// as "/usr/bin/python" or a versioned name is refused.
constexpr std::array<std::string_view, 9> kInterpreters = {"sh",   "zsh",  "bash",   "node",   "ruby",
                                                           "perl", "pwsh", "python", "python3"};

// The code points trim_unicode strips: the ASCII controls 0x09 to 0x0D, space, and the listed
// Unicode space and separator characters.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Strips whitespace from both ends, a whole character at a time; decode_at moves `i` past one
// character. For example, a no-break space, then "ls -l", then a trailing space gives "ls -l".
// Text made only of spaces becomes empty, which prepare refuses when no script is given.
std::string trim_unicode(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end) {
        std::size_t i = start;
        if (!is_unicode_space(utf8::decode_at(text, i))) break;
        start = i;
    }
    while (end > start) {
        // Steps back from the end to the lead byte of the last character, so a multi-byte space is
        // decoded whole rather than from a continuation byte.
        std::size_t begin = end - 1;
        while (begin > start && !utf8::is_char_boundary(text, begin)) --begin;
        std::size_t i = begin;
        if (!is_unicode_space(utf8::decode_at(text, i))) break;
        end = begin;
    }
    return std::string(text.substr(start, end - start));
}

// The state shared by the connector and its running calls. It is held through shared_ptr, so a
// call coroutine still owns it after the connector is dropped.
struct Shared {
    ShellAccess access;
    BashOptions options;
};

// A call that passed every check. command.program is still a bare name such as "sh" or "python3"
// at this point.
struct Prepared {
    child_process::ToolCommand command;
    std::string shown_command;
    fs::path workdir;
    std::uint64_t timeout_ms = 30000;
};

// Only "run" is known. Input that is not an object reads as empty. A "script" key of any JSON type
// selects the script form, and "command" is then ignored. A non-string command counts as empty.
std::expected<Prepared, ToolError> prepare(const Shared& shared, const std::string& tool_name,
                                           const json::Json& input) {
    if (tool_name != "run") return std::unexpected(ToolError::unknown_tool(tool_name));
    static const json::Json kEmpty = json::Json::object();
    const json::Json& args = input.is_object() ? input : kEmpty;
    std::optional<json::Json> script;
    if (auto it = args.find("script"); it != args.end()) script = *it;
    std::string command_text;
    if (auto it = args.find("command"); it != args.end() && it->is_string())
        command_text = trim_unicode(it->get_ref<const std::string&>());
    if (!script && command_text.empty()) return std::unexpected(ToolError::invalid_input("command must not be empty"));

    Prepared prepared;
    // The same time limit applies to both forms.
    prepared.timeout_ms = effective_timeout_ms(args);
    // A missing or non-string workdir falls back to "." before the guard resolves it.
    std::string workdir_text = ".";
    if (auto it = args.find("workdir"); it != args.end() && it->is_string()) workdir_text = it->get<std::string>();
    auto workdir =
        path_guard::resolve_guarded_path(shared.access.roots, shared.access.protected_paths, workdir_text, false);
    if (!workdir) return std::unexpected(workdir.error());
    // stat follows links, so the resolved path must name an existing directory. A file or a
    // missing path gives invalid input with the path's display form.
    struct stat st {};
    if (::stat(workdir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(
            ToolError::invalid_input("workdir is not a directory: " + path_guard::display_path(*workdir)));
    prepared.workdir = *workdir;

    std::string program;
    std::vector<std::string> program_args;
    // Command form: the trimmed text runs as `sh -c <text>` and is echoed back unchanged in
    // "command".
    if (!script) {
        program = "sh";
        program_args = {"-c", command_text};
        prepared.shown_command = command_text;
    } else {
        // Script form: "program" must be a string in kInterpreters and "args" an array whose
        // elements are all strings. Its output hides the arguments behind a fixed label.
        const json::Json* name = script->is_object() && script->contains("program") ? &(*script)["program"] : nullptr;
        if (!name || !name->is_string() ||
            std::find(kInterpreters.begin(), kInterpreters.end(), name->get_ref<const std::string&>()) ==
                kInterpreters.end())
            return std::unexpected(ToolError::invalid_input("Unsupported script interpreter"));
        auto args_it = script->find("args");
        if (args_it == script->end() || !args_it->is_array())
            return std::unexpected(ToolError::invalid_input("Script arguments are required"));
        for (const auto& a : *args_it) {
            if (!a.is_string()) return std::unexpected(ToolError::invalid_input("Script arguments must be strings"));
            program_args.push_back(a.get<std::string>());
        }
        program = name->get<std::string>();
        prepared.shown_command = "[bundled skill script]";
    }
    prepared.command.program = std::move(program);  // completed into the launcher chain later
    prepared.command.args = std::move(program_args);
    return prepared;
}

// All parameters are taken by value, so the coroutine owns its copies across each suspension.
runtime::Task<ToolResult> run_shell_command(std::shared_ptr<Shared> shared, std::string tool_name, json::Json input) {
    auto prepared = prepare(*shared, tool_name, input);
    if (!prepared) co_return std::unexpected(prepared.error());

    // The configured list wins. Otherwise the first member of search_path()'s answer is used.
    command_path::SearchList search_list;
    if (shared->options.search_list) {
        search_list = *shared->options.search_list;
    } else {
        search_list = (co_await command_path::search_path()).first;
    }
    // Building the chain verifies the helper bundle copy on disk.
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto build = [program = prepared->command.program] { return child_process::tool_group_command(program); };
    // The chain is built through run_blocking. The prepared arguments are then appended after
    // whatever arguments the chain itself starts with.
    auto command = co_await runtime::run_blocking(std::move(build));
    for (auto& a : prepared->command.args) command.args.push_back(std::move(a));
    command.workdir = prepared->workdir;
    // Only PATH is set here: it becomes the joined search list, so commands see the login shell's
    // search order.
    command.set_env("PATH", command_path::join_search_path(search_list));
    command.stdin_mode = child_process::Stdio::null;
    command.stdout_mode = child_process::Stdio::piped;
    command.stderr_mode = child_process::Stdio::piped;
    command.kill_on_drop = true;

    auto child = child_process::spawn_child(command);
    // A spawn failure ends the call with execution_failed carrying the spawn error's text.
    if (!child) co_return std::unexpected(ToolError::execution_failed(child.error().message));
    // A few bytes past the limit keep a character that straddles it whole.
    auto captured = co_await child_process::capture(
        std::move(*child), {.limit = std::chrono::milliseconds(prepared->timeout_ms), .keep_bytes = kOutputLimit + 4});
    if (!captured) co_return std::unexpected(ToolError::execution_failed(captured.error().message));
    // A time-out is an error, not a result. For example: "command timed out after 30000ms", with
    // the kill error appended when stopping the tree failed.
    if (captured->end == Captured::End::timed_out) {
        std::string message = "command timed out after " + std::to_string(prepared->timeout_ms) + "ms";
        if (!captured->kill_error.empty()) message += "; failed to stop process tree: " + captured->kill_error;
        co_return std::unexpected(ToolError::execution_failed(message));
    }
    // Output is made valid UTF-8 first and then cut to kOutputLimit on a character boundary. The
    // truncated flag is also set when capture itself dropped bytes beyond keep_bytes.
    auto [out, out_cut] = truncate_output(utf8::to_valid_lossy(captured->out));
    auto [err, err_cut] = truncate_output(utf8::to_valid_lossy(captured->err));
    json::Json result = json::Json::object();
    result["command"] = prepared->shown_command;
    // A process ended by a signal has no exit status, so exit_code is null.
    result["exit_code"] =
        WIFEXITED(captured->wait_status) ? json::Json(WEXITSTATUS(captured->wait_status)) : json::Json();
    result["stdout"] = std::move(out);
    result["stdout_truncated"] = out_cut || captured->out_overflow;
    result["stderr"] = std::move(err);
    result["stderr_truncated"] = err_cut || captured->err_overflow;
    // A time-out returns an error above, so a result always reports false here.
    result["timed_out"] = false;
    result["workdir"] = path_guard::display_path(prepared->workdir);
    co_return result;
}

class BashConnector final : public Connector {
public:
    explicit BashConnector(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    std::string id() const override { return std::string(kConnectorId); }

    ConnectorDescriptor descriptor() const override {
        ConnectorDescriptor d;
        d.id = std::string(kConnectorId);
        d.display_name = "Shell";
        d.version = "1.0.0";
        d.icon = connector_icon_svg(kConnectorId);
        d.auth = ConnectorAuth::none();
        return d;
    }

    // The description is rebuilt on each call from the roots held in Shared. With no roots it asks
    // for folders instead of listing them.
    std::vector<ToolDefinition> tools() const override {
        auto roots = path_guard::display_roots(m_shared->access.roots);
        std::string clause;
        if (roots.empty()) {
            clause = "Configure allowed folders under Filesystem before enabling shell commands.";
        } else {
            clause = "Commands may only run with a working directory under:\n";
            for (std::size_t i = 0; i < roots.size(); ++i) clause += (i ? "\n- " : "- ") + roots[i];
        }
        ToolDefinition run;
        run.name = "run";
        run.title = "Run Shell Command";
        run.description = "Run a shell command on this device. " + clause +
                          "\nUse `workdir` to choose a starting directory under an allowed root; defaults to the first "
                          "allowed root. Returns exit code, stdout, and stderr.";
        // The schema advertises only command, timeout and workdir. Its timeout range of 1 to
        // 120000 matches the clamp in effective_timeout_ms. The script form accepted by prepare is
        // not listed.
        run.input_schema = {
            {"type", "object"},
            {"properties",
             {{"command", {{"type", "string"}, {"description", "The shell command to execute"}}},
              {"timeout",
               {{"type", "integer"},
                {"description", "Optional timeout in milliseconds"},
                {"minimum", 1},
                {"maximum", 120000}}},
              {"workdir",
               {{"type", "string"},
                {"description", "Working directory under an allowed root. Defaults to the first allowed root."}}}}},
            {"required", {"command"}},
        };
        run.read_only = false;
        run.policy = ToolPolicy::Ask;
        return {run};
    }

    // A failed read of the switch counts as off. "Add folders first" is shown only once the switch
    // is on. nullopt means ready.
    std::optional<std::string> status() const override {
        auto enabled = m_shared->access.shell_enabled->read();
        if (!enabled || !**enabled) return "Enable shell access";
        if (m_shared->access.roots.empty()) return "Add folders first";
        return std::nullopt;
    }

    bool is_trusted() const override { return true; }

    // The same hints apply to any tool name.
    ToolHints tool_hints(std::string_view) const override {
        ToolHints hints;
        hints.reads.private_data = true;
        hints.reads.shell = true;
        hints.outbound = true;
        return hints;
    }

    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override {
        return run_shell_command(m_shared, std::move(tool_name), std::move(input));
    }

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace

// Falls back to 30000 when the input is not an object, has no timeout, or the timeout is negative,
// non-integer or not a number. Zero becomes 1, and anything above 120000 is cut: 0 gives 1, 500
// gives 500, 200000 gives 120000, -5 gives 30000.
std::uint64_t effective_timeout_ms(const json::Json& input) {
    if (!input.is_object()) return 30000;
    auto it = input.find("timeout");
    if (it == input.end()) return 30000;
    std::uint64_t t = 0;
    if (it->is_number_unsigned()) {
        t = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        t = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
        return 30000;
    }
    if (t == 0) return 1;
    return std::min<std::uint64_t>(t, 120000);
}

// Text at or under the limit passes whole. For example, with limit 4, "abcé" (5 bytes, é taking 2)
// becomes "abc" and true.
std::pair<std::string, bool> truncate_output(std::string text, std::size_t limit) {
    if (text.size() <= limit) return {std::move(text), false};
    text.resize(utf8::floor_char_boundary(text, limit));
    return {std::move(text), true};
}

// Only roots that existing_roots keeps are granted. The switch is a new Guarded cell holding the
// initial setting.
ShellAccess make_shell_access(const std::vector<std::filesystem::path>& configured_roots, bool shell_enabled) {
    ShellAccess access;
    access.roots = path_guard::existing_roots(configured_roots);
    access.shell_enabled = std::make_shared<runtime::Guarded<bool>>("shell access", shell_enabled);
    return access;
}

std::shared_ptr<Connector> make_bash_connector(ShellAccess access, BashOptions options) {
    // A missing switch is replaced by one set to off, so status and later reads never see a null
    // pointer.
    if (!access.shell_enabled) access.shell_enabled = std::make_shared<runtime::Guarded<bool>>("shell access", false);
    return std::make_shared<BashConnector>(std::make_shared<Shared>(Shared{std::move(access), std::move(options)}));
}

}  // namespace ovra::tools::connectors::bash
