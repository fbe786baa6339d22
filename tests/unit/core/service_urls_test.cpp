/*
 * Checks that a service URL is built from the app's origin by putting a service prefix in place of
 * the leading 'ovra.' label, but only when the rest of the host is one of the three environment
 * domains. Each refusal must carry its own message. Staging is the only domain that also accepts
 * extra labels in front of it, and hosts are lower-cased before any check. A second test builds
 * the account URL from the built-in origin and checks that a path can be joined to it without a
 * doubled slash.
 */
#include "core/service_urls.hpp"

#include <gtest/gtest.h>

#include "core/service_origin.hpp"

namespace ovra::core {
namespace {

constexpr EnvironmentDomains kDomains{"prod.example", "dev.example", "stage.example"};

TEST(ServiceUrl, DerivesSiblingHostsOrExplainsWhyNot) {
    // One table row. The error flag decides whether want is compared with the URL text or with the
    // error message.
    struct Case {
        const char* name;
        std::string_view origin;
        std::string_view prefix;
        std::string_view want;  // URL text or error text
        bool error = false;
    };
    const Case cases[] = {
        {"production", "https://ovra.prod.example", "account", "https://account.prod.example/"},
        {"development, API prefix", "https://ovra.dev.example", "ovra-api", "https://ovra-api.dev.example/"},
        {"staging", "https://ovra.stage.example", "account", "https://account.stage.example/"},
        {"subdomain of staging kept", "https://ovra.x.stage.example", "account", "https://account.x.stage.example/"},
        {"upper-case host normalised first", "https://OVRA.Prod.Example", "account", "https://account.prod.example/"},
        {"explicit port kept", "https://ovra.prod.example:8443", "account", "https://account.prod.example:8443/"},
        {"not a URL", "ovra.prod.example", "account", "OVRA_URL is not a URL: relative URL without a base", true},
        {"bad port", "https://ovra.prod.example:99999", "account", "OVRA_URL is not a URL: invalid port number", true},
        {"no host", "mailto:ovra.prod.example", "account", "OVRA_URL has no host", true},
        {"other first label", "https://www.prod.example", "account",
         "expected a 'ovra.' host in OVRA_URL, got 'www.prod.example'", true},
        {"foreign domain", "https://ovra.other.example", "account", "unknown Kavrin environment 'other.example'", true},
        {"nothing after the prefix", "https://ovra./", "account", "unknown Kavrin environment ''", true},
        {"subdomain of production", "https://ovra.x.prod.example", "account",
         "unknown Kavrin environment 'x.prod.example'", true},
        {"subdomain of development", "https://ovra.x.dev.example", "account",
         "unknown Kavrin environment 'x.dev.example'", true},
        {"staging domain as a suffix only", "https://ovra.xstage.example", "account",
         "unknown Kavrin environment 'xstage.example'", true},
        {"prefix that is no host", "https://ovra.prod.example", "a b", "invalid service host: invalid domain character",
         true},
    };
    for (const auto& c : cases) {
        // Tags any failure below with the case name, so one loop can report many cases.
        SCOPED_TRACE(c.name);
        auto url = service_url_of(c.origin, c.prefix, kDomains);
        if (c.error) {
            // The streamed text is built only when the assertion fails, which is exactly when url
            // holds a value, so dereferencing it here is sound.
            ASSERT_FALSE(url.has_value()) << url->to_string();
            EXPECT_EQ(url.error().message, c.want);
        } else {
            // Likewise, error() is read only when the result holds no value.
            ASSERT_TRUE(url.has_value()) << url.error().message;
            EXPECT_EQ(url->to_string(), c.want);
        }
    }
}

TEST(ServiceUrl, BuiltInOriginGivesTheAccountService) {
    auto text = account_url();
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, "https://account." +
                         std::string(std::string_view(ovra_url()).substr(std::string_view("https://ovra.").size())) +
                         "/");
    // Callers drop the trailing slash before adding a path, so no "//" appears.
    std::string page = text->substr(0, text->size() - 1) + "/desktop/sign-in";
    EXPECT_EQ(page.find("//", std::string_view("https://").size()), std::string::npos);
}

}  // namespace
}  // namespace ovra::core
