#include "common/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace ovra::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::info;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
    static auto* r = new Registry();  // outlives every static that logs on exit
    return *r;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    // Time stamps in UTC, the target named in every line.
    return std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d][%H:%M:%S][%n][%^%l%$] %v",
                                                       spdlog::pattern_time_type::utc);
}

}  // namespace

void init(const LogSettings& settings) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.clear();
    if (settings.to_stdout) r.sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    if (!settings.folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(settings.folder, ec);
        try {
            // max_files counts the rotated files besides the current one.
            r.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (settings.folder / (settings.file_name + ".log")).string(), settings.max_file_size,
                settings.max_files > 0 ? settings.max_files - 1 : 0));
        } catch (const spdlog::spdlog_ex&) {
            // A log folder we cannot write must not stop the app; standard output still works.
        }
    }
    for (auto& sink : r.sinks) sink->set_formatter(make_formatter());
    r.level = settings.level;
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = r.sinks;
        logger->set_level(r.level);
    }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(std::string(target));
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    logger->set_level(r.level);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace ovra::log
