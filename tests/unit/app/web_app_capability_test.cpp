/*
 * Checks that app::web_app_capability reduces a service URL to its origin and builds a remote
 * capability for the main window only, with the same permissions as the built-in default
 * capability. It also checks that input which is not a URL, or has no origin, is refused. It then
 * adds such a capability to the built-in command authority and shows that only callers from that
 * exact origin gain anything.
 */
#include "app/startup/setup.hpp"
#include "config/permissions.hpp"

#include <gtest/gtest.h>

using namespace ovra;

TEST(WebAppCapability, DefaultPermissionsForTheServiceOriginInTheMainWindowOnly) {
    // The default capability's permission list is what every hosted capability is compared
    // against, so it must parse first.
    auto base = config::parse_capability(config::default_capability_json());
    ASSERT_TRUE(base);
    struct Case {
        std::string url;
        std::string want_remote;
    };
    // Each input reduces to an origin. Path, query and trailing slash are dropped, a default port
    // (443 for https, 80 for http) is elided, and a non-default port such as 47443 stays.
    const Case cases[] = {
        {"https://ovra.kavrin.test", "https://ovra.kavrin.test"},
        {"https://ovra.kavrin.test/", "https://ovra.kavrin.test"},
        {"https://ovra.kavrin.test:443/app?x=1", "https://ovra.kavrin.test"},
        {"https://127.0.0.1:47443", "https://127.0.0.1:47443"},
        {"http://ovra.kavrin.test:80", "http://ovra.kavrin.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto cap = app::web_app_capability(c.url);
        ASSERT_TRUE(cap) << cap.error().message;
        EXPECT_EQ(cap->identifier, "web-app");
        EXPECT_EQ(cap->description, "The hosted Ovra web app in the main window.");
        EXPECT_FALSE(cap->local);
        EXPECT_EQ(cap->remote_urls, std::vector<std::string>{c.want_remote});
        EXPECT_EQ(cap->windows, std::vector<std::string>{"ovra-window"});
        EXPECT_TRUE(cap->webviews.empty());
        EXPECT_EQ(cap->permissions, base->permissions);
    }
    // Parse failures carry the URL parser's own text after the prefix. A mailto URL parses, but
    // its origin is "null", so it fails with a separate message.
    EXPECT_EQ(app::web_app_capability("not a url").error().message, "OVRA_URL is not a URL: relative URL without a base");
    EXPECT_EQ(app::web_app_capability("mailto:someone@example.test").error().message,
              "OVRA_URL has no origin: mailto:someone@example.test");

    // Added at run time, it grants the hosted origin exactly what "default" grants local pages.
    auto authority = config::CommandAuthority::built_in();
    config::CallerInfo hosted{"ovra-window", "ovra-window", "https://ovra.kavrin.test", false};
    // Before the capability is added, a hosted caller is denied even a command the default
    // capability allows.
    EXPECT_EQ(authority->check(hosted, "get_web_theme"), config::AclDecision::not_allowed);
    // The capability is added through its compact JSON form, so serialising and re-reading it are
    // covered together with matching.
    ASSERT_TRUE(authority->add_capability_json(
        json::to_compact(config::capability_to_json(*app::web_app_capability("https://ovra.kavrin.test")))));
    EXPECT_EQ(authority->check(hosted, "get_web_theme"), config::AclDecision::allowed);
    // A command outside the default set stays denied, so the hosted capability grants no more than
    // default does.
    EXPECT_EQ(authority->check(hosted, "always_allow_tool"), config::AclDecision::not_allowed);
    // The same host on port 8443 is a different origin from the one granted, so it gets nothing.
    config::CallerInfo other_port{"ovra-window", "ovra-window", "https://ovra.kavrin.test:8443", false};
    EXPECT_EQ(authority->check(other_port, "get_web_theme"), config::AclDecision::not_allowed);
}
