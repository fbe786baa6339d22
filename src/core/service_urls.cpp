/*
 * Derives the URLs of sibling services from the hosted app's origin by replacing the "ovra." host
 * with "{prefix}.{domain}". service_url_of checks the origin in order: it must parse, must have a
 * non-empty host, must start with "ovra.", and the remainder must be a known environment domain.
 * Only then is the host replaced, on a copy of the parsed URL.
 */
#include "core/service_urls.hpp"

#include "core/service_origin.hpp"

namespace ovra::core {

Result<url::Url> service_url_of(std::string_view origin, std::string_view prefix, const EnvironmentDomains& domains) {
    auto parsed = url::Url::parse(origin);
    if (!parsed) return fail("OVRA_URL is not a URL: " + parsed.error().message);
    auto host = parsed->host();
    if (!host || parsed->host_kind() == url::Url::HostKind::Empty) return fail("OVRA_URL has no host");

    constexpr std::string_view kServicePrefix = "ovra.";
    if (!host->starts_with(kServicePrefix)) return fail("expected a 'ovra.' host in OVRA_URL, got '" + *host + "'");
    std::string_view domain = std::string_view(*host).substr(kServicePrefix.size());
    // With staging "stg.example", both "ovra.stg.example" and "ovra.pr1.stg.example" pass.
    // "ovra.xstg.example" fails, because the character just before the staging suffix must be a
    // dot.
    bool known = domain == domains.production || domain == domains.development || domain == domains.staging ||
                 (domain.size() > domains.staging.size() && domain.ends_with(domains.staging) &&
                  domain[domain.size() - domains.staging.size() - 1] == '.');
    if (!known) return fail("unknown Kavrin environment '" + std::string(domain) + "'");

    url::Url service = *parsed;
    auto set = service.set_host(std::string(prefix) + "." + std::string(domain));
    if (!set) return fail("invalid service host: " + set.error().message);
    return service;
}

Result<url::Url> service_url(std::string_view prefix) {
    return service_url_of(ovra_url(), prefix, {production_domain(), development_domain(), staging_domain()});
}

Result<std::string> account_url() {
    OVRA_TRY(auto url, service_url("account"));
    return url.to_string();
}

}  // namespace ovra::core
