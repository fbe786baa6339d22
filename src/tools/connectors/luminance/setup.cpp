/*
 * Connects the Luminance connector. With no credentials it re-checks what is already stored. With
 * credentials it validates the settings, verifies them against the instance through a probe
 * connector that holds the secrets only in memory, and only then writes the file and the keyring.
 * The steps run in order: verify, snapshot the keys about to change, save the file, store the
 * typed secrets, remove the other mode's secrets, and on a storage failure restore the snapshot.
 * On success the probe's token moves into the connector's cache. Forgetting clears keys, file,
 * token cache and configuration in turn.
 */
#include "tools/connectors/luminance/setup.hpp"

#include "common/log.hpp"
#include "tools/connectors/luminance/api.hpp"
#include "tools/connectors/luminance/luminance_connector.hpp"

namespace ovra::tools::connectors::luminance {

namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::connectors::luminance";

// All three secret fields default to empty; only those of the chosen mode are used.
struct SetupInput {
    std::string instance;
    LuminanceAuth auth = LuminanceAuth::ClientCredentials;
    std::string client_id;
    std::string client_secret;
    std::string access_token;
};

// An absent key gives an empty string, which set_up treats like a blank field. A present null or
// non-string fails.
Result<std::string> optional_text(const json::Json& value, std::string_view key) {
    auto it = value.find(key);
    if (it == value.end()) return std::string();
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return it->get<std::string>();
}

// instance and auth are required; the auth text must be exactly "client_credentials" or
// "access_token".
Result<SetupInput> read_setup_input(const json::Json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct SetupInput"));
    SetupInput input;
    auto instance = value.find("instance");
    if (instance == value.end()) return fail(json::missing_field("instance"));
    if (!instance->is_string()) return fail(json::invalid_type(*instance, "a string"));
    input.instance = instance->get<std::string>();
    auto auth = value.find("auth");
    if (auth == value.end()) return fail(json::missing_field("auth"));
    if (!auth->is_string()) return fail(json::invalid_type(*auth, "a string"));
    auto mode = auth->get<std::string>();
    if (mode == "client_credentials")
        input.auth = LuminanceAuth::ClientCredentials;
    else if (mode == "access_token")
        input.auth = LuminanceAuth::AccessToken;
    else
        return fail(json::unknown_variant(mode, {"client_credentials", "access_token"}));
    OVRA_TRY(input.client_id, optional_text(value, "client_id"));
    OVRA_TRY(input.client_secret, optional_text(value, "client_secret"));
    OVRA_TRY(input.access_token, optional_text(value, "access_token"));
    return input;
}

std::unexpected<AuthFailure> auth_failed(std::string text) {
    return std::unexpected(AuthFailure::failed(std::move(text)));
}

// What a key held before set-up changed it, so a set-up that fails half way can put it back.
struct KeptSecret {
    std::string key;
    std::optional<std::string> value;
};

// The file goes back first: the earlier configuration is saved, or the file is removed when there
// was none. Each key is then stored back if it held a value and removed if not. Failures are only
// logged and the loop carries on, so as much as possible is restored.
runtime::Task<void> restore_earlier(LuminanceConnector* connector, std::optional<LuminanceConfig> earlier,
                                    std::vector<KeptSecret> secrets) {
    auto log = log::get(kLogTarget);
    auto file = earlier ? connector->config_store().save(*earlier) : connector->config_store().remove();
    if (!file) log->warn("could not restore the earlier Luminance configuration: {}", file.error().message);
    for (auto& kept : secrets) {
        std::string key = kept.key;
        auto undoing = kept.value ? connector->secrets().store(kept.key, std::move(*kept.value))
                                  : connector->secrets().remove(kept.key);
        auto undone = co_await std::move(undoing);
        if (!undone) log->warn("could not restore the earlier Luminance secret {}: {}", key, undone.error().message);
    }
}

// The status is updated from the keyring before verifying, so it reflects the stored secrets even
// when verification then fails. Success returns false because nothing new was stored.
runtime::Task<std::expected<bool, AuthFailure>> recheck_stored(LuminanceConnector* connector) {
    auto config = connector->config();
    if (!config) co_return std::unexpected(AuthFailure::not_configured());
    auto loading = load_luminance_secrets(connector->secret_store(), config->auth);
    CredentialStatus status = co_await std::move(loading);
    connector->set_status(status);
    if (status == CredentialStatus::StorageUnavailable)
        co_return auth_failed("secure storage is unavailable, so the stored Luminance credentials could not be read");
    if (status == CredentialStatus::NotConnected) co_return std::unexpected(AuthFailure::not_configured());
    auto verifying = verify_luminance_credentials(connector, *config);
    auto verified = co_await std::move(verifying);
    if (!verified) co_return auth_failed(std::move(verified).error().message);
    co_return false;
}

runtime::Task<std::expected<bool, AuthFailure>> set_up(LuminanceConnector* connector, json::Json credentials) {
    auto input = read_setup_input(credentials);
    if (!input) co_return auth_failed("invalid Luminance settings: " + input.error().message);
    auto instance = normalize_luminance_instance(input->instance);
    if (!instance) co_return auth_failed(std::move(instance).error().message);

    LuminanceConfig fresh{std::move(*instance), input->auth};
    auto current = connector->config();
    // Only with the same instance and mode may blank fields fall back to secrets already in the
    // keyring.
    bool unchanged = current && current->instance_url == fresh.instance_url && current->auth == fresh.auth;

    // pairs holds the mode's keys with their trimmed typed values; other_keys holds the other
    // mode's keys, which are removed once the new ones are stored.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> other_keys;
    if (fresh.auth == LuminanceAuth::ClientCredentials) {
        pairs = {{std::string(kClientIdKey), std::string(trim_space(input->client_id))},
                 {std::string(kClientSecretKey), std::string(trim_space(input->client_secret))}};
        other_keys = {std::string(kAccessTokenKey)};
    } else {
        pairs = {{std::string(kAccessTokenKey), std::string(trim_space(input->access_token))}};
        other_keys = {std::string(kClientIdKey), std::string(kClientSecretKey)};
    }
    // Records which values were typed, so only those are written later; values reused from the
    // keyring are not rewritten.
    std::vector<bool> typed;
    // Example: same instance and mode, Client ID typed and secret blank, so the secret is loaded
    // from the keyring. If the keyring has none, or the instance changed, set-up fails with "enter
    // both the Client ID and the Client Secret". A keyring read error fails with its own message.
    for (auto& pair : pairs) {
        typed.push_back(!pair.second.empty());
        if (!pair.second.empty()) continue;
        if (unchanged) {
            auto loading = connector->secrets().load(pair.first);
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return auth_failed(std::move(loaded).error().message);
            if (*loaded && !(*loaded)->empty()) {
                pair.second = std::move(**loaded);
                continue;
            }
        }
        co_return auth_failed(fresh.auth == LuminanceAuth::AccessToken
                                  ? "enter an access token"
                                  : "enter both the Client ID and the Client Secret");
    }
    // Only the access-token mode is checked here; pairs.front() is the token.
    if (fresh.auth == LuminanceAuth::AccessToken && has_control_character(pairs.front().second))
        co_return auth_failed(std::string(kTokenControlCharacterText));

    // The probe holds the typed secrets in memory only; nothing is stored before it succeeds.
    auto probe = std::make_shared<LuminanceConnector>(std::make_unique<NoConfigStore>(),
                                                      std::make_shared<ProvidedSecrets>(pairs), CredentialStatus::Ready,
                                                      connector->http());
    (void)probe->set_config(fresh);
    // Verification runs against the probe, so a rejected credential leaves the file, keyring and
    // connector untouched.
    auto verifying = verify_luminance_credentials(probe.get(), fresh);
    auto verified = co_await std::move(verifying);
    if (!verified) co_return auth_failed(std::move(verified).error().message);

    // What the keys held before, to put back if storing fails half way.
    std::vector<KeptSecret> earlier_secrets;
    // Snapshots the typed keys and the other mode's keys, which are the only keys about to change.
    // A read failure aborts before anything has been written.
    for (std::size_t i = 0; i < pairs.size(); ++i)
        if (typed[i]) earlier_secrets.push_back({pairs[i].first, std::nullopt});
    for (const auto& key : other_keys) earlier_secrets.push_back({key, std::nullopt});
    for (auto& kept : earlier_secrets) {
        auto loading = connector->secrets().load(kept.key);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return auth_failed(std::move(loaded).error().message);
        kept.value = std::move(*loaded);
    }

    // The file is saved before the secrets; if this save fails nothing has changed yet, so nothing
    // needs restoring.
    if (auto saved = connector->config_store().save(fresh); !saved) co_return auth_failed(saved.error().message);

    bool stored_any = false;
    std::optional<std::string> failure;
    // Stops at the first failure. stored_any becomes true once any typed secret has been written.
    for (std::size_t i = 0; i < pairs.size() && !failure; ++i) {
        if (!typed[i]) continue;
        auto storing = connector->secrets().store(pairs[i].first, pairs[i].second);
        auto stored = co_await std::move(storing);
        if (!stored)
            failure = stored.error().message;
        else
            stored_any = true;
    }
    for (std::size_t i = 0; i < other_keys.size() && !failure; ++i) {
        auto removing = connector->secrets().remove(other_keys[i]);
        auto removed = co_await std::move(removing);
        if (!removed) failure = removed.error().message;
    }
    if (failure) {
        // current is the configuration from before set-up, so the file is put back or removed to
        // match.
        auto restoring = restore_earlier(connector, current, std::move(earlier_secrets));
        co_await std::move(restoring);
        co_return auth_failed(std::move(*failure));
    }

    {
        // The token issued during the check serves the next tool call.
        auto probe_locking = probe->token_lock().lock();
        auto probe_guard = co_await std::move(probe_locking);
        auto locking = connector->token_lock().lock();
        auto guard = co_await std::move(locking);
        connector->token_cache() = std::move(probe->token_cache());
        probe->token_cache() = {};
    }
    if (auto set = connector->set_config(fresh); !set) co_return auth_failed(std::move(set).error().message);
    connector->set_status(CredentialStatus::Ready);
    // True when at least one typed secret was written; false when every value was reused from the
    // keyring.
    co_return stored_any;
}

}  // namespace

