/*
 * FakeConnector acts as both the connector and its session. Every override returns a public field,
 * so a test changes tool_list, not_ready, trusted, hints or destination and the registry sees the
 * new value on its next query. call echoes the tool name and input back as JSON and counts calls;
 * session returns the object itself only when has_session is set, and close counts closes.
 * RecordingHost appends, under its mutex, each persisted snapshot and each changed connector id.
 */
#pragma once

// A configurable connector and a host that records what the registry tells it. Their own
// namespace keeps them apart from the other fakes linked into the same test binary.

#include "tools/registry/tool_registry.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace ovra::tools::core_fakes {

class FakeConnector : public Connector, public ConnectorSession {
public:
    explicit FakeConnector(std::string id) : m_id(std::move(id)) {}

    std::string id() const override { return m_id; }
    // The descriptor reuses the id for its first two fields and declares no authentication.
    ConnectorDescriptor descriptor() const override { return {m_id, m_id, {}, "1.0.0", {}, ConnectorAuth::none()}; }
    std::vector<ToolDefinition> tools() const override { return tool_list; }
    std::optional<std::string> status() const override { return not_ready; }
    bool is_trusted() const override { return trusted; }
    // Hints and destination ignore the tool name and input, so every tool on this connector
    // reports the same values.
    ToolHints tool_hints(std::string_view) const override { return hints; }
    std::optional<ApprovalDestination> approval_destination(std::string_view, const json::Json&) const override {
        return destination;
    }
    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override {
        ++calls;
        co_return json::Json{{"tool", tool_name}, {"input", input}};
    }
    ConnectorSession* session() override { return has_session ? this : nullptr; }
    // Opening a session always succeeds.
    runtime::Task<std::expected<void, ToolError>> open() override { co_return std::expected<void, ToolError>{}; }
    runtime::Task<void> close() override {
        ++closes;
        co_return;
    }

    std::vector<ToolDefinition> tool_list;
    std::optional<std::string> not_ready;
    bool trusted = true;
    ToolHints hints;
    std::optional<ApprovalDestination> destination;
    bool has_session = false;
    int calls = 0;
    int closes = 0;

private:
    std::string m_id;
};

class RecordingHost : public RegistryHost {
public:
    void persist_state(const ConnectorState& snapshot) override {
        std::lock_guard lock(m_mutex);
        persisted.push_back(snapshot);
    }
    void connector_changed(const std::string& connector_id) override {
        std::lock_guard lock(m_mutex);
        changed.push_back(connector_id);
    }

    std::vector<ConnectorState> persisted;
    std::vector<std::string> changed;

private:
    std::mutex m_mutex;
};

}  // namespace ovra::tools::core_fakes
