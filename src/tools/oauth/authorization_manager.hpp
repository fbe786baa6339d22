#pragma once

// The OAuth 2.0 client of one MCP server: it discovers where the server's authorization lives
// (protected-resource metadata, RFC 9728, then the authorization server's metadata, RFC 8414
// or OpenID Connect discovery), holds the client configuration, builds PKCE authorization URLs
// (RFC 7636) with the resource indicator (RFC 8707), exchanges the code (checking the issuer of
// RFC 9207 when the server declares it), and hands out access tokens, refreshing them when they
// expired. Every new token record goes to the server's credential store.
//
// Shared between a sign-in and the HTTP transport of a session; any thread.

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/fifo_lock.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/mcp/mcp_credentials.hpp"
#include "tools/oauth/oauth_http.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovra::tools::oauth {

struct OAuthClientConfig {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::vector<std::string> scopes;
    std::string redirect_uri;
    // Came from a registration answer: its secret is kept with the grant, since no other item
    // holds it.
    bool registered = false;
};

struct OAuthManagerOptions {
    OAuthHttpOptions http;
    // A token this close to its expiry is refreshed before use.
    std::chrono::seconds refresh_margin{60};
    // Unix seconds; tests move it.
    std::function<std::int64_t()> now;
};

// A failure to hand out a token. `refused` when the authorization server turned the refresh
// down (the stored grant is no good any more) rather than being unreachable.
struct TokenFailure {
    bool refused = false;
    std::string message;
};

class AuthorizationManager {
public:
    // The URL must be an absolute http(s) URL; the error is the reason.
    static Result<std::shared_ptr<AuthorizationManager>> create(
        std::string server_url, std::shared_ptr<connectors::mcp::McpOAuthCredentialStore> store,
        OAuthManagerOptions options = {});

    // Fills the metadata. Errors: the HTTP client's text, "No authorization support detected"...
    runtime::Task<Result<void>> discover();
    // True when a stored record was found; it then also supplies the client id.
    runtime::Task<Result<bool>> initialize_from_store();
    // Errors: "No authorization support detected" before discovery found metadata.
    Result<void> configure_client(OAuthClientConfig config);
    // The scopes of the server's 401 challenge, else those its resource metadata lists.
    std::vector<std::string> select_scopes() const;
    // RFC 7591; the answer becomes the client configuration. Errors: "No authorization support
    // detected", "Registration failed: {}" holding "Dynamic client registration not supported",
    // "HTTP request error: {}", "HTTP {status}: {body}" or "analyze response error: {}".
    runtime::Task<Result<OAuthClientConfig>> register_client(std::string client_name, std::string redirect_uri,
                                                             std::vector<std::string> scopes);
    // A new verifier and state, remembered until the exchange. Refused when the server lists
    // PKCE methods without S256.
    Result<std::string> authorization_url(const std::vector<std::string>& scopes);
    // Errors: "Internal error: Authorization state not found", "Authorization server issuer
    // mismatch: expected {}, received {}", "Authorization server response missing required
    // issuer: expected {}", "OAuth token exchange failed: {}".
    runtime::Task<Result<void>> exchange_code(std::string code, std::string state, std::optional<std::string> iss);
    // The current access token, refreshed (and the new record saved) when it expired. A refresh
    // goes only to the token endpoint of the issuer the record names, authenticated with the
    // configured client's secret or else the one its registration answered with; a record
    // without an issuer is refused without a request.
    runtime::Task<std::expected<std::string, TokenFailure>> access_token();
    // After initialize_from_store: why the stored grant does not belong to the discovered
    // authorization server, if it does not.
    std::optional<std::string> stored_grant_mismatch() const;

    // The resource indicator the sign-in sends instead of the discovered one.
    void set_resource(std::optional<std::string> resource);
    std::string resource() const;
    std::optional<OAuthClientConfig> client() const;
    std::optional<connectors::mcp::McpOAuthCredentials> credentials() const;

    struct Metadata {
        std::optional<json::Json> resource;       // RFC 9728 document
        std::optional<json::Json> authorization;  // RFC 8414 / OpenID document
        std::optional<std::string> challenge_scope;
        // The authorization server the metadata was fetched for.
        std::string issuer;
    };
    Metadata metadata() const;

    AuthorizationManager(std::string server_url, std::shared_ptr<connectors::mcp::McpOAuthCredentialStore> store,
                         OAuthManagerOptions options);

private:
    struct Pending {
        std::string verifier;
        std::vector<std::string> scopes;
        std::optional<std::string> expected_issuer;
    };
    std::int64_t now() const;

    std::string m_server_url;
    std::shared_ptr<connectors::mcp::McpOAuthCredentialStore> m_store;
    OAuthManagerOptions m_options;

    mutable std::mutex m_mutex;  // never held across a wait
    Metadata m_metadata;
    std::optional<std::string> m_resource_override;
    std::optional<OAuthClientConfig> m_client;
    std::map<std::string, Pending> m_pending;  // by state
    std::optional<connectors::mcp::McpOAuthCredentials> m_credentials;

    runtime::FifoLock m_refresh_lock;  // one refresh at a time: refresh tokens may rotate
};

// The parameters of a WWW-Authenticate Bearer challenge (lower-cased names, unquoted values).
std::map<std::string, std::string> parse_bearer_challenge(std::string_view header);

}  // namespace ovra::tools::oauth
