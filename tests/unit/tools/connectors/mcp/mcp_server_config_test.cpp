/*
 * Tests the per-account MCP servers file. The writer uses a fixed key order, with two-space
 * indentation, env keys sorted and no trailing newline, and the reader gets back the same list.
 * Omitted optional fields take defaults and unknown keys are ignored, while malformed input fails
 * with messages that give line and column. Single servers and credential inputs read from JSON
 * give messages without positions. The load, save and update functions handle missing files, bytes
 * that are not UTF-8, failed writes and concurrent updates.
 */
#include "tools/connectors/mcp/mcp_server_config.hpp"

#include "common/files.hpp"
#include "core/paths.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ovra::tools::connectors::mcp {
namespace {

McpServerConfig stdio_server(std::string id) {
    return McpServerConfig{std::move(id), "Local", std::nullopt, StdioTransport{"node", {"server.js"}, {}, {}}};
}

TEST(McpServerConfigTest, WritesTheFixedOrderAndReadsItBack) {
    // The env is given as B then A, and the file shows it sorted.
    McpServerConfig stdio{"local", "Local", std::nullopt,
                          StdioTransport{"npx", {"-y", "pkg@1.0.0"}, {{"B", "2"}, {"A", "1"}}, {"TOKEN"}}};
    // Non-ASCII text in the description is written as is and read back equal.
    McpServerConfig oauth{"remote", "Remote", "Üñí “desc”", HttpTransport{"https://example.test/mcp", OAuthAuth{}, {}}};
    McpServerConfig headers{
        "h", "H", std::nullopt,
        HttpTransport{"https://h.test/", HeadersAuth{{{"X-Key", ""}, {"X-Other", "Bearer "}}}, {{"X-Plain", "v"}}}};
    McpServerConfig token{"t", "T", std::nullopt, HttpTransport{"https://t.test", TokenAuth{"Bearer"}, {}}};
    std::vector<McpServerConfig> servers{stdio, oauth, headers, token};

    auto text = write_mcp_servers_file(servers);
    ASSERT_TRUE(text) << text.error().message;
    // Keys follow a fixed order: id, display_name, description only when set, the transport tag,
    // then the variant's fields. OAuth auth writes every field, even nulls and empty lists or
    // maps.
    EXPECT_EQ(*text, R"({
  "servers": [
    {
      "id": "local",
      "display_name": "Local",
      "transport": "stdio",
      "command": "npx",
      "args": [
        "-y",
        "pkg@1.0.0"
      ],
      "env": {
        "A": "1",
        "B": "2"
      },
      "secret_env": [
        "TOKEN"
      ]
    },
    {
      "id": "remote",
      "display_name": "Remote",
      "description": "Üñí “desc”",
      "transport": "http",
      "url": "https://example.test/mcp",
      "auth": {
        "type": "oauth",
        "scopes": [],
        "client_id": null,
        "resource": null,
        "authorize_params": {}
      },
      "request_headers": {}
    },
    {
      "id": "h",
      "display_name": "H",
      "transport": "http",
      "url": "https://h.test/",
      "auth": {
        "type": "headers",
        "headers": [
          {
            "name": "X-Key",
            "prefix": ""
          },
          {
            "name": "X-Other",
            "prefix": "Bearer "
          }
        ]
      },
      "request_headers": {
        "X-Plain": "v"
      }
    },
    {
      "id": "t",
      "display_name": "T",
      "transport": "http",
      "url": "https://t.test",
      "auth": {
        "type": "token",
        "scheme": "Bearer"
      },
      "request_headers": {}
    }
  ]
})");
    // Reading the written text gives back the identical list.
    auto back = parse_mcp_servers_file(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, servers);
}

