#pragma once

// The per-account permission state of the tool system, kept in "connector_state.json" of the
// account folder.

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/exposure/exposure.hpp"
#include "tools/registry/connector.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace ovra::tools {

struct ConnectorState {
    std::set<std::string> disabled_connectors;
    std::map<std::string, std::map<std::string, ToolPolicy>> tool_policies;
    // Definition fingerprints the auto_approve policies were pinned to (MCP tools).
    std::map<std::string, std::map<std::string, std::string>> approved_tools;
    // Fingerprint per always-allowed tool; empty for connectors without fingerprints.
    std::map<std::string, std::map<std::string, std::string>> always_allowed;
    std::set<std::string> succeeded_once;
    std::map<std::string, Exposure> exposed_conversations;

    // Not stored. Stamped by the registry on every snapshot from one process-wide counter, so
    // that the file writer can tell an older snapshot from a newer one; 0 means unordered.
    std::uint64_t revision = 0;

    // Compares the stored content only.
    bool operator==(const ConnectorState& other) const;
};

// At most this many conversation records are kept; the one with the smallest seq goes first.
inline constexpr std::size_t kMaxExposedConversations = 5000;

// The file's JSON: keys in field order, exposures without their tools flag.
json::OrderedJson connector_state_to_json(const ConnectorState& state);
// Every key optional, unknown keys ignored; policy texts other than the three fail; errors
// name "struct ConnectorState".
Result<ConnectorState> connector_state_from_json(const json::Json& value);
Result<ConnectorState> parse_connector_state(std::string_view text);

inline constexpr std::string_view kConnectorStateFile = "connector_state.json";

// The app's configuration folder, "accounts", the account id, "connector_state.json".
Result<std::filesystem::path> connector_state_path(std::string_view account_id);

// Writes the state file of the account, pretty-printed, through a temporary file and a rename.
// Writes of one file are serialised and a snapshot older (by revision) than the one already
// written is skipped, so a late writer never puts back an older state. Blocking: run it on the
// blocking pool. Errors are the texts of the failing step.
Result<void> write_connector_state(std::string_view account_id, const ConnectorState& state);

// What loading found.
struct LoadedConnectorState {
    enum class Outcome : std::uint8_t { Loaded, Missing, Failed };
    Outcome outcome = Outcome::Missing;
    ConnectorState state;  // empty unless Loaded
    std::string error;     // Failed: the text to log
    bool invalid = false;  // Failed because the content is not a valid state (worth a report)
};
// Reads the account's file. Blocking.
LoadedConnectorState load_connector_state(std::string_view account_id);

}  // namespace ovra::tools
