#pragma once

#include "tools/keychain/keychain_failure.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::keychain {

// The keyring itself: password items of one service, addressed by their account attribute.
// Every call blocks (D-Bus round trips, possibly an unlock prompt), so callers run them on
// the blocking pool only, behind KeychainQueue.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;

    // The item's stored bytes, exactly as written; ItemMissing when there is none. With a
    // limit the call gives up after it (StorageInaccessible), which ends a pending prompt.
    virtual std::expected<std::string, KeychainFailure> read(
        const std::string& account, std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
    // Creates the item or replaces the secret of the existing one.
    virtual std::expected<void, KeychainFailure> write(const std::string& account, std::string_view secret) = 0;
    // Deletes every item with exactly this account; ItemMissing when none matched.
    virtual std::expected<void, KeychainFailure> remove(const std::string& account) = 0;
    // The account attribute of every item of the service, in the keyring's order; nothing
    // for an item that carries none.
    virtual std::expected<std::vector<std::optional<std::string>>, KeychainFailure> list_accounts() = 0;
};

// The Secret Service on the session bus, items of `service` in the default collection.
std::shared_ptr<KeychainBackend> make_libsecret_backend(std::string service);

// The process-wide backend for the app's bundle id.
std::shared_ptr<KeychainBackend> default_backend();

}  // namespace ovra::tools::keychain
