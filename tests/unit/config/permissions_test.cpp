/*
 * Checks command access control: whether a caller may run a command, decided by its window label,
 * webview label, origin and whether it is a local page. The built-in grants are tested as they
 * stand, then with a "web-app" capability that admits the hosted service origin only in the main
 * window. Further tests cover the application permission manifest, rejection of capabilities
 * naming unknown permissions, capability JSON parsing, and the glob matcher used for labels.
 * expect_cases runs check_command once per named case.
 */
#include "config/permissions.hpp"
#include "config/app_context.hpp"

namespace ovra::config {
namespace {

// The callers below try near variants of this origin (another port, http, a longer host) to show
// it must match exactly.
constexpr const char* kServiceOrigin = "https://ovra.kavrin.test";

// What the setup step derives from "default" for the hosted web app.
Capability web_app_capability() {
    // Starts from the parsed default capability so it keeps that permission list. It is then
    // narrowed to a remote capability for just the service origin in the ovra-window window, with
    // the webview list cleared.
    auto capability = parse_capability(default_capability_json());
    EXPECT_TRUE(capability.has_value());
    capability->identifier = "web-app";
    capability->description = "The hosted Ovra web app in the main window.";
    capability->local = false;
    capability->remote_urls = {kServiceOrigin};
    capability->windows = {"ovra-window"};
    capability->webviews = {};
    return *capability;
}

// One named row: a caller, a command, and the decision check_command must return.
struct Case {
    const char* name;
    CallerInfo caller;
    const char* command;
    AclDecision want;
};

// Fields, as the case names use them: window label, webview label, origin, and whether the page is
// local. The sign-in page and the settings overlay share the main window and differ only by
// webview.
const CallerInfo kSignInPage{"ovra-window", "ovra-window", "ovra://localhost", true};
const CallerInfo kSettingsOverlay{"ovra-window", "settings-overlay", "ovra://localhost", true};
const CallerInfo kSearchWindow{"search", "search", "ovra://localhost", true};
// Same window and webview as the sign-in page, but remote and at the service origin.
const CallerInfo kHostedApp{"ovra-window", "ovra-window", kServiceOrigin, false};

void expect_cases(const AppContext& context, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_command(context, c.caller, c.command), c.want);
    }
}

TEST(CommandPermissions, BuiltInGrantsDecideByLabelOriginAndCommand) {
    const AppContext context = build_app_context();
    using enum AclDecision;
    // Local pages get the default commands in any window. always_allow_tool and
    // reset_local_configuration are granted only to the settings-overlay webview. Event listen,
    // unlisten and log are allowed, but emit, notify and updater commands are not. Unknown names
    // and remote callers are refused.
    expect_cases(context,
                 {
                     {"sign-in page starts a browser sign-in", kSignInPage, "start_browser_login", allowed},
                     {"sign-in page may not always-allow a tool", kSignInPage, "always_allow_tool", not_allowed},
                     {"sign-in page may not reset", kSignInPage, "reset_local_configuration", not_allowed},
                     {"settings overlay always-allows a tool", kSettingsOverlay, "always_allow_tool", allowed},
                     {"settings overlay resets", kSettingsOverlay, "reset_local_configuration", allowed},
                     {"settings overlay keeps the default commands", kSettingsOverlay, "get_app_settings", allowed},
                     {"a local page in any window gets default", kSearchWindow, "take_quick_ask", allowed},
                     {"a second command of a shared permission", kSearchWindow, "cancel_connector_connection", allowed},
                     {"local page subscribes to events", kSignInPage, "plugin:event|listen", allowed},
                     {"local page unsubscribes", kSignInPage, "plugin:event|unlisten", allowed},
                     {"local page logs", kSignInPage, "plugin:log|log", allowed},
                     {"no page emits events", kSignInPage, "plugin:event|emit", not_allowed},
                     {"no page posts notifications", kSignInPage, "plugin:notification|notify", not_allowed},
                     {"no page drives the updater", kSignInPage, "plugin:updater|check", not_allowed},
                     {"a name nobody grants", kSignInPage, "frobnicate", not_allowed},
                     {"the hosted app before web-app is added", kHostedApp, "get_web_theme", not_allowed},
                 });
}

TEST(CommandPermissions, WebAppCapabilityGrantsOnlyTheServiceOriginInTheMainWindow) {
    AppContext context = build_app_context();
    // Fails if the capability names a permission the authority does not know.
    ASSERT_TRUE(add_capability(context, web_app_capability()));
    using enum AclDecision;
    // A remote call needs the exact service origin (scheme, host and port), the main window and a
    // remote caller. A remote page that reports the local origin is still refused, and local pages
    // keep their earlier answers.
    expect_cases(
        context,
        {
            {"hosted app calls a tool", kHostedApp, "invoke_tool", allowed},
            {"hosted app reports its theme", kHostedApp, "report_web_theme", allowed},
            {"hosted app logs", kHostedApp, "plugin:log|log", allowed},
            {"hosted app never gets the settings-only commands", kHostedApp, "always_allow_tool", not_allowed},
            {"service origin in a settings-overlay view is still remote",
             CallerInfo{"ovra-window", "settings-overlay", kServiceOrigin, false}, "reset_local_configuration",
             not_allowed},
            {"service origin in another window", CallerInfo{"search", "search", kServiceOrigin, false}, "invoke_tool",
             not_allowed},
            {"another origin in the main window", CallerInfo{"ovra-window", "ovra-window", "https://evil.test", false},
             "invoke_tool", not_allowed},
            {"the service host on another port",
             CallerInfo{"ovra-window", "ovra-window", "https://ovra.kavrin.test:8443", false}, "invoke_tool",
             not_allowed},
            {"the service host over http", CallerInfo{"ovra-window", "ovra-window", "http://ovra.kavrin.test", false},
             "invoke_tool", not_allowed},
            {"a look-alike host", CallerInfo{"ovra-window", "ovra-window", "https://ovra.kavrin.test.evil.test", false},
             "invoke_tool", not_allowed},
            {"a remote page claiming the local origin",
             CallerInfo{"ovra-window", "ovra-window", "ovra://localhost", false}, "invoke_tool", not_allowed},
            {"local pages are unchanged", kSignInPage, "always_allow_tool", not_allowed},
        });
}

