#pragma once

#include "shell/application.hpp"

namespace ovra::microphone {

// The capture type a refusal names: 0 camera, 1 microphone, 2 both (-1 neither).
int capture_type(const shell::MediaCaptureRequest& request);

// Grants only the hosted web app's own microphone: a request for the microphone alone, from
// the main frame, whose document is on the service origin (scheme, host and port). Everything
// else is refused with "refused a media capture request (type {})". Any thread.
bool decide_media_capture(const shell::MediaCaptureRequest& request);

// Installs the decision for every web view; a missing hook is logged and WebKit's default
// (refusal) stays. Main thread.
void hook_media_capture(shell::Application& app);

}  // namespace ovra::microphone
