/*
 * Tests which MCP server configs count as featured. A stdio config qualifies only as the exact
 * vouched npx command, with at most one valid subdomain env entry and no secret env. An HTTP
 * config qualifies when its URL matches a catalog URL after normalisation. The catalog comes from
 * a line reader over the page module's text. The last test runs node to dump what the module
 * exports and checks that the native reader sees the same URLs and commands in the same order.
 */
#include "tools/connectors/mcp/mcp_featured.hpp"

#include "tools/connectors/mcp/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace ovra::tools::connectors::mcp {
namespace {

// Builds a stdio config under the preset's id. With only the preset arguments it is the plain
// vouched command, so each case varies just the env, secret env, arguments or command it is about.
McpServerConfig npx(std::vector<std::string> args, StringMap env = {}, std::vector<std::string> secret_env = {},
                    std::string command = "npx") {
    return {"zendesk", "Zendesk", std::nullopt,
            StdioTransport{std::move(command), std::move(args), std::move(env), std::move(secret_env)}};
}
// Builds an OAuth HTTP config with no request headers, so only the URL decides whether it is
// featured.
McpServerConfig http(std::string url) {
    return {"s", "S", std::nullopt, HttpTransport{std::move(url), OAuthAuth{}, {}}};
}

// The one argument list the preset vouches for; a different version or one extra argument must
// make a config unfeatured.
const std::vector<std::string> kPresetArgs{"-y", "@fruggr/zendesk-mcp-server@3.3.0"};

TEST(McpFeaturedTest, OnlyTheExactVouchedPackageIsFeatured) {
    struct Case {
        std::string_view name;
        McpServerConfig server;
        bool featured;
    };
    // Together the cases pin the subdomain rule (lower case, no leading dash, not empty, under 64
    // characters), a single env entry, no secret env and a command spelled exactly "npx".
    const Case cases[] = {
        {"no env", npx(kPresetArgs), true},
        {"valid subdomain", npx(kPresetArgs, {{"ZENDESK_SUBDOMAIN", "acme"}}), true},
        {"upper-case subdomain", npx(kPresetArgs, {{"ZENDESK_SUBDOMAIN", "Acme"}}), false},
        {"leading dash", npx(kPresetArgs, {{"ZENDESK_SUBDOMAIN", "-acme"}}), false},
        {"empty subdomain", npx(kPresetArgs, {{"ZENDESK_SUBDOMAIN", ""}}), false},
        {"64 characters", npx(kPresetArgs, {{"ZENDESK_SUBDOMAIN", std::string(64, 'a')}}), false},
        {"second env entry", npx(kPresetArgs, {{"ZENDESK_SUBDOMAIN", "acme"}, {"NODE_OPTIONS", "--x"}}), false},
        {"secret env", npx(kPresetArgs, {}, {"ZENDESK_TOKEN"}), false},
        {"other version", npx({"-y", "@fruggr/zendesk-mcp-server@3.3.1"}), false},
        {"extra argument", npx({"-y", "@fruggr/zendesk-mcp-server@3.3.0", "--debug"}), false},
        {"full path to npx", npx(kPresetArgs, {}, {}, "/usr/bin/npx"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flag = featured_mcp_flag(c.server);
        EXPECT_EQ(flag.featured, c.featured);
        // A featured stdio config points at the single preset object, so the check compares
        // addresses, not contents.
        EXPECT_EQ(flag.preset, c.featured ? &zendesk_preset() : nullptr);
        // Vouching returns a preset for exactly the cases that are featured.
        EXPECT_EQ(vouch_mcp_preset(c.server) != nullptr, c.featured && c.name != "full path to npx");
    }
    // 63 characters is still accepted, which makes 63 the upper bound; a trailing dash and an
    // underscore are both refused.
    EXPECT_TRUE(is_valid_subdomain_label(std::string(63, 'a')));
    EXPECT_FALSE(is_valid_subdomain_label("acme-"));
    EXPECT_FALSE(is_valid_subdomain_label("ac_me"));
}

TEST(McpFeaturedTest, HttpServersMatchCatalogUrlsInNormalisedForm) {
    // The first catalog entry serves as a URL known to be featured.
    ASSERT_FALSE(featured_mcp_urls().empty());
    std::string catalog_url = featured_mcp_urls().front();
    std::string upper = catalog_url;
    // The whole URL is upper-cased and then given two trailing slashes, yet it still matches, so
    // matching ignores case and trailing slashes.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(featured_mcp_flag(http(catalog_url)).featured);
    EXPECT_TRUE(featured_mcp_flag(http(upper + "//")).featured);
    // HTTP matches never carry a preset; only the stdio preset has one.
    EXPECT_EQ(featured_mcp_flag(http(catalog_url)).preset, nullptr);
    // An extra path segment, a query string or an unlisted host each break the match.
    EXPECT_FALSE(featured_mcp_flag(http(catalog_url + "/more")).featured);
    EXPECT_FALSE(featured_mcp_flag(http(catalog_url + "?q=1")).featured);
    EXPECT_FALSE(featured_mcp_flag(http("https://mcp.example.test/mcp")).featured);
}

TEST(McpFeaturedTest, ReadsCatalogLinesAsTheModuleWritesThem) {
    // The sample holds indentation, a CRLF ending, a URL with no closing quote and a commented-out
    // line. It also has a command followed by its args line, commands with no args, an unquoted
    // command and a final line with no newline.
    std::string_view text =
        "  url: 'https://A.test/mcp/',\r\n"
        "url: 'https://b.test/open\n"
        "// url: 'https://commented.test'\n"
        "command: 'npx',\n"
        "  args: ['-y', 'pkg@1'],\n"
        "command: 'lonely',\n"
        "name: 'not args',\n"
        "command: no quotes\n"
        "args: ['eaten']\n"
        "command: 'last'";
    // Both URLs come out normalised: host lower-cased, trailing slash dropped. The unterminated
    // quote still yields its URL, and the commented-out line yields nothing.
    EXPECT_EQ(parse_featured_mcp_urls(text), (std::vector<std::string>{"https://a.test/mcp", "https://b.test/open"}));
    // A command takes args only from the line right after it, so 'lonely' gets none because a name
    // line follows it. The unquoted command is dropped, and the args line after it is consumed
    // without producing an entry.
    EXPECT_EQ(parse_featured_mcp_commands(text),
              (std::vector<FeaturedCommand>{{"npx", {"-y", "pkg@1"}}, {"lonely", {}}, {"last", {}}}));
}

TEST(McpFeaturedTest, PresetListsItsReadOnlyOperations) {
    const auto& preset = zendesk_preset();
    // Read-only status is held per tool: get_ticket counts under the tickets tool but not under
    // the users tool, and an update never counts.
    EXPECT_TRUE(preset_operation_is_read_only(preset, "zendesk_tickets", "get_ticket"));
    EXPECT_TRUE(preset_operation_is_read_only(preset, "zendesk_users", "list_organizations"));
    EXPECT_FALSE(preset_operation_is_read_only(preset, "zendesk_tickets", "update_ticket"));
    EXPECT_FALSE(preset_operation_is_read_only(preset, "zendesk_users", "get_ticket"));
}

// The native reader and the page module must agree on every featured server: a reformatted
// module that hides an entry from the line reader would silently make it unfeatured.
TEST(McpFeaturedTest, NativeReaderFindsWhatTheModuleExports) {
    // The script path comes from the source-directory macro. The test needs node on the PATH and
    // prints the module's exports as JSON.
    std::string cmd = std::string("node ") + OVRA_SOURCE_DIR + "/tests/js/catalog-dump.mjs";
    // popen and pclose are POSIX. All output is read before the pipe is closed, so the script is
    // never left blocked on a full pipe.
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // A nonzero exit status fails the test and shows whatever the script printed.
    ASSERT_EQ(::pclose(p), 0) << out;
    auto dumped = json::Json::parse(out);

    std::vector<std::string> urls;
    // Module URLs are normalised before the comparison because the native list already holds
    // normalised forms.
    for (const auto& url : dumped["urls"]) urls.push_back(normalize_mcp_url(url.get<std::string>()));
    std::vector<FeaturedCommand> commands;
    for (const auto& c : dumped["commands"])
        commands.push_back({c["command"].get<std::string>(), c["args"].get<std::vector<std::string>>()});

    auto native_urls = featured_mcp_urls();
    auto native_commands = featured_mcp_commands();
    // Both native lists are copied into vectors so that order as well as contents must agree.
    EXPECT_EQ(std::vector<std::string>(native_urls.begin(), native_urls.end()), urls);
    EXPECT_EQ(std::vector<FeaturedCommand>(native_commands.begin(), native_commands.end()), commands);
    // Two empty lists would compare equal, so the test also requires each side to have entries.
    EXPECT_FALSE(urls.empty());
    EXPECT_FALSE(commands.empty());
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp
