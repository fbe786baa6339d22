#pragma once

// The experimental presets meet the registry here: when the web app turns
// experimental connectors on, the account's preset servers are built and
// registered; when it turns them off they are unregistered and their sessions
// closed. Either way the pages hear "connectors:changed".

#include "feature_flags/desktop_feature_flags.hpp"
#include "shell/event_sink.hpp"
#include "tools/keychain/secret_store.hpp"
#include "tools/registry/tool_registry.hpp"

#include <functional>
#include <memory>
#include <string>

namespace ovra::tools::connectors::mcp::client {

class McpExperimentalHost final : public feature_flags::ExperimentalConnectorHost {
public:
    using OpenSecrets = std::function<std::shared_ptr<keychain::SecretStore>(const std::string& account_id)>;
    McpExperimentalHost(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<shell::EventSink> events,
                        OpenSecrets open_secrets, runtime::Duration changed_delay = std::chrono::milliseconds(300));

    runtime::Task<Result<std::vector<json::Json>>> load_experimental_servers(std::string account) override;
    runtime::Task<Built> build_connector(json::Json server, std::string account) override;
    runtime::Task<void> replace_connector(Built connector) override;
    runtime::Task<void> remove_connector(std::string connector_id) override;
    void connectors_changed() override;

private:
    std::shared_ptr<ToolRegistry> m_registry;
    std::shared_ptr<shell::EventSink> m_events;
    OpenSecrets m_open_secrets;
    runtime::Duration m_changed_delay;
};

}  // namespace ovra::tools::connectors::mcp::client
