/*
 * Reads and writes the per-account ConnectorState file. The reading side is a set of small readers
 * (text set, string-keyed map, policy map) that connector_state_from_json nests two levels deep;
 * the first wrong type fails the whole state. The writing side turns the nested maps into ordered
 * JSON and hands the pretty text to a process-wide StateFileWriter. That writer serialises writes
 * per path and drops snapshots whose revision is older than one already written.
 * load_connector_state collapses path, read and parse problems into one of three outcomes, so
 * callers never see an error value.
 */
#include "tools/registry/connector_state.hpp"

#include "common/files.hpp"
#include "core/paths.hpp"

#include <mutex>
#include <unordered_map>

namespace ovra::tools {
namespace {

// Duplicates collapse because the result is a set. One non-string element fails the whole read:
// ["a","a"] gives {"a"}, while ["a",1] fails.
Result<std::set<std::string>> read_text_set(const json::Json& value) {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    std::set<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return fail(json::invalid_type(item, "a string"));
        out.insert(item.get<std::string>());
    }
    return out;
}

// Every member value goes through `read`, and the first failure aborts the whole map. The result
// is keyed by std::map, so its iteration order is ascending by key, whatever the order in the
// file.
template <class V, class Read>
Result<std::map<std::string, V>> read_map(const json::Json& value, Read read) {
    if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
    std::map<std::string, V> out;
    for (const auto& [key, item] : value.items()) {
        OVRA_TRY(V v, read(item));
        out.emplace(key, std::move(v));
    }
    return out;
}

Result<std::string> read_text(const json::Json& value) {
    if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::map<std::string, std::string>> read_text_map(const json::Json& value) {
    return read_map<std::string>(value, read_text);
}

Result<std::map<std::string, ToolPolicy>> read_policy_map(const json::Json& value) {
    return read_map<ToolPolicy>(value, tool_policy_from_json);
}

// `maps` and its inner maps are std::map, and OrderedJson keeps insertion order. So connector ids
// and tool names come out in ascending key order at both levels.
template <class V>
json::OrderedJson write_nested(const std::map<std::string, std::map<std::string, V>>& maps,
                               json::OrderedJson (*write)(const V&)) {
    json::OrderedJson out = json::OrderedJson::object();
    for (const auto& [id, inner] : maps) {
        json::OrderedJson tools = json::OrderedJson::object();
        for (const auto& [tool, value] : inner) tools[tool] = write(value);
        out[id] = std::move(tools);
    }
    return out;
}

// Written as the policy's text, which tool_policy_from_json reads back.
json::OrderedJson write_policy(const ToolPolicy& policy) {
    return json::OrderedJson(tool_policy_text(policy));
}
json::OrderedJson write_text(const std::string& text) {
    return json::OrderedJson(text);
}

// Serialises the writes of one file and remembers the newest revision written, so that a
// snapshot taken earlier but written later is dropped instead of putting back old state.
class StateFileWriter {
public:
    // A function-local static, so there is one writer per process. Its construction is thread-safe
    // under the C++ rules for local statics.
    static StateFileWriter& instance() {
        static StateFileWriter writer;
        return writer;
    }

    // Two locks. m_mutex is held only long enough to find or create the path's slot. The slot's
    // own mutex is held across the file write, so writes to different files do not wait for each
    // other, while writes to one file run strictly one at a time.
    Result<void> write(const std::filesystem::path& path, std::uint64_t revision, const std::string& text) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(m_mutex);
            auto& entry = m_slots[path.string()];
            if (!entry) entry = std::make_shared<Slot>();
            slot = entry;
        }
        std::lock_guard lock(slot->mutex);
        // Revision 0 skips the ordering check and is always written, and an equal revision is
        // written again. With newest = 7, revision 5 is skipped but still reports success, 7 is
        // rewritten, and 0 is written while newest stays 7.
        if (revision != 0 && revision < slot->newest) return {};
        auto written = files::write_atomic(path, text);
        if (!written) return std::unexpected(std::move(written.error()));
        // newest moves only after a successful write. A write that failed does not block a retry
        // with the same revision.
        if (revision > slot->newest) slot->newest = revision;
        return {};
    }

private:
    struct Slot {
        std::mutex mutex;
        std::uint64_t newest = 0;
    };
    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Slot>> m_slots;
};

}  // namespace

// revision is deliberately left out, so two snapshots of the same content compare equal even when
// they were stamped differently.
bool ConnectorState::operator==(const ConnectorState& other) const {
    return disabled_connectors == other.disabled_connectors && tool_policies == other.tool_policies &&
           approved_tools == other.approved_tools && always_allowed == other.always_allowed &&
           succeeded_once == other.succeeded_once && exposed_conversations == other.exposed_conversations;
}

