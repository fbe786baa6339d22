#pragma once

// The keyring items of an MCP server and their binding to the server's destination: a secret
// saved while a server pointed at one command or URL is never handed out after the server was
// pointed elsewhere, and storing a secret for a new destination first removes the old ones.
//
// Item keys (the account part of the item name is added by the account's SecretStore), with
// p = "mcp-{server id}":
//   p                   the MCP client's stored OAuth credentials (JSON)
//   p:binding           the destination digest the server's secrets were stored for
//   p:token             the token of auth "token"
//   p:client_secret     an OAuth client secret
//   p:env:{name}        a secret_env value of a stdio server
//   p:header:{name}     the secret part of a header of auth "headers"

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"
#include "tools/keychain/secret_store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::mcp {

// "mcp-{server id}": the connector id and the first part of every item key.
std::string mcp_key_prefix(std::string_view server_id);
std::string mcp_binding_key(std::string_view server_id);  // p:binding
std::string mcp_token_key(std::string_view server_id);    // p:token
std::string mcp_client_secret_key(std::string_view server_id);
std::string mcp_env_key(std::string_view server_id, std::string_view name);
std::string mcp_header_key(std::string_view server_id, std::string_view name);

// Where a server's secrets go, as compact JSON: ["stdio", command, [args], {env}] (plain env
// members in name order, secret_env left out) or ["http", url, auth kind] (the URL exactly as
// configured).
std::string mcp_credential_destination_json(const McpServerConfig& server);
// The SHA-256 of that text as 64 lower-case hex digits.
std::string mcp_credential_destination(const McpServerConfig& server);

// Every item key of `server_id` for these configurations: the prefix, ":token",
// ":client_secret" and ":binding" always, plus what each configuration's secrets use; sorted by
// bytes, without repeats.
std::vector<std::string> mcp_credential_item_names(std::string_view server_id,
                                                   std::span<const McpServerConfig> configurations);

// Deletes each key in order; the first failure ends it with
// "could not clear stored credentials: {}" and the keys after it are not tried.
runtime::Task<Result<void>> delete_mcp_credential_items(std::shared_ptr<keychain::SecretStore> store,
                                                        std::vector<std::string> keys);

// Deletes every item mcp_credential_item_names lists for the server and configurations. With no
// configuration the server's base items still go.
runtime::Task<Result<void>> clear_mcp_credentials(std::shared_ptr<keychain::SecretStore> store, std::string server_id,
                                                  std::vector<McpServerConfig> configurations);

// The account's secret store seen through one server's destination. Shared by the server's
// connector, its session set-up and its OAuth credential store.
class BoundSecretStore final : public keychain::SecretStore {
public:
    // Computes the binding key and the destination digest once.
    static std::shared_ptr<BoundSecretStore> create(std::shared_ptr<keychain::SecretStore> inner,
                                                    McpServerConfig server);

    // With a binding for another destination stored, deletes the server's other items first,
    // then writes the new binding and the secret. A keyring error is answered unchanged (a
    // failed delete leaves the old binding and writes nothing).
    runtime::Task<Result<void>> store(std::string key, std::string secret) override;
    // Nothing, with a warning, unless the stored binding is this destination's; the item itself
    // is then neither read nor deleted.
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override;
    // No binding check.
    runtime::Task<Result<void>> remove(std::string key) override;

    const std::string& server_id() const { return m_server.id; }
    const std::string& binding_key() const { return m_binding_key; }
    const std::string& destination() const { return m_destination; }
    const McpServerConfig& server() const { return m_server; }
    const std::shared_ptr<keychain::SecretStore>& inner() const { return m_inner; }

    BoundSecretStore(std::shared_ptr<keychain::SecretStore> inner, McpServerConfig server);

private:
    std::shared_ptr<keychain::SecretStore> m_inner;
    McpServerConfig m_server;
    std::string m_binding_key;
    std::string m_destination;
};

// --- the MCP client's stored OAuth credentials ----------------------------------------------------

// The OAuth 2.0 access-token response as the client keeps it.
struct McpTokenResponse {
    std::string access_token;
    std::string token_type = "bearer";
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;                       // space-separated
    json::OrderedJson extra = json::OrderedJson::object();  // further members, in their order

    bool operator==(const McpTokenResponse&) const = default;
};

// The secret a client registration answered with (a server may give one although none was
// asked for), with the client id it belongs to: the grant's refreshes must authenticate as its
// code exchange did, also after a restart. A configured client's secret is not kept here; it
// lives in the server's client-secret item.
struct McpRegisteredClient {
    std::string client_id;
    std::string client_secret;

    bool operator==(const McpRegisteredClient&) const = default;
};

// Written as compact JSON, members in this order. Existing keyring items are read with these
// names and forms, so they must not change. "registered_client" is written only when there is
// one, so a record without it reads the same in older versions, which ignore it when present.
struct McpOAuthCredentials {
    std::string client_id;
    std::optional<McpTokenResponse> token_response;
    std::vector<std::string> granted_scopes;
    std::optional<std::int64_t> token_received_at;
    std::optional<std::string> issuer;
    std::optional<McpRegisteredClient> registered_client;

    bool operator==(const McpOAuthCredentials&) const = default;
};

json::OrderedJson mcp_oauth_credentials_to_json(const McpOAuthCredentials& record);
// "client_id" is required and a member given twice is refused; the others may be absent.
Result<McpOAuthCredentials> parse_mcp_oauth_credentials(std::string_view text);

// The OAuth record of one server, kept under the prefix key through the server's bound store
// (so a record stored for another destination reads as none).
class McpOAuthCredentialStore {
public:
    explicit McpOAuthCredentialStore(std::shared_ptr<BoundSecretStore> store);

    // None when nothing is stored. A record that does not decode is reported ("Credential
    // decoding failed") and answered as the reader's error.
    runtime::Task<Result<std::optional<McpOAuthCredentials>>> load() const;
    runtime::Task<Result<void>> save(McpOAuthCredentials record) const;
    runtime::Task<Result<void>> clear() const;

    const std::string& key() const { return m_key; }

private:
    std::shared_ptr<BoundSecretStore> m_store;
    std::string m_key;
};

}  // namespace ovra::tools::connectors::mcp
