/*
 * Writes, removes and checks one XDG autostart desktop entry that starts this program. The default
 * constructor looks up the autostart folder and the running binary once and keeps both paths;
 * entry_path and entry_text are built only from those two, so enable writes exactly what
 * entry_text returns.
 */
#include "settings/launch_at_login.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.hpp"
#include "core/app_info.hpp"

namespace ovra::settings {
namespace {

std::filesystem::path default_autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts; an empty or relative value falls through to HOME,
    // and with no HOME the folder becomes "/.config/autostart".
    if (config && *config == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config" / "autostart";
}

std::filesystem::path own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the entry starts the bare name "ovra-desktop" instead of a full
    // path.
    return ec ? std::filesystem::path("ovra-desktop") : path;
}

// The Exec key takes a quoted argument with `"`, "`", "$" and "\" escaped by a backslash, and
// the key's value is itself a string in which every backslash is doubled.
std::string exec_argument(const std::string& path) {
    // Example: the path /opt/a$b becomes "/opt/a\$b" after this loop and "/opt/a\\$b" after the
    // next one; a path /x%y ends as "/x%%y".
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        // A percent sign would start a field code.
        if (c == '%') value += '%';
        value += c;
    }
    return value;
}

}  // namespace

LaunchAtLogin::LaunchAtLogin() : LaunchAtLogin(default_autostart_dir(), own_executable()) {}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path autostart_dir, std::filesystem::path executable)
    : m_autostart_dir(std::move(autostart_dir)), m_executable(std::move(executable)) {}

std::filesystem::path LaunchAtLogin::entry_path() const {
    return m_autostart_dir / (std::string(core::kBundleId) + ".desktop");
}

std::string LaunchAtLogin::entry_text() const {
    std::string exec = exec_argument(m_executable.string());
    // Control characters cannot appear in a one-line value.
    for (char& c : exec) {
        // Only bytes below 0x20 change; the unsigned cast keeps bytes of 0x80 and above, such as
        // UTF-8, as they are.
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ovra\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void> LaunchAtLogin::enable() const {
    // The folder may not exist yet on a fresh profile.
    if (auto made = files::create_dirs(m_autostart_dir); !made) return std::unexpected(std::move(made.error()));
    return files::write_atomic(entry_path(), entry_text(), 0644);
}

Result<void> LaunchAtLogin::disable() const {
    // Any unlink failure other than a missing file returns the system's text for errno.
    if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) return fail(files::os_error_text(errno));
    return {};
}

bool LaunchAtLogin::is_enabled() const {
    std::error_code ec;
    // Any error while checking, such as a folder that cannot be read, counts as disabled.
    return std::filesystem::exists(entry_path(), ec);
}

}  // namespace ovra::settings
