/*
 * Checks one table of capture requests against decide_media_capture. Each request lists, in order,
 * whether it comes from the main frame, the page URL, whether it wants the microphone and whether
 * it wants the camera. Only a main-frame, microphone-only request from the service origin over
 * https on the default port is granted. A frame, the camera, another port, plain http, another
 * host, a local page or an empty URL each refuse it. capture_type then maps the two device flags
 * to a number.
 */
#include "microphone/media_capture.hpp"

#include <gtest/gtest.h>

using namespace ovra;

TEST(MediaCapture, OnlyTheServiceOriginsMainFrameGetsTheMicrophone) {
    struct Case {
        const char* name;
        shell::MediaCaptureRequest request;
        bool grant;
    };
    const Case cases[] = {
        {"microphone from the web app", {true, "https://ovra.kavrin.test/chat/1", true, false}, true},
        {"the default port written out", {true, "https://ovra.kavrin.test:443/", true, false}, true},
        {"from a frame", {false, "https://ovra.kavrin.test/", true, false}, false},
        {"camera", {true, "https://ovra.kavrin.test/", false, true}, false},
        {"camera and microphone", {true, "https://ovra.kavrin.test/", true, true}, false},
        {"another port", {true, "https://ovra.kavrin.test:8443/", true, false}, false},
        {"plain http", {true, "http://ovra.kavrin.test/", true, false}, false},
        {"the account service", {true, "https://account.kavrin.test/", true, false}, false},
        {"a local page", {true, "ovra://localhost/settings.html", true, false}, false},
        {"no known frame", {true, "", true, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(microphone::decide_media_capture(c.request), c.grant);
    }
    // capture_type ignores frame and URL: camera only gives 0, microphone only 1, both 2.
    EXPECT_EQ(microphone::capture_type({true, "", false, true}), 0);
    EXPECT_EQ(microphone::capture_type({true, "", true, false}), 1);
    EXPECT_EQ(microphone::capture_type({true, "", true, true}), 2);
}
