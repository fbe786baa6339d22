/*
 * Derives the hosted web app's capability from the bundled default one. Its scope is narrowed to
 * the service URL's origin and the main window, and local pages are excluded.
 */
#include "app/startup/setup.hpp"
#include "config/permissions.hpp"
#include "core/origin.hpp"
#include "main_window/main_window.hpp"

namespace ovra::app {

Result<config::Capability> web_app_capability(std::string_view service_url) {
    if (auto error = core::url_parse_error(service_url)) return fail("OVRA_URL is not a URL: " + *error);
    auto origin = core::origin_of(service_url);
    // Both an unparsable URL and one whose origin is missing or has port -1 fail, so only URLs
    // with a usable origin go on to the capability.
    if (!origin || origin->port == -1) return fail("OVRA_URL has no origin: " + std::string(service_url));
    auto base = config::parse_capability(config::default_capability_json());
    if (!base) return fail("bundled capability is invalid: " + base.error().message);
    config::Capability capability = std::move(*base);
    capability.identifier = "web-app";
    capability.description = "The hosted Ovra web app in the main window.";
    capability.local = false;
    // Only the serialized origin is granted, not the full URL, so any path in the setting is
    // dropped.
    capability.remote_urls = {origin->serialize()};
    capability.windows = {std::string(main_window::kLabel)};
    // Clearing the web view list leaves the main window label as the capability's only target.
    capability.webviews.clear();
    return capability;
}

}  // namespace ovra::app
