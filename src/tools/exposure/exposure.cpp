/*
 * Tracks which kinds of outside content a scope has been exposed to and gathers the web links a
 * tool's output contains. Exposure flags only ever switch on when merged and round-trip through
 * JSON with absent keys read as false. A scope is a run, a valid conversation or the session, and
 * its key prefixes stored link keys. Link collection walks every string of a JSON value and scans
 * each for http and https links. It cuts each candidate at stop characters, then trims, unescapes
 * and normalises it.
 */
#include "tools/exposure/exposure.hpp"

#include "common/url.hpp"
#include "tools/sanitize/hidden_chars.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace ovra::tools {
namespace {

// The code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The code point at `index` (U+FFFD for a byte that is not valid UTF-8); advances index past it.
char32_t decode_one(std::string_view text, std::size_t& index) {
    char32_t out = 0xFFFD;
    std::size_t length = 1;
    // The window is at most four bytes, the longest UTF-8 sequence, so decoding one code point
    // never walks the rest of the text.
    sanitize::for_each_code_point(text.substr(index, std::min<std::size_t>(4, text.size() - index)),
                                  [&, first = true](const sanitize::CodePoint& c) mutable {
                                      if (!first) return;
                                      first = false;
                                      out = c.value;
                                      length = c.bytes.size();
                                  });
    // Advances by the decoded length, or by one byte when no code point was decoded, so a scan
    // always moves forward.
    index += length;
    return out;
}

bool is_link_stop(char32_t cp) {
    switch (cp) {
        case '"':
        case '\'':
        case '<':
        case '>':
        case '`':
        case '\\':
        case '{':
        case '}':
        case '|':
        case '^':
        case '(':
        case ')':
        case '[':
        case ']':
            return true;
        default:
            return is_unicode_white_space(cp);
    }
}

// Byte length of the candidate starting at `start`: up to white space, a stop character or the end.
std::size_t candidate_length(std::string_view text, std::size_t start) {
    // Stops before the first stop code point; the returned length covers whole code points only.
    std::size_t i = start;
    while (i < text.size()) {
        std::size_t next = i;
        char32_t cp = decode_one(text, next);
        if (is_link_stop(cp)) break;
        i = next;
    }
    return i - start;
}

void collect_from_text(std::string_view text, std::vector<std::string>& out) {
    std::size_t position = 0;
    while (position < text.size()) {
        // Each hit of "http" starts a candidate, even inside a word; the prefix check below
        // filters those.
        std::size_t found = text.find("http", position);
        if (found == std::string_view::npos) return;
        std::size_t length = candidate_length(text, found);
        std::string_view candidate = text.substr(found, length);
        while (!candidate.empty() && std::string_view(".,;:!?").find(candidate.back()) != std::string_view::npos)
            candidate.remove_suffix(1);
        if (candidate.size() >= 7 && (candidate.starts_with("http://") || candidate.starts_with("https://"))) {
            std::string unescaped;
            for (std::size_t i = 0; i < candidate.size();) {
                if (candidate.substr(i).starts_with("&amp;")) {
                    unescaped += '&';
                    i += 5;
                } else {
                    unescaped += candidate[i++];
                }
            }
            // Unparsable candidates are skipped; the same link found twice is pushed twice.
            if (auto url = normalize_web_url(unescaped)) out.push_back(std::move(*url));
        }
        position = found + std::max<std::size_t>(length, 4);
    }
}

// Strings nested at any depth in arrays and objects are scanned; numbers, booleans and null are
// ignored.
void collect_from_value(const json::Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        collect_from_text(value.get_ref<const std::string&>(), out);
    } else if (value.is_array() || value.is_object()) {
        for (const auto& member : value) collect_from_value(member, out);
    }
}

// Absent or null reads as false, so older records without a key still load.
Result<bool> read_flag(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return false;
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    return it->get<bool>();
}

bool valid_conversation_id(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        // The c >= 0x80 test excludes high bytes that a locale's isalnum might accept; only ASCII
        // letters, digits, '_' and '-' pass.
        if (!(std::isalnum(c) || c == '_' || c == '-') || c >= 0x80) return false;
    }
    return true;
}

}  // namespace

