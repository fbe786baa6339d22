#pragma once

// The Luminance set-up of one account: which instance, and how to authenticate. Stored in
// "luminance.json" in the account's folder; secrets live in the keyring, never here.

#include "common/error.hpp"
#include "common/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools::connectors::luminance {

// Every customer instance is "<moniker>.app.<domain>".
extern const std::string_view kLuminanceInstanceDomain;

enum class LuminanceAuth {
    ClientCredentials,  // a client id and secret are exchanged for short-lived tokens
    AccessToken,        // a token pasted by the user is used as it is
};
std::string_view luminance_auth_text(LuminanceAuth auth);  // "client_credentials" / "access_token"

struct LuminanceConfig {
    std::string instance_url;  // "https://" and the lower-case host
    LuminanceAuth auth = LuminanceAuth::ClientCredentials;

    bool operator==(const LuminanceConfig&) const = default;
};

// {"instance_url", "auth"} in this order, as the file and the descriptor write it.
json::OrderedJson luminance_config_to_json(const LuminanceConfig& config);

// Without white space (in the Unicode sense) at either end.
std::string_view trim_space(std::string_view text);

// A moniker, a host name or an https address to "https://<host>"; the texts the user sees on
// failure ("enter your Luminance instance", "… is not a valid Luminance instance", …).
Result<std::string> normalize_luminance_instance(std::string_view input);

// The account folder's "luminance.json"; the account folder's own error when it has none.
Result<std::filesystem::path> luminance_config_path(std::string_view account_id);
// Nothing when the file is not there. A file that does not read, or whose address fails the
// check, is reported and gives the reader's text.
Result<std::optional<LuminanceConfig>> read_luminance_config(std::string_view account_id);
// Written atomically: a crash mid-save leaves the previous set-up, never a torn file.
Result<void> save_luminance_config(std::string_view account_id, const LuminanceConfig& config);
Result<void> remove_luminance_config(std::string_view account_id);

// Where the connector keeps its configuration; bound to the account at the connector rebuild.
// Synchronous: the file is small.
class LuminanceConfigStore {
public:
    virtual ~LuminanceConfigStore() = default;
    // Nothing when the connector is not set up.
    virtual Result<std::optional<LuminanceConfig>> load() const = 0;
    virtual Result<void> save(const LuminanceConfig& config) const = 0;
    // Removing a configuration that is not there succeeds.
    virtual Result<void> remove() const = 0;
};

// No file at all: for the probe connector that checks new settings before anything is stored.
class NoConfigStore final : public LuminanceConfigStore {
public:
    Result<std::optional<LuminanceConfig>> load() const override { return std::optional<LuminanceConfig>{}; }
    Result<void> save(const LuminanceConfig&) const override { return {}; }
    Result<void> remove() const override { return {}; }
};

// The file of one account behind the store interface.
class LuminanceFileStore final : public LuminanceConfigStore {
public:
    explicit LuminanceFileStore(std::string account_id) : m_account_id(std::move(account_id)) {}
    Result<std::optional<LuminanceConfig>> load() const override { return read_luminance_config(m_account_id); }
    Result<void> save(const LuminanceConfig& config) const override {
        return save_luminance_config(m_account_id, config);
    }
    Result<void> remove() const override { return remove_luminance_config(m_account_id); }

private:
    std::string m_account_id;
};

}  // namespace ovra::tools::connectors::luminance
