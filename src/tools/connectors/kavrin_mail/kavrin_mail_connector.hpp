#pragma once

// The mail connector: the user's mail through the local mail bridge. Its settings live in
// "kavrin_mail.json" of the account folder, the bridge password in the keyring under
// "kavrin_mail:password". Every tool call opens its own connection to the bridge.

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/kavrin_mail/imap_client.hpp"
#include "tools/connectors/kavrin_mail/transport.hpp"
#include "tools/keychain/credential_status.hpp"
#include "tools/keychain/secret_store.hpp"
#include "tools/registry/connector.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ovra::tools::connectors::kavrin_mail {

inline constexpr std::string_view kConnectorId = "kavrin_mail";
inline constexpr std::string_view kPasswordKey = "kavrin_mail:password";
inline constexpr std::string_view kConfigFileName = "kavrin_mail.json";
inline constexpr std::string_view kLogTarget = "ovra_lib::tools::connectors::kavrin_mail";

// --- the configuration file -------------------------------------------------------------------

// The strict reader of the file and of the page's set-up form: the five keys once each in any
// order, unknown keys ignored, ports 0 to 65535, nothing after the object. Errors are the JSON
// reader's texts.
Result<KavrinMailConfig> parse_kavrin_mail_config(std::string_view text);

// The set-up form: the configuration and the password ("" when absent: keep the stored one).
struct SetupInput {
    KavrinMailConfig config;
    std::string password;
};
Result<SetupInput> parse_setup_input(const json::Json& value);

// Nothing when the file is missing; the JSON reader's or the validation's text when it cannot
// be used (and a "Mail configuration load failed" report).
Result<std::optional<KavrinMailConfig>> read_kavrin_mail_config(const std::filesystem::path& path);
// Written whole through a temporary file, so a crash never leaves half a file.
Result<void> save_kavrin_mail_config(const std::filesystem::path& path, const KavrinMailConfig& config);
// A missing file counts as removed.
Result<void> remove_kavrin_mail_config(const std::filesystem::path& path);

// One account's configuration store. Synchronous; called from tasks (the file is tiny).
class MailConfigStore {
public:
    virtual ~MailConfigStore() = default;
    virtual Result<std::optional<KavrinMailConfig>> load() = 0;
    virtual Result<void> save(const KavrinMailConfig& config) = 0;
    virtual Result<void> remove() = 0;
    // The file's bytes as they are now (nothing: no file), and putting them back, so a set-up
    // that fails after saving leaves the file as it found it.
    virtual Result<std::optional<std::string>> snapshot() = 0;
    virtual Result<void> restore(const std::optional<std::string>& snapshot) = 0;
};

// "kavrin_mail.json" in the account folder.
std::unique_ptr<MailConfigStore> make_file_config_store(std::string account_id);
// The same over a file the caller names (tests).
std::unique_ptr<MailConfigStore> make_file_config_store_at(std::filesystem::path path);

// --- the connector ----------------------------------------------------------------------------

class KavrinMailConnector final : public Connector, public ConnectorCredentials {
public:
    KavrinMailConnector(std::shared_ptr<keychain::SecretStore> secrets, std::unique_ptr<MailConfigStore> store,
                        std::optional<KavrinMailConfig> config, CredentialStatus status, BridgeOptions timings = {});

    std::string id() const override;
    ConnectorDescriptor descriptor() const override;
    std::vector<ToolDefinition> tools() const override;
    // "Not connected" without a configuration or a password, "Secure storage is unavailable"
    // when the keyring failed; nothing when ready.
    std::optional<std::string> status() const override;
    bool is_trusted() const override { return true; }
    ToolHints tool_hints(std::string_view tool_name) const override;
    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override;
    ConnectorCredentials* credentials() override { return this; }

    // Without credentials: checks the stored set-up against the bridge. With them: checks the
    // new settings and stores them. The warm-up flag changes nothing.
    runtime::Task<std::expected<bool, AuthFailure>> connect(std::optional<json::Json> credentials,
                                                            bool warm_up) override;
    runtime::Task<Result<void>> forget() override;

    // A copy of the settings, or NotAuthenticated.
    std::expected<KavrinMailConfig, ToolError> current_kavrin_mail_config() const;
    CredentialStatus credential_status() const;
    void set_kavrin_mail_status(CredentialStatus status);
    void set_config(std::optional<KavrinMailConfig> config);

    keychain::SecretStore& secrets() const { return *m_secrets; }
    MailConfigStore& config_store() const { return *m_store; }
    const BridgeOptions& timings() const { return m_timings; }

private:
    std::shared_ptr<keychain::SecretStore> m_secrets;
    std::unique_ptr<MailConfigStore> m_store;
    // Two locks, never held together nor across a wait.
    mutable std::shared_mutex m_config_mutex;
    std::optional<KavrinMailConfig> m_config;
    mutable std::shared_mutex m_status_mutex;
    CredentialStatus m_status;
    BridgeOptions m_timings;
};

// The password's status and the stored file, as a rebuild finds them. A file that cannot be
// used is logged ("failed to load Kavrin Mail config: {e}") and the connector starts unset.
runtime::Task<std::shared_ptr<KavrinMailConnector>> new_kavrin_mail_connector(
    std::shared_ptr<keychain::SecretStore> secrets, std::unique_ptr<MailConfigStore> store, BridgeOptions options);

// The rebuild's mail connector for an account: its keyring store and its file.
runtime::Task<std::shared_ptr<Connector>> build_kavrin_mail_connector(std::string account_id);

// --- pieces of the tool calls, exposed for tests ------------------------------------------------

// TEXT/FROM/TO/SUBJECT, SINCE, BEFORE, UNSEEN, or ALL; "CHARSET UTF-8 " first when not ASCII.
std::expected<std::string, ToolError> build_search_criteria(const json::Json& input);
// The names of the LIST replies whose attributes lack \Noselect, in reply order.
std::vector<std::string> selectable_mailbox_names(const std::vector<imap::Response>& replies);
// "05-Mar-2026".
std::string imap_date(int year, unsigned month, unsigned day);

}  // namespace ovra::tools::connectors::kavrin_mail
