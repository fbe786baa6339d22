/*
 * Collects what one named logger writes while a LogCapture lives: construction adds an spdlog
 * ostream sink to that logger and destruction removes the same sink again, and text() returns each
 * line written so far as the level followed by the message.
 */
#pragma once

#include "common/log.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace ovra::tools::connectors::mcp::testing {

// The lines one logger writes while the capture lives, as "{level} {message}".
class LogCapture {
public:
    explicit LogCapture(std::string_view target) : m_logger(log::get(target)) {
        m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
        m_sink->set_pattern("%l %v");
        m_logger->sinks().push_back(m_sink);
    }
    ~LogCapture() {
        auto& sinks = m_logger->sinks();
        // Erase-remove drops only this capture's sink, leaving any other sinks on the shared
        // logger in place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    std::string text() const { return m_out.str(); }

private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

}  // namespace ovra::tools::connectors::mcp::testing
