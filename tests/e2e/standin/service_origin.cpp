// The service-origin object of the test build for the hosted web app's loopback stand-in.
// Linked ahead of the app's library, it replaces the product's object as a whole.

#include "core/service_origin.hpp"

#include <cstdlib>

namespace ovra::app {

std::string_view ovra_url() {
    return OVRA_URL;
}
std::string_view production_domain() {
    return OVRA_PRODUCTION_DOMAIN;
}
std::string_view development_domain() {
    return OVRA_DEVELOPMENT_DOMAIN;
}
std::string_view staging_domain() {
    return OVRA_STAGING_DOMAIN;
}

// The stand-in's self-signed certificate, written by the test that starts it.
std::string test_origin_certificate() {
    const char* path = std::getenv("OVRA_TEST_ORIGIN_CERT");
    return path ? path : "";
}

}  // namespace ovra::app
