/*
 * Tests EventHub, which delivers an event to the web views listening for it as a script built by
 * page_api::deliver_script. Each hub is built with a delivery function that records the label and
 * script, and with a scheduler that runs each job at once, so deliveries can be checked straight
 * after emit. The tests cover broadcast to listeners only, emit_to reporting a view that does not
 * listen, forget_view dropping a view's listeners, and the escaping of names and payloads in the
 * script.
 */
#include "shell/event_hub.hpp"
#include "shell/page_api.hpp"

#include <gtest/gtest.h>

using namespace ovra;

TEST(EventHub, DeliversToListeningViewsOnly) {
    std::vector<std::pair<std::string, std::string>> delivered;
    shell::EventHub hub([&](const std::string& label, const std::string& script) { delivered.emplace_back(label, script); },
                        [](std::function<void()> job) { job(); });
    hub.listen("ovra-window", "web-theme:changed", 1);
    hub.listen("settings-overlay", "web-theme:changed", 1);
    hub.listen("settings-overlay", "settings:show-tab", 2);

    hub.emit("web-theme:changed", "dark");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].first, "ovra-window");
    EXPECT_EQ(delivered[1].first, "settings-overlay");
    // The payload is JSON-encoded, so the string dark appears in the script as "dark" with its
    // quotes.
    EXPECT_EQ(delivered[0].second, shell::page_api::deliver_script("web-theme:changed", "\"dark\""));

    delivered.clear();
    auto unheard = hub.emit_to("ovra-window", "settings:show-tab", "general");
    EXPECT_TRUE(delivered.empty()) << "the main window does not listen to that event";
    ASSERT_FALSE(unheard) << "the sender learns that nobody heard it";
    // The error names both the label and the event that found no listener.
    EXPECT_EQ(unheard.error().message, "no web view labelled ovra-window listens to settings:show-tab");
    EXPECT_TRUE(hub.emit_to("settings-overlay", "settings:show-tab", "general"));
    ASSERT_EQ(delivered.size(), 1u);

    delivered.clear();
    hub.forget_view("settings-overlay");  // a new document has no listeners
    hub.emit("web-theme:changed", "light");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, "ovra-window");
}

TEST(EventHub, PayloadsAreEncodedNotSpliced) {
    std::string script;
    shell::EventHub hub([&](const std::string&, const std::string& s) { script = s; },
                        [](std::function<void()> job) { job(); });
    // The event name holds a quote and a call, so escaping can be checked on the name as well as
    // on the payload.
    hub.listen("v", "e\");alert(1);(\"", 1);
    hub.emit("e\");alert(1);(\"", nlohmann::json{{"text", "</script>\"); alert(2); //\u2028"}});
    // Name and payload are written as JSON strings, so quotes are escaped; the test expects
    // </script> and U+2028 to pass through unchanged.
    EXPECT_EQ(script,
              "window.__OVRA_IPC__ && window.__OVRA_IPC__.__deliver(\"e\\\");alert(1);(\\\"\", "
              "{\"text\":\"</script>\\\"); alert(2); //\u2028\"});");
}
