// The service-origin object of the test build for the hosted web app's loopback stand-in.
// Linked ahead of the app's library, it replaces the product's object as a whole.

#include "core/service_origin.hpp"

#include <cstdlib>
#include <string>

namespace ovra::core {

namespace {

// A test may move the origin to a name under "localhost" (which resolves to loopback without
// any DNS), so that the maker's sibling services exist for it too.
std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

std::string_view ovra_url() {
    static const std::string url = from_env("OVRA_TEST_SERVICE_ORIGIN", OVRA_URL);
    return url;
}
std::string_view production_domain() {
    return OVRA_PRODUCTION_DOMAIN;
}
std::string_view development_domain() {
    static const std::string domain = from_env("OVRA_TEST_ENVIRONMENT_DOMAIN", OVRA_DEVELOPMENT_DOMAIN);
    return domain;
}
std::string_view staging_domain() {
    return OVRA_STAGING_DOMAIN;
}
std::string_view maker_domain() {
    return OVRA_MAKER_DOMAIN;
}

// The stand-in's self-signed certificate, written by the test that starts it.
std::string test_origin_certificate() {
    const char* path = std::getenv("OVRA_TEST_ORIGIN_CERT");
    return path ? path : "";
}

}  // namespace ovra::core
