/*
 * Keeps the experimental-connectors flag behind a Guarded<bool> so any thread can read or set it.
 * It also parses the compiled-in list of preset server ids once, on first use.
 */
#include "feature_flags/desktop_feature_flags.hpp"

#include <mutex>

namespace ovra::feature_flags {
namespace {

constexpr std::string_view kPresetsText =
#include "feature_flags/experimental_connector_presets.inc"
    ;

}  // namespace

// A single bad item fails the whole list: ["a","b"] gives {"a","b"}, ["a",1] gives the error, and
// [] gives an empty list.
Result<std::vector<std::string>> parse_connector_presets(std::string_view text) {
    auto parsed = json::parse_strict(text);
    const char* error = "experimental connector presets must be a JSON array of server IDs";
    if (!parsed || !parsed->is_array()) return fail(error);
    std::vector<std::string> ids;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return fail(error);
        ids.push_back(item.get<std::string>());
    }
    return ids;
}

Result<std::span<const std::string>> experimental_connector_presets() {
    // The static is built once, and a parse error is cached too, so every later call returns the
    // same error. The span points into this static, which lives for the whole process.
    static const Result<std::vector<std::string>> presets = parse_connector_presets(kPresetsText);
    if (!presets) return std::unexpected(presets.error());
    return std::span<const std::string>(*presets);
}

Result<bool> DesktopFeatureFlags::experimental_connectors_enabled() const {
    OVRA_TRY(auto guard, m_experimental_connectors.read());
    return *guard;
}

Result<void> DesktopFeatureFlags::set_experimental_connectors(bool enabled) {
    OVRA_TRY(auto guard, m_experimental_connectors.lock());
    *guard = enabled;
    return {};
}

}  // namespace ovra::feature_flags
