/*
 * Implements the readers that commands use to take typed values from the page's JSON arguments.
 * Required readers fail when a key is absent or null, while the optional readers turn both cases
 * into an empty optional and still refuse a value of the wrong type. Every failure goes through
 * error, which frames the reason with the key and the command name.
 */
#include "core/command.hpp"

namespace ovra::core {

Error ArgReader::error(std::string_view key, std::string_view reason) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(reason));
}

// When the arguments are not an object (an array, null or a scalar), every key comes back as
// nullptr, so required readers report a missing key rather than a type error.
const json::Json* ArgReader::find(std::string_view key) const {
    if (!m_args.is_object()) return nullptr;
    auto it = m_args.find(std::string(key));
    return it == m_args.end() ? nullptr : &*it;
}

Result<const json::Json*> ArgReader::present(std::string_view key) const {
    const json::Json* raw = find(key);
    // The reason repeats the command and the key. A missing "path" for command "open" reads
    // "invalid args `path` for command `open`: command open missing required key path".
    if (!raw || raw->is_null())
        return std::unexpected(error(key, "command " + m_command + " missing required key " + std::string(key)));
    return raw;
}

Result<std::string> ArgReader::text(std::string_view key) const {
    OVRA_TRY(const json::Json* raw, present(key));
    if (!raw->is_string()) return std::unexpected(error(key, json::invalid_type(*raw, "a string")));
    return raw->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    const json::Json* raw = find(key);
    if (!raw || raw->is_null()) return std::optional<std::string>();
    if (!raw->is_string()) return std::unexpected(error(key, json::invalid_type(*raw, "a string")));
    return std::optional<std::string>(raw->get<std::string>());
}

Result<bool> ArgReader::boolean(std::string_view key) const {
    OVRA_TRY(const json::Json* raw, present(key));
    if (!raw->is_boolean()) return std::unexpected(error(key, json::invalid_type(*raw, "a boolean")));
    return raw->get<bool>();
}

Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
    const json::Json* raw = find(key);
    if (!raw || raw->is_null()) return std::optional<bool>();
    if (!raw->is_boolean()) return std::unexpected(error(key, json::invalid_type(*raw, "a boolean")));
    return std::optional<bool>(raw->get<bool>());
}

Result<std::uint64_t> ArgReader::unsigned_int(std::string_view key) const {
    OVRA_TRY(const json::Json* raw, present(key));
    // Unsigned storage is tried first. For signed storage only negatives are refused, so -1 gives
    // "invalid value: integer `-1`, expected u64". Floats and other types fall through to the type
    // error below.
    if (raw->is_number_unsigned()) return raw->get<std::uint64_t>();
    if (raw->is_number_integer()) {
        auto v = raw->get<std::int64_t>();
        // Values built in code (not parsed) hold small non-negative numbers as signed.
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return std::unexpected(error(key, "invalid value: integer `" + std::to_string(v) + "`, expected u64"));
    }
    return std::unexpected(error(key, json::invalid_type(*raw, "u64")));
}

Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
    OVRA_TRY(const json::Json* raw, present(key));
    if (!raw->is_array()) return std::unexpected(error(key, json::invalid_type(*raw, "a sequence")));
    std::vector<std::string> out;
    for (const auto& item : *raw) {
        if (!item.is_string()) return std::unexpected(error(key, json::invalid_type(item, "a string")));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::optional<std::vector<std::string>>> ArgReader::optional_text_list(std::string_view key) const {
    const json::Json* raw = find(key);
    if (!raw || raw->is_null()) return std::optional<std::vector<std::string>>();
    // Once null and absent are ruled out, text_list does the work, so a non-string element fails
    // with the same text as in the required form.
    OVRA_TRY(auto list, text_list(key));
    return std::optional<std::vector<std::string>>(std::move(list));
}

Result<json::Json> ArgReader::value(std::string_view key) const {
    const json::Json* raw = find(key);
    // This uses find rather than present, which is why an explicit null is returned as a value
    // here.
    if (!raw) return std::unexpected(error(key, "command " + m_command + " missing required key " + std::string(key)));
    return *raw;
}

Result<std::string> ArgReader::variant(std::string_view key, std::initializer_list<std::string_view> allowed) const {
    // The type is checked first, so a number fails as a type error before any variant is compared.
    // Matching is exact and case-sensitive, so "Info" does not match "info".
    OVRA_TRY(std::string got, text(key));
    for (auto a : allowed)
        if (a == got) return got;
    return std::unexpected(error(key, json::unknown_variant(got, allowed)));
}

}  // namespace ovra::core
