/*
 * Unit tests for the MCP tool layer: removing hidden Unicode characters, turning listed tools into
 * tool definitions with an approval policy, dropping repeated tool names, comparing server URLs,
 * reading listed tools from JSON, checking server ids, and the per-account tool cache on disk. The
 * cache tests point the app directories at a fresh temporary root in SetUp and delete it in
 * TearDown, so each test starts with no cache files. Log output is checked through LogCapture,
 * which listens on one logger name per test.
 */
#include "tools/connectors/mcp/mcp_tools.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "core/paths.hpp"
#include "log_capture.hpp"
#include "support/test_dir.hpp"
#include "tools/connectors/mcp/mcp_tool_cache.hpp"

#include <gtest/gtest.h>

namespace ovra::tools::connectors::mcp {
namespace {

using testing::LogCapture;

// Builds a tool with only a name. When read_only is given, the annotations hold only the read-only
// hint; without it the tool has no annotations at all, which is the "without hint" case below.
McpTool tool(std::string name, std::optional<bool> read_only = std::nullopt) {
    McpTool t;
    t.name = std::move(name);
    if (read_only)
        t.annotations = McpToolAnnotations{std::nullopt, read_only, std::nullopt, std::nullopt, std::nullopt};
    return t;
}

TEST(McpToolsTest, StripsHiddenCharactersByContext) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string want;
    };
    // The variation selector U+FE0F is kept only directly after a visible character, and only
    // once. A leading selector or a repeated one is removed, as are zero-width and tag characters,
    // while accented, dash and CJK text passes through unchanged.
    const Case cases[] = {
        {"zero-width space", "a\u200Bb", "ab"},
        {"selector after a letter stays", "A\uFE0F", "A\uFE0F"},
        {"leading selector goes", "\uFE0Fx", "x"},
        {"second selector goes", "\u2764\uFE0F\uFE0F", "\u2764\uFE0F"},
        {"tag characters", "ok\U000E0041\U000E0042", "ok"},
        {"plain text unchanged", "caf\u00E9 \u2014 \u65E5\u672C", "caf\u00E9 \u2014 \u65E5\u672C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strip_hidden_chars(c.input), c.want);
    }
}

// The name keeps its zero-width space, while the title, description and schema text are cleaned. A
// tool with no title annotation falls back to its own title field.
TEST(McpToolsTest, MapsAndCleansEverythingButTheName) {
    McpTool t;
    t.name = "se\u200Barch";
    t.description = "Find \u200Bthings";
    // The title annotation ends in a word joiner (U+2060), which the mapping removes.
    t.annotations = McpToolAnnotations{"Search\u2060", true, false, true, false};
    t.input_schema =
        json::Json{{"type", "object"},
                   {"properties", {{"q\U000E0001", {{"type", "string"}, {"description", "the \u200Bquery"}}}}}};
    McpTool plain = tool("plain");
    plain.title = "Own title";

    // The featured flag is true here, so the read-only tool is auto-approved.
    auto mapped = map_mcp_tools({t, plain}, true);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].name, "se\u200Barch");
    EXPECT_EQ(mapped[0].title, "Search");
    EXPECT_EQ(mapped[0].description, "Find things");
    // Schema property names are cleaned as well as text values: the key "q" followed by a tag
    // character comes back as "q".
    EXPECT_EQ(
        mapped[0].input_schema,
        (json::Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}, {"description", "the query"}}}}}}));
    EXPECT_EQ(mapped[0].read_only, true);
    EXPECT_EQ(mapped[0].open_world, false);
    EXPECT_EQ(mapped[0].policy, ToolPolicy::AutoApprove);
    EXPECT_EQ(mapped[1].title, "Own title");
    // A missing description maps to an empty string, and missing annotations map to read_only and
    // open_world both false.
    EXPECT_EQ(mapped[1].description, "");
    EXPECT_FALSE(mapped[1].read_only);
    EXPECT_FALSE(mapped[1].open_world);
}

// Auto-approval needs both a featured server and an explicit read-only hint of true; every other
// combination asks.
TEST(McpToolsTest, OnlyFeaturedServersReadOnlyToolsAreAutoApproved) {
    struct Case {
        std::string_view name;
        std::optional<bool> read_only;
        bool featured;
        ToolPolicy want;
    };
    const Case cases[] = {
        {"featured read-only", true, true, ToolPolicy::AutoApprove},
        {"featured writing", false, true, ToolPolicy::Ask},
        {"featured without hint", std::nullopt, true, ToolPolicy::Ask},
        {"other server read-only", true, false, ToolPolicy::Ask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_mcp_tools({tool("t", c.read_only)}, c.featured).at(0).policy, c.want);
        // A policy carried in from a cache file is replaced the same way.
        ToolDefinition cached;
        cached.name = "t";
        cached.read_only = c.read_only;
        cached.policy = ToolPolicy::AutoApprove;
        EXPECT_EQ(prepare_cached_mcp_tools("s", {cached}, c.featured).at(0).policy, c.want);
    }
}

