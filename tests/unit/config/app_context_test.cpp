/*
 * Builds the full application context with build_app_context and checks what it fixes: one version
 * string shared by config, package and the first init script; the deep-link and updater settings;
 * the content security policy; the drawn default icon; and the order and bytes of the main
 * window's init scripts. Each test builds its own context, so none depends on another.
 */
#include "config/app_context.hpp"

#include "common/base64.hpp"
#include "config/init_scripts.hpp"
#include "core/app_info.hpp"

namespace ovra::config {
namespace {

TEST(AppContext, OneVersionEverywhere) {
    const AppContext context = build_app_context();
    EXPECT_EQ(context.config.version, "0.5.11");
    // The config version must also equal core::kVersion, so every place reports the same release.
    EXPECT_EQ(context.config.version, core::kVersion);
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 5, 11}));
    // The first init script defines the version global from the version passed in.
    EXPECT_EQ(main_window_init_scripts(context, context.config.version).front(),
              R"(window.ovraDesktopVersion = "0.5.11";)");
    EXPECT_EQ(context.config.identifier, core::kBundleId);
}

TEST(AppContext, ServiceSettings) {
    const AppContext context = build_app_context();
    EXPECT_EQ(context.config.deep_link_scheme(), "kavrin-ovra");
    // The scheme must agree in two places: the config accessor and the deep-link plugin settings.
    EXPECT_EQ(context.config.plugins.at("deep-link"), json::Json::parse(R"({"desktop":{"schemes":["kavrin-ovra"]}})"));

    const UpdaterSettings updater = context.config.updater();
    ASSERT_EQ(updater.endpoints.size(), 1u);
    // There must be exactly one endpoint, over https, pointing at the Linux latest.json.
    EXPECT_TRUE(updater.endpoints[0].starts_with("https://")) << updater.endpoints[0];
    EXPECT_TRUE(updater.endpoints[0].ends_with("/desktop/linux/latest.json")) << updater.endpoints[0];

    // A minisign public-key file: an untrusted comment, then "Ed" + 8-byte key id + 32-byte key.
    EXPECT_EQ(updater.pubkey.size(), 152u);
    // Two layers of base64: the pubkey setting encodes the whole key file, and the file's second
    // line encodes the key record itself.
    auto file = base64::decode(updater.pubkey);
    ASSERT_TRUE(file) << file.error().message;
    const auto newline = file->find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(file->starts_with("untrusted comment: "));
    std::string key_line = file->substr(newline + 1);
    // The key line may end with a newline, which is stripped so only the base64 text is decoded.
    if (key_line.ends_with('\n')) key_line.pop_back();
    auto key = base64::decode(key_line);
    ASSERT_TRUE(key) << key.error().message;
    // 2 bytes for "Ed", plus 8 for the key id, plus 32 for the key gives 42.
    EXPECT_EQ(key->size(), 42u);
    EXPECT_TRUE(key->starts_with("Ed"));
}

TEST(AppContext, PolicyAllowsNothingInlineAndNoNetwork) {
    const auto& csp = build_app_context().config.content_security_policy;
    EXPECT_EQ(csp.size(), 9u);
    for (const auto& [directive, sources] : csp) {
        SCOPED_TRACE(directive);
        // No directive may allow "unsafe-" keywords, any http or https source (the "http" search
        // catches both), or a wildcard.
        EXPECT_EQ(sources.find("unsafe"), std::string::npos);
        EXPECT_EQ(sources.find("http"), std::string::npos);
        EXPECT_EQ(sources.find('*'), std::string::npos);
    }
    EXPECT_EQ(csp.at("frame-ancestors"), "'none'");
    EXPECT_EQ(csp.at("img-src"), "'self' data:");
    EXPECT_EQ(csp.at("script-src"), "'self'");
    EXPECT_EQ(csp.at("style-src"), "'self'");
    EXPECT_EQ(csp.at("object-src"), "'none'");
}

TEST(AppContext, DefaultIconIsADrawnRgbaSquare) {
    const Icon icon = build_app_context().default_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 bytes = 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are row-major RGBA with alpha as the fourth byte. For example, (16, 2) reads index
    // (2·32+16)·4+3 = 323.
    auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << "rounded corners are transparent";
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 2), 255);
    EXPECT_EQ(alpha(16, 16), 255);
}

TEST(InitScripts, VersionGlobalComesFirstAndIsJsonEscaped) {
    // A quote inside the version is escaped, so the value stays inside the string literal and
    // cannot end the statement.
    EXPECT_EQ(version_global_script(R"(1.0"; alert(1); ")"), R"(window.ovraDesktopVersion = "1.0\"; alert(1); \"";)");

    // The bridges follow in the order the later ones rely on (the connectors bridge reads the
    // account identity only when it calls, the theme report comes last), each the very bytes
    // of the table's script, so its hash is the one the table lists.
    const AppContext context = build_app_context();
    const auto scripts = main_window_init_scripts(context, "0.5.11");
    const std::vector<std::string> bridges = {"connectors", "settings-hotkey",   "account-identity",
                                              "schedules",  "notifications",     "skills",
                                              "quick-ask",  "download-feedback", "theme-reporter"};
    // One version script comes first, then one script per bridge.
    ASSERT_EQ(scripts.size(), bridges.size() + 1);
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        SCOPED_TRACE(bridges[i]);
        auto body = builtin_assets().get("/scripts/" + bridges[i] + ".js");
        ASSERT_TRUE(body.has_value());
        // Since scripts[0] is the version global, bridge i sits at index i+1 and must equal its
        // asset byte for byte.
        EXPECT_EQ(scripts[i + 1], *body);
    }
}

}  // namespace
}  // namespace ovra::config
