#pragma once

// What the tool system needs of the rest of the application, as narrow seams: the active
// account, the connectors other modules build, the secure-storage probe's answer and the
// quick-ask request. The setup step fills them when it wires the modules together.

#include "common/error.hpp"
#include "runtime/task.hpp"
#include "tools/registry/connector.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::tools {

// The account the native side works for. Any thread.
class AccountPort {
public:
    virtual ~AccountPort() = default;
    virtual std::optional<std::string> active_account_id() const = 0;
    // A valid id becomes the active account (the connector rebuild included, awaited); an
    // invalid one clears the account and fails with the validation text.
    virtual runtime::Task<Result<void>> report_active_account(std::string user_id) = 0;
};

// The active account, or "no account is signed in".
Result<std::string> require_active_account(const AccountPort& accounts);

}  // namespace ovra::tools

namespace ovra::shell {
class StateRegistry;
}

namespace ovra::tools {

// The account module's ActiveAccount and report_active_account, looked up in the app's states.
std::shared_ptr<AccountPort> account_port_for(shell::StateRegistry* states);

// Where the rebuild gets the connectors built elsewhere, and the states it reads.
struct ConnectorSources {
    // The filesystem and shell connectors of an account, built from its settings. Blocking (it
    // reads the account settings): the rebuild runs it on the blocking pool.
    std::function<std::vector<std::shared_ptr<Connector>>(const std::string& account_id)> local_connectors;
    // The mail connector of an account, with its keyring store and settings file.
    std::function<runtime::Task<std::shared_ptr<Connector>>(std::string account_id)> mail_connector;
    // Whether the keychain answered the start-up probe; nothing when the probe's state is not
    // registered (counts as unavailable).
    std::function<std::optional<bool>()> secure_storage_available;
    // The Luminance connector of an account, with its keyring store and configuration file.
    std::function<runtime::Task<std::shared_ptr<Connector>>(std::string account_id)> luminance_connector;
    // Drops a pending quick-ask request when the quick-ask state exists.
    std::function<void()> discard_quick_ask;
    // The account's MCP connectors in file order, each with its cached tools; no session is
    // started here. Nothing when the MCP module is not wired.
    std::function<runtime::Task<std::vector<std::shared_ptr<Connector>>>(std::string account_id)> mcp_connectors;
};

}  // namespace ovra::tools
