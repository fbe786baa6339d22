/*
 * Decides media capture requests from web views: only a microphone-only request from the main
 * frame of a page on the service's own origin is granted, and every refusal is logged with its
 * capture type.
 */
#include "microphone/media_capture.hpp"

#include "common/log.hpp"
#include "core/origin.hpp"
#include "core/service_origin.hpp"

namespace ovra::microphone {

namespace {

auto media_log() {
    return log::get("ovra_lib::microphone");
}

}  // namespace

int capture_type(const shell::MediaCaptureRequest& request) {
    if (request.audio && request.video) return 2;
    if (request.audio) return 1;
    if (request.video) return 0;
    return -1;
}

bool decide_media_capture(const shell::MediaCaptureRequest& request) {
    int type = capture_type(request);
    auto requester = core::origin_of(request.frame_url);
    auto service = core::origin_of(core::ovra_url());
    // Both origins must parse; if either is missing the request is refused even for a
    // microphone-only main-frame request.
    if (type == 1 && request.main_frame && requester && service && *requester == *service) return true;
    media_log()->warn("refused a media capture request (type {})", type);
    return false;
}

}  // namespace ovra::microphone
