#pragma once

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace ovra::shell {

// Where native events go. The window shell's implementation JSON-encodes the payload and
// delivers it on the main thread; both calls may be made from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    // To every web view.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // To the web views with this label. Fails when no such view listens to the event, so a
    // caller knows that nobody heard it.
    virtual Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace ovra::shell