TEST(CommandPermissions, ApplicationCommandsAreLocalAndTheSettingsOnlyOnesScopedToTheOverlay) {
    const auto authority = CommandAuthority::built_in();
    // The manifest holding the application's own commands.
    const auto& app = authority->manifests().at("__app-acl__");
    std::vector<std::string> commands;
    for (const auto& [id, permission] : app.permissions) {
        EXPECT_TRUE(id.starts_with("allow-")) << id;
        // Every permission only allows commands; none denies any.
        EXPECT_TRUE(permission.denied.empty()) << id;
        commands.insert(commands.end(), permission.allowed.begin(), permission.allowed.end());
    }
    std::sort(commands.begin(), commands.end());
    // Once sorted, any adjacent equal pair means one command appears in two permissions.
    EXPECT_EQ(std::adjacent_find(commands.begin(), commands.end()), commands.end()) << "a command in two permissions";
    EXPECT_EQ(commands.size(), 48u);

    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        const auto grants = authority->allowed_grants(command);
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_TRUE(grants[0].local);
        if (command == "always_allow_tool" || command == "reset_local_configuration") {
            // Each command has exactly one local grant. The two settings-only commands are limited
            // to the settings-overlay webview, and every other command is allowed in any window
            // ("*").
            EXPECT_EQ(grants[0], (CommandGrant{true, {}, {}, {"settings-overlay"}}));
        } else {
            EXPECT_EQ(grants[0], (CommandGrant{true, {}, {"*"}, {}}));
        }
    }
}

TEST(CommandPermissions, CapabilityNamingAnUnknownPermissionAddsNothing) {
    AppContext context = build_app_context();
    Capability capability{
        "broken", "", false, {"https://evil.test"}, {"*"}, {}, {"allow-invoke-tool", "autostart:allow-enable"}};
    auto added = add_capability(context, capability);
    ASSERT_FALSE(added);
    // The capability mixes a valid permission with an unknown one, and the whole capability is
    // rejected.
    EXPECT_EQ(added.error().message, "capability `broken` names unknown permission `autostart:allow-enable`");
    // The valid allow-invoke-tool was not granted either, so a failed add leaves the grants
    // unchanged.
    EXPECT_EQ(check_command(context, CallerInfo{"x", "x", "https://evil.test", false}, "invoke_tool"),
              AclDecision::not_allowed);

    // These cover an unknown command permission, an unknown permission in a known namespace, and a
    // default set for an unknown namespace; each is refused.
    for (const char* identifier : {"allow-no-such-command", "core:event:allow-nothing", "core:nothing:default"}) {
        SCOPED_TRACE(identifier);
        EXPECT_FALSE(add_capability(context, Capability{"c", "", true, {}, {"*"}, {}, {identifier}}));
    }
}

TEST(CommandPermissions, CapabilityJsonParsesRoundTripsAndRejectsBadText) {
    const Capability web_app = web_app_capability();
    // Serialises to compact JSON and parses it back; equality shows no field is lost either way.
    auto again = parse_capability(json::to_compact(capability_to_json(web_app)));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, web_app);

    auto authority = CommandAuthority::built_in();
    struct Bad {
        const char* text;
        const char* want;
    };
    for (const auto& bad : {
             // Covers malformed text, a missing permissions field, wrong value types and a
             // repeated key. Only the message prefix is checked, since the parser's detail follows
             // it.
             Bad{"{", "invalid capability: "},
             Bad{R"({"identifier": "x", "windows": ["*"]})", "invalid capability: missing field `permissions`"},
             Bad{R"({"identifier": "x", "permissions": "allow-invoke-tool"})", "invalid capability: invalid type"},
             Bad{R"({"identifier": "x", "local": "yes", "permissions": []})", "invalid capability: invalid type"},
             Bad{R"({"identifier": "x", "identifier": "y", "permissions": []})", "invalid capability: duplicate field"},
         }) {
        SCOPED_TRACE(bad.text);
        auto added = authority->add_capability_json(bad.text);
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().message.starts_with(bad.want)) << added.error().message;
    }
    EXPECT_EQ(acl_refusal_text("always_allow_tool"), "Command always_allow_tool not allowed by ACL");
}

TEST(CommandPermissions, GlobPatterns) {
    struct G {
        const char* pattern;
        const char* text;
        bool want;
    };
    for (const auto& g : {
             // '*' matches any run of characters, even an empty one, and '?' matches exactly one.
             // The whole text must match, so a prefix or suffix alone fails.
             G{"*", "", true},
             G{"*", "ovra-window", true},
             G{"settings-overlay", "settings-overlay", true},
             G{"settings-overlay", "settings-overlay2", false},
             G{"settings-overlay", "settings", false},
             G{"ovra-*", "ovra-window", true},
             G{"*-window", "ovra-window", true},
             G{"a*b*c", "axxbyyc", true},
             G{"a*b*c", "axxbyy", false},
             G{"wind?w", "window", true},
             G{"wind?w", "windw", false},
         }) {
        SCOPED_TRACE(std::string(g.pattern) + " ~ " + g.text);
        EXPECT_EQ(glob_match(g.pattern, g.text), g.want);
    }
}

}  // namespace
}  // namespace ovra::config
