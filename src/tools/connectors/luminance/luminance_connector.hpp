#pragma once

// The Luminance connector: one tool per operation of the customer's instance, authenticated
// with a pasted access token or with client credentials exchanged for short-lived tokens.

#include "runtime/async_mutex.hpp"
#include "runtime/guarded.hpp"
#include "tools/connectors/luminance/config.hpp"
#include "tools/connectors/luminance/http_client.hpp"
#include "tools/keychain/credential_status.hpp"
#include "tools/keychain/secret_store.hpp"
#include "tools/registry/connector.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace ovra::tools::connectors::luminance {

inline constexpr std::string_view kLuminanceConnectorId = "luminance";
inline constexpr std::string_view kClientIdKey = "luminance:client_id";
inline constexpr std::string_view kClientSecretKey = "luminance:client_secret";
inline constexpr std::string_view kAccessTokenKey = "luminance:access_token";

// The last token the token endpoint issued; memory only, never stored.
struct LuminanceTokenCache {
    std::optional<std::string> token;
    std::optional<runtime::Clock::time_point> expires_at;  // none: the endpoint gave no lifetime
};

class LuminanceConnector final : public Connector, public ConnectorCredentials {
public:
    // Loads the configuration through the store; a store that fails leaves the connector not
    // set up (with a warning).
    LuminanceConnector(std::unique_ptr<LuminanceConfigStore> config_store,
                       std::shared_ptr<keychain::SecretStore> secrets, CredentialStatus status, HttpOptions http = {});

    std::string id() const override { return std::string(kLuminanceConnectorId); }
    ConnectorDescriptor descriptor() const override;
    std::vector<ToolDefinition> tools() const override;
    std::optional<std::string> status() const override;
    bool is_trusted() const override { return true; }
    ToolHints tool_hints(std::string_view tool_name) const override;
    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override;
    ConnectorCredentials* credentials() override { return this; }

    runtime::Task<std::expected<bool, AuthFailure>> connect(std::optional<json::Json> credentials,
                                                            bool warm_up) override;
    runtime::Task<Result<void>> forget() override;

    // A copy: each call works with the configuration it started with.
    std::optional<LuminanceConfig> config() const;
    // Fails with "Luminance config lock poisoned".
    Result<void> set_config(std::optional<LuminanceConfig> config);
    CredentialStatus credential_status() const { return m_status.load(); }
    void set_status(CredentialStatus status) { m_status.store(status); }

    LuminanceConfigStore& config_store() const { return *m_config_store; }
    keychain::SecretStore& secrets() const { return *m_secrets; }
    std::shared_ptr<keychain::SecretStore> secret_store() const { return m_secrets; }
    const HttpOptions& http() const { return m_http; }
    // Held across the token request, so concurrent calls wait for one refresh.
    runtime::AsyncMutex& token_lock() { return m_token_lock; }
    // Only while token_lock() is held.
    LuminanceTokenCache& token_cache() { return m_token_cache; }

private:
    std::unique_ptr<LuminanceConfigStore> m_config_store;
    std::shared_ptr<keychain::SecretStore> m_secrets;
    HttpOptions m_http;
    mutable runtime::Guarded<std::optional<LuminanceConfig>> m_config{"Luminance config"};
    std::atomic<CredentialStatus> m_status;
    runtime::AsyncMutex m_token_lock;
    LuminanceTokenCache m_token_cache;
};

// From the secrets of the mode: both client secrets in the client-credentials mode, the token
// in the access-token mode. The secrets themselves are not kept.
runtime::Task<CredentialStatus> load_luminance_secrets(std::shared_ptr<keychain::SecretStore> secrets,
                                                       LuminanceAuth mode);

// The account's connector as the connector rebuild makes it: its file, its keyring secrets
// and the status they give.
runtime::Task<std::shared_ptr<LuminanceConnector>> build_luminance_connector(std::string account_id,
                                                                             HttpOptions http = {});

// The same, as the rebuild registers it.
runtime::Task<std::shared_ptr<Connector>> make_luminance_connector(std::string account_id);

}  // namespace ovra::tools::connectors::luminance
