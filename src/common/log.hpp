#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::log {

struct LogSettings {
    spdlog::level::level_enum level = spdlog::level::info;
    bool to_stdout = true;
    // File target: "<folder>/<file_name>.log"; no file target when the folder is empty.
    std::filesystem::path folder;
    std::string file_name = "ovra-desktop";
    std::size_t max_file_size = 5'000'000;
    std::size_t max_files = 3;
};

// Installs the process-wide sinks. Every logger handed out before or after shares them.
void init(const LogSettings& settings);

// The logger of a module path such as "ovra_lib::tools::registry". Cheap after the first call.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace ovra::log