// The probe never writes: store and remove succeed without changing anything.
runtime::Task<Result<void>> ProvidedSecrets::store(std::string, std::string) {
    co_return Result<void>();
}

// Returns the first pair with the key, or nothing, just as an empty keyring would.
runtime::Task<Result<std::optional<std::string>>> ProvidedSecrets::load(std::string key) {
    for (const auto& pair : m_pairs)
        if (pair.first == key) co_return std::optional<std::string>(pair.second);
    co_return std::optional<std::string>();
}

runtime::Task<Result<void>> ProvidedSecrets::remove(std::string) {
    co_return Result<void>();
}

// Uses GET /api2/users/me as the check. 2xx passes; 401 and 403 give a mode-specific message; a
// NotAuthenticated tool error becomes "credentials are missing"; other statuses go through
// luminance_http_error with the body.
runtime::Task<Result<void>> verify_luminance_credentials(LuminanceConnector* connector, LuminanceConfig config) {
    LuminanceRequest request;
    request.method = "GET";
    request.path = "/api2/users/me";
    auto sending = send_luminance_request(connector, config, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) {
        if (sent.error().kind == ToolError::Kind::NotAuthenticated) co_return fail("credentials are missing");
        co_return fail(write_tool_error(sent.error()));
    }
    long status = sent->status;
    if (status >= 200 && status <= 299) co_return Result<void>();
    if (status == 401 || status == 403) {
        co_return fail(config.auth == LuminanceAuth::AccessToken
                           ? "Luminance rejected the access token. Access tokens expire; generate a new one, or "
                             "connect with a Client ID and Secret so Ovra can renew it."
                           : "Luminance issued a token but refused it. Check that the service user can use the "
                             "Public API.");
    }
    co_return fail(luminance_http_error(status, sent->body));
}

