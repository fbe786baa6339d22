/*
 * Builds and runs the Luminance connector. The constructor loads the configuration from its store
 * into a guarded optional, while the credential status is worked out beforehand by
 * build_luminance_connector from the keyring secrets that the stored auth mode needs. Tools,
 * hints, calls, connecting and forgetting are forwarded to the operations-table and set-up code,
 * each given this connector. The configuration sits behind a read/write guard and the status in an
 * atomic, so each can be read or replaced without the other.
 */
#include "tools/connectors/luminance/luminance_connector.hpp"

#include "common/log.hpp"
#include "tools/connectors/luminance/api.hpp"
#include "tools/connectors/luminance/operations.hpp"
#include "tools/connectors/luminance/setup.hpp"
#include "tools/keychain/keychain_secret_store.hpp"

namespace ovra::tools::connectors::luminance {

namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::connectors::luminance";

// Turns one keyring load into a CredentialStatus, so load_luminance_secrets can combine the
// results for several keys.
runtime::Task<CredentialStatus> load_status(std::shared_ptr<keychain::SecretStore> secrets, std::string key) {
    auto loading = secrets->load(std::move(key));
    auto loaded = co_await std::move(loading);
    co_return credential_status_from_load(loaded);
}

}  // namespace

// The status is taken as given, not recomputed. The configuration is read from the store
// synchronously here, which is why build_luminance_connector constructs the connector on the
// blocking pool.
LuminanceConnector::LuminanceConnector(std::unique_ptr<LuminanceConfigStore> config_store,
                                       std::shared_ptr<keychain::SecretStore> secrets, CredentialStatus status,
                                       HttpOptions http)
    : m_config_store(std::move(config_store)),
      m_secrets(std::move(secrets)),
      m_http(std::move(http)),
      m_status(status) {
    auto loaded = m_config_store->load();
    // On a store error the function returns before set_config, so the configuration stays as
    // constructed and status() reports "Not connected".
    if (!loaded) {
        log::get(kLogTarget)->warn("failed to load Luminance config: {}", loaded.error().message);
        return;
    }
    (void)set_config(std::move(*loaded));
}

ConnectorDescriptor LuminanceConnector::descriptor() const {
    ConnectorDescriptor out;
    out.id = std::string(kLuminanceConnectorId);
    out.display_name = "Luminance";
    out.version = "1.0.0";
    out.icon = connector_icon_svg(kLuminanceConnectorId);
    auto current = config();
    // Carries the current configuration as JSON, or JSON null when the connector is not set up.
    out.auth = ConnectorAuth::luminance(current ? luminance_config_to_json(*current) : json::OrderedJson(nullptr));
    return out;
}

std::vector<ToolDefinition> LuminanceConnector::tools() const {
    return luminance_tool_definitions();
}

ToolHints LuminanceConnector::tool_hints(std::string_view tool_name) const {
    return luminance_tool_hints(tool_name);
}

std::optional<std::string> LuminanceConnector::status() const {
    // The two values are read one after the other, never under both locks.
    if (!config()) return "Not connected";
    return credential_status_text(credential_status());
}

runtime::Task<ToolResult> LuminanceConnector::call(std::string tool_name, json::Json input) {
    return run_luminance_operation(this, std::move(tool_name), std::move(input));
}

// The warm-up flag is not used by this connector.
runtime::Task<std::expected<bool, AuthFailure>> LuminanceConnector::connect(std::optional<json::Json> credentials,
                                                                            bool) {
    return connect_luminance_with_credentials(this, std::move(credentials));
}

runtime::Task<Result<void>> LuminanceConnector::forget() {
    return forget_luminance_credentials(this);
}

std::optional<LuminanceConfig> LuminanceConnector::config() const {
    auto guard = m_config.read();
    // A guard that cannot be taken reads as "not set up" rather than as an error.
    if (!guard) return std::nullopt;
    return **guard;
}

Result<void> LuminanceConnector::set_config(std::optional<LuminanceConfig> config) {
    auto guard = m_config.lock();
    // Returns the failure instead of writing, so the previous configuration stays in place.
    if (!guard) return fail("Luminance config lock poisoned");
    **guard = std::move(config);
    return {};
}

// Both client-credential keys are loaded one after the other, and the worse outcome wins:
// StorageUnavailable before NotConnected before Ready. For example, id Ready and secret
// NotConnected gives NotConnected; id StorageUnavailable and secret NotConnected gives
// StorageUnavailable.
runtime::Task<CredentialStatus> load_luminance_secrets(std::shared_ptr<keychain::SecretStore> secrets,
                                                       LuminanceAuth mode) {
    if (mode == LuminanceAuth::AccessToken) {
        auto loading = load_status(secrets, std::string(kAccessTokenKey));
        co_return co_await std::move(loading);
    }
    auto loading_id = load_status(secrets, std::string(kClientIdKey));
    CredentialStatus id = co_await std::move(loading_id);
    auto loading_secret = load_status(secrets, std::string(kClientSecretKey));
    CredentialStatus secret = co_await std::move(loading_secret);
    if (id == CredentialStatus::StorageUnavailable || secret == CredentialStatus::StorageUnavailable)
        co_return CredentialStatus::StorageUnavailable;
    if (id == CredentialStatus::NotConnected || secret == CredentialStatus::NotConnected)
        co_return CredentialStatus::NotConnected;
    co_return CredentialStatus::Ready;
}

// The file is read on the blocking pool only to pick which secrets to check. A missing file or a
// read error leaves the status NotConnected.
runtime::Task<std::shared_ptr<LuminanceConnector>> build_luminance_connector(std::string account_id, HttpOptions http) {
    std::shared_ptr<keychain::SecretStore> secrets = keychain::KeychainSecretStore::create(account_id);
    auto read = [account_id] { return read_luminance_config(account_id); };
    auto reading = runtime::run_blocking(std::move(read));
    auto loaded = co_await std::move(reading);
    CredentialStatus status = CredentialStatus::NotConnected;
    // Both the read and the presence of a file are needed before the auth mode can be used.
    if (loaded && *loaded) {
        auto loading = load_luminance_secrets(secrets, (*loaded)->auth);
        status = co_await std::move(loading);
    }
    // The connector reads the file again itself, so what it holds is what the file says now.
    auto make = [account_id, secrets, status, http] {
        // Built on the blocking pool because the constructor reads the file.
        return std::make_shared<LuminanceConnector>(std::make_unique<LuminanceFileStore>(account_id), secrets, status,
                                                    http);
    };
    auto making = runtime::run_blocking(std::move(make));
    co_return co_await std::move(making);
}

// Uses default HttpOptions, so no test hooks, and hands the connector back as the base Connector
// type.
runtime::Task<std::shared_ptr<Connector>> make_luminance_connector(std::string account_id) {
    auto building = build_luminance_connector(std::move(account_id));
    co_return co_await std::move(building);
}

}  // namespace ovra::tools::connectors::luminance