// Keys come out in field order, and every key is present even when its collection is empty.
json::OrderedJson connector_state_to_json(const ConnectorState& state) {
    json::OrderedJson out = json::OrderedJson::object();
    out["disabled_connectors"] = state.disabled_connectors;
    out["tool_policies"] = write_nested<ToolPolicy>(state.tool_policies, write_policy);
    out["approved_tools"] = write_nested<std::string>(state.approved_tools, write_text);
    out["always_allowed"] = write_nested<std::string>(state.always_allowed, write_text);
    out["succeeded_once"] = state.succeeded_once;
    json::OrderedJson exposures = json::OrderedJson::object();
    for (const auto& [id, exposure] : state.exposed_conversations) exposures[id] = exposure_to_json(exposure);
    out["exposed_conversations"] = std::move(exposures);
    return out;
}

// A missing key leaves that field at its default empty value. A present key of the wrong shape
// fails the whole state, and nothing is partly filled in.
Result<ConnectorState> connector_state_from_json(const json::Json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct ConnectorState"));
    ConnectorState state;
    if (auto it = value.find("disabled_connectors"); it != value.end()) {
        OVRA_TRY(state.disabled_connectors, read_text_set(*it));
    }
    if (auto it = value.find("tool_policies"); it != value.end()) {
        // The extra parentheses keep the comma inside the template arguments from splitting the
        // macro's arguments. The outer read_map gives each connector's object to read_policy_map,
        // which reads the tools below it.
        OVRA_TRY(state.tool_policies, (read_map<std::map<std::string, ToolPolicy>>(*it, read_policy_map)));
    }
    if (auto it = value.find("approved_tools"); it != value.end()) {
        OVRA_TRY(state.approved_tools, (read_map<std::map<std::string, std::string>>(*it, read_text_map)));
    }
    if (auto it = value.find("always_allowed"); it != value.end()) {
        OVRA_TRY(state.always_allowed, (read_map<std::map<std::string, std::string>>(*it, read_text_map)));
    }
    if (auto it = value.find("succeeded_once"); it != value.end()) {
        OVRA_TRY(state.succeeded_once, read_text_set(*it));
    }
    if (auto it = value.find("exposed_conversations"); it != value.end()) {
        OVRA_TRY(state.exposed_conversations, read_map<Exposure>(*it, exposure_from_json));
    }
    return state;
}

// Both a syntax error from parse_strict and a shape error from connector_state_from_json come back
// as the Result's error.
Result<ConnectorState> parse_connector_state(std::string_view text) {
    OVRA_TRY(json::Json value, json::parse_strict(text));
    return connector_state_from_json(value);
}

// An empty config directory is turned into an error here, never into a path relative to the
// working directory.
Result<std::filesystem::path> connector_state_path(std::string_view account_id) {
    auto config = core::config_dir();
    if (config.empty()) return fail("Could not find config directory: no configuration folder");
    return config / "accounts" / std::string(account_id) / std::string(kConnectorStateFile);
}

Result<void> write_connector_state(std::string_view account_id, const ConnectorState& state) {
    OVRA_TRY(auto path, connector_state_path(account_id));
    // The account folder may not exist yet on the first write, so the parent directories are
    // created before the atomic write.
    auto created = files::create_dirs(path.parent_path());
    if (!created) return std::unexpected(std::move(created.error()));
    // The writer never throws: invalid UTF-8 in a key is replaced, not refused.
    std::string text = json::to_pretty(connector_state_to_json(state));
    // Returns success even when the writer skipped an outdated revision.
    return StateFileWriter::instance().write(path, state.revision, text);
}

// Path and read errors give Failed with invalid left false. A missing file gives Missing with an
// empty state. Bad content gives Failed with invalid set. Only a good parse gives Loaded.
LoadedConnectorState load_connector_state(std::string_view account_id) {
    LoadedConnectorState loaded;
    auto path = connector_state_path(account_id);
    if (!path) {
        loaded.outcome = LoadedConnectorState::Outcome::Failed;
        loaded.error = path.error().message;
        return loaded;
    }
    auto text = files::read_if_exists(*path);
    if (!text) {
        loaded.outcome = LoadedConnectorState::Outcome::Failed;
        loaded.error = text.error().message;
        return loaded;
    }
    // read_if_exists yields an empty optional for an absent file. The default outcome, Missing, is
    // returned unchanged.
    if (!*text) return loaded;
    auto state = parse_connector_state(**text);
    if (!state) {
        loaded.outcome = LoadedConnectorState::Outcome::Failed;
        loaded.error = state.error().message;
        loaded.invalid = true;
        return loaded;
    }
    loaded.outcome = LoadedConnectorState::Outcome::Loaded;
    loaded.state = std::move(*state);
    return loaded;
}

}  // namespace ovra::tools
