#include "core/service_origin.hpp"

#ifndef OVRA_URL
#error "OVRA_URL must be set by the build"
#endif

namespace ovra::core {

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
std::string_view maker_domain() {
    return OVRA_MAKER_DOMAIN;
}

// The product trusts no certificate of its own choosing.
std::string test_origin_certificate() {
    return {};
}

}  // namespace ovra::core
