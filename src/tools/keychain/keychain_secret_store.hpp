#pragma once

#include "tools/keychain/keychain_backend.hpp"
#include "tools/keychain/keychain_queue.hpp"
#include "tools/keychain/secret_store.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovra::tools::keychain {

// What the keychain jobs work with. The app uses `default_keychain_access()`: the process-wide
// queue, the Secret Service backend for the bundle id and the recorded pending-deletes path.
struct KeychainAccess {
    KeychainQueue* queue = nullptr;
    std::shared_ptr<KeychainBackend> backend;
    std::function<std::optional<std::filesystem::path>()> pending_path;
};
KeychainAccess default_keychain_access();

// The account attribute of a connector secret: "connector:{account id}:{key}".
std::string item_account(std::string_view account_id, std::string_view key);

// The secret store of one signed-in account, over the keyring.
class KeychainSecretStore final : public SecretStore {
public:
    static std::shared_ptr<SecretStore> create(std::string account_id,
                                               KeychainAccess access = default_keychain_access());

    runtime::Task<Result<void>> store(std::string key, std::string secret) override;
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override;
    runtime::Task<Result<void>> remove(std::string key) override;

    KeychainSecretStore(std::string account_id, KeychainAccess access)
        : m_account_id(std::move(account_id)), m_access(std::move(access)) {}

private:
    std::string m_account_id;
    KeychainAccess m_access;
};

// The three jobs, each waiting for the queue and then running its keyring work on the
// blocking pool. Texts: those of keychain_error_text, of the pending-deletes file, and
// "secure storage request cancelled" / "secure storage task failed: {e}".
runtime::Task<Result<void>> store_secret(KeychainAccess access, std::string account, std::string secret);
runtime::Task<Result<std::optional<std::string>>> load_secret(KeychainAccess access, std::string account);
runtime::Task<Result<void>> delete_secret(KeychainAccess access, std::string account);

// Deletes the item; a missing item counts as deleted. Blocking.
Result<void> delete_keychain_entry(KeychainBackend& backend, const std::string& account);

// The item the probe reads; nothing ever writes it.
inline constexpr const char* kProbeAccount = "__storage_probe__";
// A locked keyring on a desktop answers the probe with an unlock prompt; past this limit the
// probe gives up (and the prompt goes away) so start-up is not held hostage.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{15'000};

// True when the keyring answered: a missing probe item or undecodable data count as an
// answer; no service, a locked collection, any platform error, cancellation or the time
// limit give false.
runtime::Task<bool> probe_secure_storage(std::chrono::milliseconds limit = kProbeTimeLimit,
                                         KeychainAccess access = default_keychain_access());

// Application state: whether the keyring answered the start-up probe. Set once.
struct SecureStorageStatus {
    bool available = false;
};

}  // namespace ovra::tools::keychain