// A one-way OR over the five flags: a flag is never cleared, and the result is true only if some
// flag went from false to true. seq and tools are left as the target had them.
bool merge_exposure(Exposure& target, const Exposure& source) {
    bool changed = false;
    auto merge = [&](bool& into, bool from) {
        if (from && !into) {
            into = true;
            changed = true;
        }
    };
    merge(target.private_data, source.private_data);
    merge(target.mail, source.mail);
    merge(target.web, source.web);
    merge(target.shell, source.shell);
    merge(target.service, source.service);
    return changed;
}

json::OrderedJson exposure_to_json(const Exposure& exposure) {
    json::OrderedJson out = json::OrderedJson::object();
    out["private"] = exposure.private_data;
    out["mail"] = exposure.mail;
    out["web"] = exposure.web;
    out["shell"] = exposure.shell;
    out["service"] = exposure.service;
    out["seq"] = exposure.seq;
    return out;
}

// Every key is optional; seq must be an unsigned integer, so a negative or fractional number fails
// the whole record.
Result<Exposure> exposure_from_json(const json::Json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct Exposure"));
    Exposure exposure;
    OVRA_TRY(exposure.private_data, read_flag(value, "private"));
    OVRA_TRY(exposure.mail, read_flag(value, "mail"));
    OVRA_TRY(exposure.web, read_flag(value, "web"));
    OVRA_TRY(exposure.shell, read_flag(value, "shell"));
    OVRA_TRY(exposure.service, read_flag(value, "service"));
    OVRA_TRY(exposure.tools, read_flag(value, "tools"));
    if (auto it = value.find("seq"); it != value.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return fail(json::invalid_type(*it, "u64"));
        exposure.seq = it->get<std::uint64_t>();
    }
    return exposure;
}

ExposureVerdict ExposureVerdict::refuse(RefusalKind kind) {
    ExposureVerdict verdict;
    verdict.kind = Kind::Refuse;
    verdict.refusal = kind;
    // Every refusal kind other than HiddenText gets the untrusted-content text.
    verdict.text = std::string(kind == RefusalKind::HiddenText ? kRefuseHiddenText : kRefuseUntrustedContent);
    return verdict;
}

ExposureScope resolve_exposure_scope(const std::optional<std::string>& run_id,
                                     const std::optional<std::string>& conversation_id) {
    // A run id wins and is taken as it is; a conversation id counts only when valid. Example: no
    // run and conversation "a b" gives Session.
    if (run_id) return {ExposureScope::Kind::Run, *run_id};
    if (conversation_id && valid_conversation_id(*conversation_id))
        return {ExposureScope::Kind::Conversation, *conversation_id};
    return {ExposureScope::Kind::Session, {}};
}

// Examples: "run:42", "conversation:abc", "session".
std::string exposure_scope_key(const ExposureScope& scope) {
    switch (scope.kind) {
        case ExposureScope::Kind::Run:
            return "run:" + scope.id;
        case ExposureScope::Kind::Conversation:
            return "conversation:" + scope.id;
        case ExposureScope::Kind::Session:
            return "session";
    }
    return "session";
}

// Labels come in this fixed order; private_data never produces one.
std::vector<std::string> exposure_source_labels(const Exposure& exposure, bool untrusted_connector) {
    std::vector<std::string> labels;
    if (exposure.mail) labels.emplace_back("mail");
    if (exposure.web) labels.emplace_back("web");
    if (exposure.shell) labels.emplace_back("shell");
    if (exposure.service) labels.emplace_back("service");
    if (untrusted_connector) labels.emplace_back("connector");
    return labels;
}

std::optional<std::string> normalize_web_url(std::string_view text) {
    auto url = url::Url::parse(text);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
    url->set_fragment(std::nullopt);
    return url->to_string();
}

std::optional<std::string> destination_host(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = url::Url::parse(*text);
    if (!parsed) return std::nullopt;
    auto host = parsed->host();
    // A URL that parses but has no host, or an empty one, gives no destination.
    if (!host || host->empty()) return std::nullopt;
    return host;
}

std::vector<std::string> collect_output_links(const json::Json& value) {
    std::vector<std::string> out;
    collect_from_value(value, out);
    return out;
}

std::string seen_link_key(const ExposureScope& scope, std::string_view url) {
    return exposure_scope_key(scope) + "\n" + std::string(url);
}

}  // namespace ovra::tools
