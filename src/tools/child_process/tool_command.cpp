/*
 * Builds the ToolCommand for a tool program: it puts the verified helper launcher in front of the
 * program when one is available, and can mark the command as a group leader. It can also replace
 * the environment with the allow-listed part of the app's own environment. The allow-list check
 * matches names without regard to ASCII letter case, and also accepts any name starting with
 * "LC_".
 */
#include "tools/child_process/tool_command.hpp"

#include "common/utf8.hpp"
#include "tools/child_process/helper.hpp"

#include <algorithm>
#include <array>
#include <cstring>

extern char** environ;

namespace ovra::tools::child_process {
namespace {

// Locale, proxies, certificates, desktop session and tool managers: what a server needs to
// behave like the user's terminal, without the rest of the app's environment.
constexpr std::array<std::string_view, 64> kAllowedNames = {
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "TERM",
    "LANG",
    "LANGUAGE",
    "TZ",
    "TMPDIR",
    "__CF_USER_TEXT_ENCODING",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "NODE_EXTRA_CA_CERTS",
    "REQUESTS_CA_BUNDLE",
    "CURL_CA_BUNDLE",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "NVM_DIR",
    "VOLTA_HOME",
    "PYENV_ROOT",
    "ASDF_DIR",
    "ASDF_DATA_DIR",
    "SYSTEMROOT",
    "SYSTEMDRIVE",
    "WINDIR",
    "COMSPEC",
    "PATHEXT",
    "APPDATA",
    "LOCALAPPDATA",
    "USERPROFILE",
    "USERNAME",
    "USERDOMAIN",
    "HOMEDRIVE",
    "HOMEPATH",
    "TEMP",
    "TMP",
    "PROGRAMDATA",
    "ALLUSERSPROFILE",
    "PUBLIC",
    "PROGRAMFILES",
    "PROGRAMFILES(X86)",
    "PROGRAMW6432",
    "COMMONPROGRAMFILES",
    "COMMONPROGRAMFILES(X86)",
    "COMMONPROGRAMW6432",
    "COMPUTERNAME",
    "OS",
    "PROCESSOR_ARCHITECTURE",
    "NUMBER_OF_PROCESSORS",
};

}  // namespace

// Only ASCII letters are upper-cased, so "lc_all" becomes "LC_ALL" and matches the prefix rule,
// and "Home" matches "HOME". Names that are not valid UTF-8 are refused outright. PATH is not in
// the table.
bool is_allowed_env_name(std::string_view name) {
    if (!utf8::is_valid(name)) return false;
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(kAllowedNames.begin(), kAllowedNames.end(), upper) != kAllowedNames.end()) return true;
    return upper.size() >= 3 && upper.starts_with("LC_");
}

// Without a launcher, the program itself is started. With one, the launcher is started and the
// program becomes its first argument; arguments added later with arg() follow it. For example,
// "npx" gives program = launcher and args = ["npx"].
ToolCommand build_tool_command(const std::optional<std::filesystem::path>& launcher, std::string program) {
    ToolCommand command;
    if (!launcher) {
        command.program = std::move(program);
        return command;
    }
    command.program = launcher->string();
    command.args.push_back(std::move(program));
    return command;
}

ToolCommand tool_command(std::string program) {
    // Blocking, because tools_helper_launcher checks the helper copy on disk.
    return build_tool_command(tools_helper_launcher(), std::move(program));
}

ToolCommand tool_group_command(std::string program) {
    auto command = tool_command(std::move(program));
    command.process_group = true;
    return command;
}

// Entries without '=' are skipped, and the value is everything after the first '=', so "A=b=c"
// gives ("A", "b=c"). A null environment gives an empty list.
std::vector<std::pair<std::string, std::string>> allowed_environment(char** environment) {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** entry = environment; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = text.substr(0, eq);
        if (is_allowed_env_name(name)) out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
    }
    return out;
}

// The environment list is cleared and env_clear is set, so the child sees only the allowed pairs.
// Pairs that callers add later with set_env come after these and are applied in order.
ToolCommand tool_command_with_env(std::string program) {
    auto command = tool_group_command(std::move(program));
    command.env_clear = true;
    command.env.clear();
    for (auto& [name, value] : allowed_environment(environ))
        command.env.emplace_back(std::move(name), std::move(value));
    return command;
}

}  // namespace ovra::tools::child_process
