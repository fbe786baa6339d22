#pragma once

#include "common/error.hpp"
#include "runtime/task.hpp"

#include <optional>
#include <string>

namespace ovra::tools::keychain {

// Where a connector keeps its secrets. Keys are the connector's own names
// ("kavrin_mail:password", "mcp-{server id}:token"); this interface gives them no meaning.
// Shared by the connectors of one account build; callable from any task.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual runtime::Task<Result<void>> store(std::string key, std::string secret) = 0;
    // The secret, or nothing when there is none.
    virtual runtime::Task<Result<std::optional<std::string>>> load(std::string key) = 0;
    // Deleting a secret that does not exist succeeds.
    virtual runtime::Task<Result<void>> remove(std::string key) = 0;
};

}  // namespace ovra::tools::keychain
