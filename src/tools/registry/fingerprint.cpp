/*
 * Computes fingerprints of tool definitions, as lower-case hex SHA-256 over a fixed compact JSON
 * array of their fields. canonical_json rebuilds the input schema level by level, so the hashed
 * text does not depend on the input's object layout. Only connector ids starting "mcp-" get a
 * fingerprint. One overload looks the tool up through the registry; the other hashes a definition
 * the caller already holds.
 */
#include "tools/registry/fingerprint.hpp"

#include "tools/registry/tool_registry.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace ovra::tools {
namespace {

// EVP_Digest with SHA-256 sets length to 32, which gives 64 hex characters. Each byte is written
// high nibble first, so 0x3f becomes "3f".
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

// An absent flag is hashed as null, so "absent" and "false" give different fingerprints.
json::Json optional_json(const std::optional<bool>& flag) {
    return flag ? json::Json(*flag) : json::Json(nullptr);
}

}  // namespace

json::Json canonical_json(const json::Json& value) {
    // Json objects already keep their members in ascending key order; rebuilding still copies
    // every level so the answer never shares structure with the input.
    if (value.is_object()) {
        json::Json out = json::Json::object();
        for (const auto& [key, member] : value.items()) out[key] = canonical_json(member);
        return out;
    }
    if (value.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& element : value) out.push_back(canonical_json(element));
        return out;
    }
    return value;
}

// The tool's name and its default policy are not part of the array. Changing either one leaves the
// fingerprint the same. The fields must stay in this order, or stored fingerprints stop matching.
std::string definition_fingerprint(const ToolDefinition& tool) {
    json::Json parts = json::Json::array();
    parts.push_back(tool.title ? json::Json(*tool.title) : json::Json(nullptr));
    parts.push_back(tool.description);
    parts.push_back(canonical_json(tool.input_schema));
    parts.push_back(optional_json(tool.read_only));
    parts.push_back(optional_json(tool.open_world));
    return sha256_hex(json::to_compact(parts));
}

// A non-"mcp-" id returns before the registry lookup. A failed registry lookup comes back as the
// error; an unknown connector comes back as an empty optional.
Result<std::optional<std::string>> tool_definition_fingerprint(ToolRegistry& registry, std::string_view connector_id,
                                                               std::string_view tool_name) {
    if (!connector_id.starts_with("mcp-")) return std::optional<std::string>();
    OVRA_TRY(auto entry, registry.get_connector(connector_id));
    if (!entry) return std::optional<std::string>();
    for (const auto& tool : (*entry)->connector->tools()) {
        if (tool.name == tool_name) return std::optional<std::string>(definition_fingerprint(tool));
    }
    return std::optional<std::string>();
}

std::optional<std::string> tool_definition_fingerprint(std::string_view connector_id, const ToolDefinition& tool) {
    if (!connector_id.starts_with("mcp-")) return std::nullopt;
    return definition_fingerprint(tool);
}

}  // namespace ovra::tools
