#pragma once

#include <filesystem>
#include <optional>

namespace ovra::core {

// The app's own folders: the XDG base folders followed by the bundle id. Nothing here
// creates them.
struct AppDirs {
    std::filesystem::path config;  // settings, reset marker, per-account state
    std::filesystem::path data;    // helper bundle copy
    std::filesystem::path cache;   // skill runtime, web view caches
    std::filesystem::path state;   // logs
};

// Read from XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME (with the XDG
// defaults under HOME) on first use. Any thread.
const AppDirs& app_dirs();
std::filesystem::path config_dir();
std::filesystem::path data_dir();
std::filesystem::path cache_dir();
std::filesystem::path log_dir();

namespace testing {
// Points every folder below `root` (root/config, root/data...); nothing resets it to the
// environment's values.
void set_app_dirs_root(const std::filesystem::path& root);
}  // namespace testing

}  // namespace ovra::core
