#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/guarded.hpp"
#include "runtime/task.hpp"

namespace ovra::feature_flags {

// Ids of the MCP servers that are built only while experimental connectors are on, in list
// order. Parsed once from the data file the page scripts share; a file that is not an array of
// texts gives "experimental connector presets must be a JSON array of server IDs".
Result<std::span<const std::string>> experimental_connector_presets();
Result<std::vector<std::string>> parse_connector_presets(std::string_view text);

// The web app's optional desktop features; in memory only, off at every start.
class DesktopFeatureFlags {
public:
    // "feature flags lock poisoned" when a writer failed. Any thread.
    Result<bool> experimental_connectors_enabled() const;
    Result<void> set_experimental_connectors(bool enabled);

private:
    mutable runtime::Guarded<bool> m_experimental_connectors{"feature flags", false};
};

// Where the flag meets the MCP servers and the tool registry. Installed as application state
// by their owners; without it the flag still changes and no connector is touched.
class ExperimentalConnectorHost {
public:
    using Built = std::shared_ptr<void>;
    virtual ~ExperimentalConnectorHost() = default;
    // The account's MCP server list kept to the experimental presets, in list order.
    virtual runtime::Task<Result<std::vector<json::Json>>> load_experimental_servers(std::string account) = 0;
    // A connector for one server, bound to the account's secrets; it never fails (a server
    // that cannot be used shows that in its status).
    virtual runtime::Task<Built> build_connector(json::Json server, std::string account) = 0;
    // Replaces a connector of the same id and waits until that is done.
    virtual runtime::Task<void> replace_connector(Built connector) = 0;
    // Removes "mcp-{id}" and waits for its live session to close.
    virtual runtime::Task<void> remove_connector(std::string connector_id) = 0;
    // Tells the pages "connectors:changed" a moment later.
    virtual void connectors_changed() = 0;
};

}  // namespace ovra::feature_flags
