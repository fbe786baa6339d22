// Kept apart from the decision: installing it needs the window shell's GTK half, which the
// decision's unit tests do not link.

#include "common/log.hpp"
#include "microphone/media_capture.hpp"

namespace ovra::microphone {

void hook_media_capture(shell::Application& app) {
    if (auto hooked = app.hook_media_capture(decide_media_capture); !hooked)
        log::get("ovra_lib::microphone")->warn("could not hook microphone permissions: {}", hooked.error().message);
}

}  // namespace ovra::microphone