runtime::Task<std::expected<bool, AuthFailure>> connect_luminance_with_credentials(
    LuminanceConnector* connector, std::optional<json::Json> credentials) {
    // A JSON null counts the same as no credentials, and both re-check the stored set-up.
    if (!credentials || credentials->is_null()) {
        auto checking = recheck_stored(connector);
        co_return co_await std::move(checking);
    }
    auto setting_up = set_up(connector, std::move(*credentials));
    co_return co_await std::move(setting_up);
}

// Stops at the first failure and returns it; removals done before that point stay done. Keys go
// first, then the file, then the token cache and configuration, and only at the end is the status
// set to NotConnected.
runtime::Task<Result<void>> forget_luminance_credentials(LuminanceConnector* connector) {
    static constexpr std::string_view kKeys[] = {kClientIdKey, kClientSecretKey, kAccessTokenKey};
    for (std::string_view key : kKeys) {
        auto removing = connector->secrets().remove(std::string(key));
        auto removed = co_await std::move(removing);
        if (!removed) co_return removed;
    }
    if (auto removed = connector->config_store().remove(); !removed) co_return removed;
    {
        auto locking = connector->token_lock().lock();
        auto guard = co_await std::move(locking);
        connector->token_cache() = {};
    }
    if (auto set = connector->set_config(std::nullopt); !set) co_return set;
    connector->set_status(CredentialStatus::NotConnected);
    co_return Result<void>();
}

}  // namespace ovra::tools::connectors::luminance
