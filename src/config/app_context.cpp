/*
 * Builds the application's fixed configuration: build_app_context fills a Configuration from
 * compiled-in product constants, a content security policy, bundle settings and a plugin JSON
 * object, then adds the asset table, package info, command authority and a drawn default icon. The
 * Configuration accessors read the deep-link and updater entries back out of that plugin object,
 * so they rely on the keys written there.
 */
#include "config/app_context.hpp"

#include "config/permissions.hpp"
#include "core/app_info.hpp"

#include <charconv>

#ifndef OVRA_UPDATER_ENDPOINT
#error "OVRA_UPDATER_ENDPOINT must be set by the build"
#endif

namespace ovra::config {
namespace {

// "0.5.11" → {0, 5, 11}. Only ever given the built-in constant.
SemanticVersion parse_version(std::string_view text) {
    SemanticVersion version;
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    // Each part takes the digits at the cursor and a following '.' is skipped; a failed conversion
    // leaves that part as it was and the cursor unmoved, so "0.5.11" gives 0, 5 and 11.
    for (auto* part : parts) {
        auto [next, ec] = std::from_chars(at, end, *part);
        at = next < end && *next == '.' ? next + 1 : next;
    }
    return version;
}

// The default window icon: a purple rounded square with a light ring, drawn here so no
// artwork file is needed before the window shell starts.
Icon draw_default_icon() {
    constexpr std::uint32_t size = 32;
    Icon icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
    const double radius = 7.0;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // Distance outside the rounded square (negative inside).
            const double qx = std::max(std::abs(cx - 16.0) - (16.0 - radius), 0.0);
            const double qy = std::max(std::abs(cy - 16.0) - (16.0 - radius), 0.0);
            const double outside = std::sqrt(qx * qx + qy * qy) - radius;
            // Pixels more than half a pixel outside stay fully transparent from the zero fill; the
            // corner pixel (0,0) has qx = qy = 6.5 and lies about 2.19 outside, so it is skipped.
            if (outside > 0.5) continue;
            // Alpha fades linearly across the edge: an outside of −0.5 or less is opaque, and 0
            // gives half coverage (alpha 128).
            const double coverage = std::clamp(0.5 - outside, 0.0, 1.0);
            // Pixels whose centre lies within 2 of a circle of radius 8 about the image centre
            // form the ring; pixel (24,16) is about 8.51 from the centre, so it gets the ring
            // colour.
            const double ring = std::abs(std::hypot(cx - 16.0, cy - 16.0) - 8.0);
            std::uint8_t* px = &icon.rgba[(y * size + x) * 4];
            if (ring < 2.0) {  // #F7F4FF ring
                px[0] = 0xF7, px[1] = 0xF4, px[2] = 0xFF;
            } else {  // #6D4AFF fill
                px[0] = 0x6D, px[1] = 0x4A, px[2] = 0xFF;
            }
            px[3] = static_cast<std::uint8_t>(coverage * 255.0 + 0.5);
        }
    }
    return icon;
}

}  // namespace

std::string Configuration::deep_link_scheme() const {
    const auto& schemes = plugins.at("deep-link").at("desktop").at("schemes");
    // Gives the first scheme written by build_app_context; an empty list gives an empty string.
    return schemes.empty() ? std::string() : schemes.front().get<std::string>();
}

UpdaterSettings Configuration::updater() const {
    const auto& updater = plugins.at("updater");
    return UpdaterSettings{updater.at("endpoints").get<std::vector<std::string>>(),
                           updater.at("pubkey").get<std::string>()};
}

AppContext build_app_context(const AssetTable& assets) {
    AppContext context;
    Configuration& config = context.config;
    config.product_name = std::string(core::kProductName);
    config.main_binary_name = "ovra-desktop";
    config.version = std::string(core::kVersion);
    config.identifier = std::string(core::kBundleId);

    // Local pages load everything from the asset table and reach the native side through the
    // shell's script message handler, which is no network endpoint: they may fetch nothing.
    config.content_security_policy = {
        {"base-uri", "'none'"},    {"connect-src", "'none'"},     {"default-src", "'self'"},
        {"form-action", "'none'"}, {"frame-ancestors", "'none'"}, {"img-src", "'self' data:"},
        {"object-src", "'none'"},  {"script-src", "'self'"},      {"style-src", "'self'"},
    };

    config.frontend_dist = "dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                           "icons/icon.icns"};
    config.disk_image = DiskImageLayout{660, 400, 180, 170, 480, 170};
    config.with_global_page_api = true;

    config.plugins = json::Json::object();
    config.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
    config.plugins["updater"] = {{"endpoints", {OVRA_UPDATER_ENDPOINT}}, {"pubkey", OVRA_UPDATER_PUBKEY}};

    // Only the address is kept, so the asset table must outlive the returned context.
    context.assets = &assets;

    context.package =
        PackageInfo{"Ovra", parse_version(core::kVersion), "Ovra desktop app for macOS, Windows and Linux", "ovra"};

    context.authority = CommandAuthority::built_in();
    context.default_icon = draw_default_icon();
    return context;
}

AppContext build_app_context() {
    return build_app_context(builtin_assets());
}

}  // namespace ovra::config
