#pragma once

// Setting the Luminance connector up, checking a stored set-up again, and forgetting it. New
// credentials are checked against the instance before anything is stored.

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/luminance/config.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/keychain/secret_store.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::tools::connectors::luminance {

class LuminanceConnector;

// A secret store over secrets held in memory: loads answer from the pairs, stores and deletes do
// nothing. Carries typed secrets to the probe connector that checks them.
class ProvidedSecrets final : public keychain::SecretStore {
public:
    explicit ProvidedSecrets(std::vector<std::pair<std::string, std::string>> pairs) : m_pairs(std::move(pairs)) {}
    runtime::Task<Result<void>> store(std::string key, std::string secret) override;
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override;
    runtime::Task<Result<void>> remove(std::string key) override;

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

// GET /api2/users/me through the normal request path (token fetch and 401 retry included); the
// texts the user sees when the instance refuses.
runtime::Task<Result<void>> verify_luminance_credentials(LuminanceConnector* connector, LuminanceConfig config);

// Without credentials: checks the stored set-up again. With them (a setup input object): checks
// them with a probe connector, then stores the file and the typed secrets. True when a secret
// was stored. A failure after the file was saved puts the earlier file and secrets back.
runtime::Task<std::expected<bool, AuthFailure>> connect_luminance_with_credentials(
    LuminanceConnector* connector, std::optional<json::Json> credentials);
// Deletes the three secrets and the file and empties the token cache.
runtime::Task<Result<void>> forget_luminance_credentials(LuminanceConnector* connector);

}  // namespace ovra::tools::connectors::luminance
