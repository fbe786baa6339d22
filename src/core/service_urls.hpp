#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/url.hpp"

namespace ovra::core {

// The maker's environment domains; a subdomain of the staging domain counts as staging.
struct EnvironmentDomains {
    std::string_view production;
    std::string_view development;
    std::string_view staging;
};

// The sibling service "{prefix}.{domain}" of a service origin "https://ovra.{domain}": the
// same scheme, port and path with only the host replaced. Error texts:
// "OVRA_URL is not a URL: {}", "OVRA_URL has no host", "expected a 'ovra.' host in OVRA_URL,
// got '{}'", "unknown Kavrin environment '{}'", "invalid service host: {}". Any thread.
Result<url::Url> service_url_of(std::string_view origin, std::string_view prefix, const EnvironmentDomains& domains);

// The same for the built-in origin and domains.
Result<url::Url> service_url(std::string_view prefix);
// The account service's URL text; it always ends with "/".
Result<std::string> account_url();

}  // namespace ovra::core