TEST(McpServerConfigTest, FillsDefaultsAndIgnoresUnknownKeys) {
    // A null description counts as absent, and unknown keys such as "enabled" and "x" are ignored.
    // Missing env and secret env read as empty, and a header without a prefix gets an empty one.
    auto read = parse_mcp_servers_file(R"({"servers": [
        {"id": "a", "display_name": "A", "description": null, "enabled": true, "transport": "stdio",
         "command": "c", "args": []},
        {"id": "b", "display_name": "B", "transport": "http", "url": "u", "auth": {"type": "oauth", "x": 1}},
        {"id": "c", "display_name": "C", "transport": "http", "url": "u",
         "auth": {"type": "headers", "headers": [{"name": "K"}]}},
        {"id": "d", "display_name": "D", "transport": "http", "url": "u", "auth": {"type": "none"}}
    ]})");
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 4u);
    EXPECT_EQ((*read)[0], (McpServerConfig{"a", "A", std::nullopt, StdioTransport{"c", {}, {}, {}}}));
    EXPECT_EQ((*read)[1], (McpServerConfig{"b", "B", std::nullopt, HttpTransport{"u", OAuthAuth{}, {}}}));
    EXPECT_EQ((*read)[2], (McpServerConfig{"c", "C", std::nullopt, HttpTransport{"u", HeadersAuth{{{"K", ""}}}, {}}}));
    EXPECT_EQ((*read)[3], (McpServerConfig{"d", "D", std::nullopt, HttpTransport{"u", NoAuth{}, {}}}));
    // "none" is an object with its tag alone.
    EXPECT_EQ(mcp_server_to_json((*read)[3])["auth"].dump(), R"({"type":"none"})");

    // A file without "servers", an empty array and surrounding whitespace all read as an empty
    // list.
    for (std::string_view empty : {"{}", R"({"servers": []})", " \n{\"servers\": []}\n "}) {
        auto none = parse_mcp_servers_file(empty);
        ASSERT_TRUE(none) << empty;
        EXPECT_TRUE(none->empty());
    }
}

TEST(McpServerConfigTest, RefusesMalformedFilesWithTheReadersTexts) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view want;
    };
    // Each error gives the line and column where the reader stopped. Duplicate fields and nulls
    // for required strings or maps are refused rather than defaulted, and a top-level array is
    // named against the file's struct.
    const Case cases[] = {
        {"missing args",
         "{\"servers\": [\n  {\"id\": \"a\", \"display_name\": \"A\", \"transport\": \"stdio\", "
         "\"command\": \"c\"}\n]}",
         "missing field `args` at line 2 column 72"},
        {"missing auth", R"({"servers": [{"id": "a", "display_name": "A", "transport": "http", "url": "u"}]})",
         "missing field `auth` at line 1 column 78"},
        {"missing tag", R"({"servers": [{"id": "a", "display_name": "A"}]})",
         "missing field `transport` at line 1 column 45"},
        {"unknown transport", R"({"servers": [{"id": "a", "display_name": "A", "transport": "sse", "url": "u"}]})",
         "unknown variant `sse`, expected one of `stdio`, `http` at line 1 column 64"},
        {"unknown auth", R"({"servers": [{"id": "a", "display_name": "A", "transport": "http", "url": "u",
"auth": {"type": "basic"}}]})",
         "unknown variant `basic`, expected one of `oauth`, `token`, `headers`, `none` at line 2 column 24"},
        {"duplicate field", R"({"servers": [{"id": "a", "id": "b"}]})", "duplicate field `id` at line 1 column 29"},
        {"null required", R"({"servers": [{"id": null, "display_name": "A"}]})",
         "invalid type: null, expected a string at line 1 column 24"},
        {"null map", R"({"servers": [{"id": "a", "display_name": "A", "transport": "stdio", "command": "c",
"args": [], "env": null}]})",
         "invalid type: null, expected a map at line 2 column 23"},
        {"wrong element", R"({"servers": [{"id": "a", "display_name": "A", "transport": "stdio", "command": "c",
"args": ["x", 5]}]})",
         "invalid type: integer `5`, expected a string at line 2 column 16"},
        {"not an object", "[]", "invalid type: sequence, expected struct McpServersFile at line 1 column 2"},
        {"trailing text", "{} x", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_mcp_servers_file(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.want);
    }
}

TEST(McpServerConfigTest, ArgumentsAndCredentialsReadWithoutPositions) {
    // A single server read from parsed JSON gives the same message but with no position.
    auto server = mcp_server_from_json(json::Json::parse(R"({"id": "a", "display_name": "A", "transport": "sse"})"));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message, "unknown variant `sse`, expected one of `stdio`, `http`");

    // An absent value and JSON null both give an empty credential input.
    auto none = mcp_credential_input_from_json(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto null = mcp_credential_input_from_json(json::Json(nullptr));
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->empty());

    // Unknown keys are ignored and only the token field is set.
    auto token = mcp_credential_input_from_json(json::Json{{"token", "t"}, {"other", 1}});
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, (McpCredentialInput{"t", std::nullopt, {}, {}}));

    // A bare string is refused because the input must be an object.
    auto text = mcp_credential_input_from_json(json::Json("secret"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "invalid type: string \"secret\", expected struct McpCredentialInput");
}

class McpServersFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test redirects app paths to a fresh directory so files from one test never affect
        // another.
        m_root = test::fresh_test_dir("ovra-mcp-servers");
        core::testing::set_app_dirs_root(m_root);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::filesystem::path m_root;
};

// A missing file loads as an empty list and creates no config directory.
TEST_F(McpServersFileTest, LoadsNothingFromAMissingFileAndCreatesNothing) {
    auto loaded = load_mcp_servers("acct");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(std::filesystem::exists(m_root / "config"));
}

TEST_F(McpServersFileTest, SavesAndLoadsTheAccountsList) {
    ASSERT_TRUE(save_mcp_servers("acct", {}));
    auto path = mcp_servers_path("acct");
    ASSERT_TRUE(path);
    // An empty list is written with an empty servers array and no trailing newline.
    EXPECT_EQ(files::read(*path).value(), "{\n  \"servers\": []\n}");

    std::vector<McpServerConfig> servers{stdio_server("a"), stdio_server("a")};
    ASSERT_TRUE(save_mcp_servers("acct", servers));
    // Entries are not checked further: a repeated id is kept.
    EXPECT_EQ(load_mcp_servers("acct").value(), servers);

    // The broken file is written directly, bypassing the writer, so loading must report the
    // reader's error.
    ASSERT_TRUE(files::write_atomic(*path, R"({"servers": [{"id": "a"}]})"));
    auto broken = load_mcp_servers("acct");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "missing field `display_name` at line 1 column 24");
}

// Bytes that are not text fail as a read, before the JSON reader (which would report them).
TEST_F(McpServersFileTest, AFileThatIsNotUtf8IsAReadError) {
    ASSERT_TRUE(save_mcp_servers("acct", {}));
    auto path = mcp_servers_path("acct");
    ASSERT_TRUE(path);
    // The \xff byte fails as a read with a plain message, not a position.
    ASSERT_TRUE(files::write_atomic(*path, "{\"servers\": [{\"id\": \"a\xff\"}]}"));
    auto loaded = load_mcp_servers("acct");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "file is not valid UTF-8");
}

TEST_F(McpServersFileTest, AFailedWriteLeavesTheFileAlone) {
    std::vector<McpServerConfig> servers{stdio_server("a")};
    ASSERT_TRUE(save_mcp_servers("acct", servers));
    auto bad = stdio_server("b");
    // A display name that is not valid UTF-8 makes the write fail, and the earlier file stays as
    // it was.
    bad.display_name = "\xff";
    auto saved = save_mcp_servers("acct", {bad});
    ASSERT_FALSE(saved);
    EXPECT_EQ(load_mcp_servers("acct").value(), servers);
}

TEST_F(McpServersFileTest, ConcurrentChangesOfDifferentServersAllSurvive) {
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([i] {
            // Each writer adds its own entry through the update function. All eight surviving
            // shows that concurrent updates do not overwrite each other.
            auto updated = update_mcp_servers("acct", [i](std::vector<McpServerConfig>& list) {
                list.push_back(stdio_server("s" + std::to_string(i)));
                return true;
            });
            EXPECT_TRUE(updated) << updated.error().message;
        });
    }
    for (auto& t : writers) t.join();
    auto loaded = load_mcp_servers("acct");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp
