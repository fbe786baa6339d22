#pragma once

#include "runtime/task.hpp"
#include "shell/event_sink.hpp"

#include <chrono>
#include <memory>

namespace ovra::tools::rebuild {

inline constexpr std::chrono::milliseconds kConnectorsChangedDelay{300};

// The one way to announce "connectors:changed": returns at once and emits the event (payload
// null) after `delay`, unless another request came in meanwhile, so a burst of changes gives one
// event after its last request. The handle is for tests that wait for the quiet period to end.
runtime::TaskHandle spawn_connectors_changed(std::shared_ptr<shell::EventSink> events,
                                             runtime::Duration delay = kConnectorsChangedDelay);

}  // namespace ovra::tools::rebuild
