#pragma once

// The MCP servers an account has configured, kept in "mcp_servers.json" of the account folder.
// The file says how each server is reached and how it authenticates; its secrets live in the
// keyring (mcp_credentials.hpp) and the file only names which ones a server needs.

#include "common/error.hpp"
#include "common/json.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovra::tools::connectors::mcp {

// Member order carries no meaning; kept sorted by name.
using StringMap = std::map<std::string, std::string>;

// A request header whose value is `prefix` followed by the secret stored for `name`.
struct CustomHeader {
    std::string name;
    std::string prefix;

    bool operator==(const CustomHeader&) const = default;
};

struct OAuthAuth {
    std::vector<std::string> scopes;
    std::optional<std::string> client_id;  // none: dynamic client registration
    std::optional<std::string> resource;
    StringMap authorize_params;

    bool operator==(const OAuthAuth&) const = default;
};
// "Authorization: {scheme} {token}" with the token from the keyring.
struct TokenAuth {
    std::string scheme;

    bool operator==(const TokenAuth&) const = default;
};
struct HeadersAuth {
    std::vector<CustomHeader> headers;

    bool operator==(const HeadersAuth&) const = default;
};
struct NoAuth {
    bool operator==(const NoAuth&) const = default;
};
// Tagged by "type"; the alternatives in the tag's order: oauth, token, headers, none.
using HttpAuth = std::variant<OAuthAuth, TokenAuth, HeadersAuth, NoAuth>;

// "oauth", "token", "headers" or "none".
std::string_view http_auth_kind(const HttpAuth& auth);

// A local program spoken to over its standard input and output.
struct StdioTransport {
    std::string command;
    std::vector<std::string> args;
    StringMap env;                        // given to the program in the clear
    std::vector<std::string> secret_env;  // names whose values are kept in the keyring

    bool operator==(const StdioTransport&) const = default;
};
// A streamable-HTTP endpoint.
struct HttpTransport {
    std::string url;
    HttpAuth auth = NoAuth{};
    StringMap request_headers;  // sent in the clear

    bool operator==(const HttpTransport&) const = default;
};
// Tagged by "transport", its keys merged into the server object: stdio, http.
using McpTransport = std::variant<StdioTransport, HttpTransport>;

struct McpServerConfig {
    std::string id;
    std::string display_name;
    std::optional<std::string> description;
    McpTransport transport;

    bool operator==(const McpServerConfig&) const = default;
};

// The credentials the page sends when it connects an MCP server. Never written to a file.
struct McpCredentialInput {
    std::optional<std::string> token;
    std::optional<std::string> client_secret;
    StringMap headers;  // header name -> secret value
    StringMap env;      // variable name -> secret value

    bool empty() const { return !token && !client_secret && headers.empty() && env.empty(); }
    bool operator==(const McpCredentialInput&) const = default;
};

// --- JSON forms ---------------------------------------------------------------------------------

// Keys in the file's fixed order: id, display_name, description (only when present), transport
// and the transport's keys; empty lists and maps are written, never left out.
json::OrderedJson mcp_server_to_json(const McpServerConfig& server);
// "transport" and the variant's keys alone. Used to compare two transports.
json::OrderedJson mcp_transport_to_json(const McpTransport& transport);

// Reads one server from an already parsed value (an IPC argument): unknown keys are ignored,
// a missing key reads "missing field `x`", a bad tag "unknown variant `x`, expected one of
// `stdio`, `http`", a wrong type the reader's invalid-type text. No position is given.
Result<McpServerConfig> mcp_server_from_json(const json::Json& value);

// The whole file's text as the reader sees it: the same rules, duplicate keys refused, and
// " at line L column C" (where reading stopped) appended to every message.
Result<std::vector<McpServerConfig>> parse_mcp_servers_file(std::string_view text);
// The file's text: {"servers": [...]} with two-space indentation and no final line break.
// Fails only when a text is not valid UTF-8.
Result<std::string> write_mcp_servers_file(const std::vector<McpServerConfig>& servers);

// Absent or null credentials read as all fields empty; anything else must read as the record
// (unknown keys ignored). The error is the reader's bare text.
Result<McpCredentialInput> mcp_credential_input_from_json(const std::optional<json::Json>& value);

// --- the file -----------------------------------------------------------------------------------

inline constexpr std::string_view kMcpServersFile = "mcp_servers.json";

// The account folder joined with "mcp_servers.json".
Result<std::filesystem::path> mcp_servers_path(std::string_view account_id);

// The servers in file order; no file gives an empty list and creates nothing. Blocking.
// A file that does not read as the list is reported ("MCP configuration load failed").
Result<std::vector<McpServerConfig>> load_mcp_servers(std::string_view account_id);

// Writes the list in the given order, through a temporary file and a rename. Blocking. Callers
// that read the list first and write it back use update_mcp_servers instead, so that changes of
// different servers made at the same time do not overwrite each other.
Result<void> save_mcp_servers(std::string_view account_id, const std::vector<McpServerConfig>& servers);

// Loads the account's list, lets `change` edit it and, when `change` answers true, saves it;
// the three steps run under the account's file lock, so concurrent changes all survive.
// Answers the list as it stands afterwards. Blocking: run it on the blocking pool.
Result<std::vector<McpServerConfig>> update_mcp_servers(
    std::string_view account_id, const std::function<bool(std::vector<McpServerConfig>&)>& change);

}  // namespace ovra::tools::connectors::mcp