// Every copy of a repeated name is dropped, not just the later copies, and the survivors keep
// their order. Each distinct repeated name gets one warning that gives its count, with an embedded
// quote escaped in the quoted name.
TEST(McpToolsTest, DropsEveryCopyOfARepeatedNameWithOneWarningEach) {
    LogCapture capture("ovra_lib::tools::connectors::mcp");
    auto mapped = map_mcp_tools({tool("a"), tool("dup"), tool("b"), tool("dup"), tool("tri\"ple"), tool("tri\"ple"),
                                 tool("c"), tool("tri\"ple")},
                                false);
    auto kept = drop_duplicate_mcp_tools("srv", mapped);
    std::vector<std::string> names;
    for (const auto& t : kept) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    auto text = capture.text();
    EXPECT_NE(text.find("warning mcp-srv: dropped tool \"dup\", listed 2 times\n"), std::string::npos) << text;
    EXPECT_NE(text.find("warning mcp-srv: dropped tool \"tri\\\"ple\", listed 3 times\n"), std::string::npos) << text;
    // Two lines in total shows that "a", "b" and "c" log nothing and that each repeated name is
    // reported once, not once per copy.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// The whole URL is lower-cased, including the path and query, and trailing slashes are removed, so
// "///" normalises to an empty string.
TEST(McpToolsTest, NormalisesUrlsForComparison) {
    EXPECT_EQ(normalize_mcp_url("HTTPS://Mcp.Example.TEST/Path?Q=1//"), "https://mcp.example.test/path?q=1");
    EXPECT_EQ(normalize_mcp_url("///"), "");
    EXPECT_EQ(normalize_mcp_url("https://x.test/a/b"), "https://x.test/a/b");
}

// Unknown fields such as "icons" are ignored, but a missing inputSchema is an error whose message
// names the JSON field.
TEST(McpToolsTest, ReadsListedToolsStrictly) {
    auto t = mcp_tool_from_json(json::Json::parse(
        R"({"name": "n", "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": true}, "icons": []})"));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->annotations->read_only_hint, true);
    auto missing = mcp_tool_from_json(json::Json::parse(R"({"name": "n"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `inputSchema`");
}

TEST(McpServerIdTest, RefusesIdsThatCannotBeFileNames) {
    struct Case {
        std::string id;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"team notes.x", std::nullopt},
        {"\u00FCber", std::nullopt},
        {"a/b", "invalid MCP server id: \"a/b\""},
        {"", "invalid MCP server id: \"\""},
        {"a\nb", "invalid MCP server id: \"a\\nb\""},
        {"a:b", "invalid MCP server id: \"a:b\""},
        {"a\\b", "invalid MCP server id: \"a\\\\b\""},
        {"a\u0085", "invalid MCP server id: \"a\\u{85}\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto valid = validate_mcp_server_id(c.id);
        if (!c.error) {
            EXPECT_TRUE(valid);
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error().message, *c.error);
        }
    }
}

// Redirects the app directories to a fresh temporary root for each test and removes it afterwards.
class McpToolCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = test::fresh_test_dir("ovra-mcp-cache");
        core::testing::set_app_dirs_root(m_root);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::filesystem::path m_root;
};

// The cache file lives at config/accounts/<account>/mcp_tools/<id>.json. It is pretty-printed with
// a two-space indent and has no trailing newline, and it loads back equal to what was stored.
TEST_F(McpToolCacheTest, StoresAndLoadsTheList) {
    McpToolCache cache{"acct", "team notes.x"};
    // Loading before anything has been stored gives an empty list, not an error.
    EXPECT_TRUE(load_mcp_tool_cache(cache).empty());

    auto tools = map_mcp_tools({tool("a", true), tool("b")}, true);
    store_mcp_tool_cache(cache, tools);
    auto path = m_root / "config" / "accounts" / "acct" / "mcp_tools" / "team notes.x.json";
    ASSERT_EQ(mcp_tool_cache_path("acct", "team notes.x").value(), path);
    auto text = files::read(path).value();
    EXPECT_EQ(text.substr(0, 20), "[\n  {\n    \"name\": \"a");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(load_mcp_tool_cache(cache), tools);

    // Storing an empty list overwrites the file with "[]" rather than deleting it.
    store_mcp_tool_cache(cache, {});
    EXPECT_EQ(files::read(path).value(), "[]");
}

// An array entry the loader rejects, an object instead of an array, truncated JSON and a byte that
// is not valid UTF-8 each load as an empty list.
TEST_F(McpToolCacheTest, AnyBrokenFileReadsAsNoTools) {
    McpToolCache cache{"acct", "s"};
    auto path = mcp_tool_cache_path("acct", "s").value();
    // No store call has run yet, so the test creates the directory itself before writing the
    // broken contents.
    ASSERT_TRUE(files::create_dirs(path.parent_path()));
    for (std::string_view broken : {R"([{"name": "a", "input_schema": {}}])", "{}", "[", "\xff"}) {
        SCOPED_TRACE(broken);
        ASSERT_TRUE(files::write_atomic(path, broken));
        EXPECT_TRUE(load_mcp_tool_cache(cache).empty());
    }
}

// With an id that cannot be a file name, storing writes nothing and does not even create the
// config directory. It logs one warning on the tool_cache logger, and loading returns an empty
// list.
TEST_F(McpToolCacheTest, AnInvalidIdReadsAndWritesNothing) {
    LogCapture capture("ovra_lib::tools::connectors::mcp::tool_cache");
    McpToolCache cache{"acct", "a/b"};
    store_mcp_tool_cache(cache, map_mcp_tools({tool("a")}, false));
    EXPECT_TRUE(load_mcp_tool_cache(cache).empty());
    EXPECT_FALSE(std::filesystem::exists(m_root / "config"));
    EXPECT_EQ(capture.text(), "warning failed to cache MCP tools: invalid MCP server id: \"a/b\"\n");
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp
