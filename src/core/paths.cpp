/*
 * Resolves the app's folders once, from the XDG variables and HOME, and caches them in one
 * process-wide value guarded by a single mutex. Every folder getter goes through app_dirs, so the
 * first call on any thread fixes the paths, and later changes to the environment are not seen. The
 * test hook replaces the cached value under the same lock.
 */
#include "core/paths.hpp"

#include "core/app_info.hpp"

#include <cstdlib>
#include <mutex>

namespace ovra::core {
namespace {

std::mutex g_mutex;
std::optional<AppDirs> g_dirs;

std::filesystem::path xdg(const char* variable, const char* fallback_below_home) {
    const char* value = std::getenv(variable);
    // The XDG rules ignore relative paths.
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    // Without HOME the fallback lands under the filesystem root, for example "/.config/" followed
    // by the bundle id.
    return std::filesystem::path(home ? home : "/") / fallback_below_home;
}

}  // namespace

const AppDirs& app_dirs() {
    std::lock_guard lock(g_mutex);
    if (!g_dirs) {
        std::string id(kBundleId);
        g_dirs = AppDirs{xdg("XDG_CONFIG_HOME", ".config") / id, xdg("XDG_DATA_HOME", ".local/share") / id,
                         xdg("XDG_CACHE_HOME", ".cache") / id, xdg("XDG_STATE_HOME", ".local/state") / id};
    }
    return *g_dirs;
}

std::filesystem::path config_dir() {
    return app_dirs().config;
}
std::filesystem::path data_dir() {
    return app_dirs().data;
}
std::filesystem::path cache_dir() {
    return app_dirs().cache;
}
std::filesystem::path log_dir() {
    return app_dirs().state / "logs";
}

namespace testing {
void set_app_dirs_root(const std::filesystem::path& root) {
    std::lock_guard lock(g_mutex);
    g_dirs = AppDirs{root / "config", root / "data", root / "cache", root / "state"};
}
}  // namespace testing

}  // namespace ovra::core
