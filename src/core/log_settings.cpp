/*
 * Builds the fixed start-up log settings, taking the folder from log_dir, which resolves the app
 * folders on its first use.
 */
#include "core/log_settings.hpp"

#include "core/paths.hpp"

namespace ovra::core {

log::LogSettings log_settings() {
    log::LogSettings settings;
    settings.level = spdlog::level::info;
    settings.to_stdout = true;
    settings.folder = log_dir();
    settings.file_name = "ovra-desktop";
    settings.max_file_size = 5'000'000;
    settings.max_files = 3;
    return settings;
}

}  // namespace ovra::core
