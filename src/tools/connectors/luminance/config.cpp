#include "tools/connectors/luminance/config.hpp"

#include "account/active_account.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"

#include <cerrno>
#include <system_error>

#ifndef OVRA_LUMINANCE_INSTANCE_DOMAIN
#define OVRA_LUMINANCE_INSTANCE_DOMAIN "luminance.test"
#endif

namespace ovra::tools::connectors::luminance {

// The build can set the instance domain through the macro; the value defined above is used only
// when the build sets none.
const std::string_view kLuminanceInstanceDomain = OVRA_LUMINANCE_INSTANCE_DOMAIN;

namespace {

constexpr std::string_view kConfigFile = "luminance.json";

// The Unicode whitespace code points, including tab through carriage return, NEL, no-break space
// and the U+2000 to U+200A spaces.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

Result<LuminanceAuth> auth_from_text(const json::Json& value) {
    if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
    auto text = value.get<std::string>();
    if (text == "client_credentials") return LuminanceAuth::ClientCredentials;
    if (text == "access_token") return LuminanceAuth::AccessToken;
    return fail(json::unknown_variant(text, {"client_credentials", "access_token"}));
}

// Only instance_url (a string) and auth (one of the two mode strings) are read; any other keys in
// the file are ignored.
Result<LuminanceConfig> config_from_text(std::string_view text) {
    OVRA_TRY(json::Json value, json::parse_strict(text));
    if (!value.is_object()) return fail(json::invalid_type(value, "struct LuminanceConfig"));
    auto url = value.find("instance_url");
    if (url == value.end()) return fail(json::missing_field("instance_url"));
    if (!url->is_string()) return fail(json::invalid_type(*url, "a string"));
    auto auth = value.find("auth");
    if (auth == value.end()) return fail(json::missing_field("auth"));
    LuminanceConfig config;
    config.instance_url = url->get<std::string>();
    OVRA_TRY(config.auth, auth_from_text(*auth));
    return config;
}

}  // namespace

std::string_view luminance_auth_text(LuminanceAuth auth) {
    return auth == LuminanceAuth::AccessToken ? "access_token" : "client_credentials";
}

json::OrderedJson luminance_config_to_json(const LuminanceConfig& config) {
    json::OrderedJson out = json::OrderedJson::object();
    out["instance_url"] = config.instance_url;
    out["auth"] = luminance_auth_text(config.auth);
    return out;
}

std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_space(utf8::decode_at(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = utf8::floor_char_boundary(text, end - 1);
        std::size_t at = start;
        if (!is_unicode_space(utf8::decode_at(text, at))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

Result<std::string> normalize_luminance_instance(std::string_view input) {
    std::string text(trim_space(input));
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) return fail("enter your Luminance instance");

    if (text.find("://") == std::string::npos && text.find('.') == std::string::npos)
        text = text + ".app." + std::string(kLuminanceInstanceDomain);
    if (text.find("://") == std::string::npos) text = "https://" + text;

    auto url = url::Url::parse(text);
    if (!url) return fail("'" + std::string(input) + "' is not a valid Luminance instance");
    if (url->scheme() != "https") return fail("the Luminance instance must use https");

    std::string host = lower_ascii(url->host().value_or(""));
    std::string suffix = "." + std::string(kLuminanceInstanceDomain);
    // The host must be longer than ".<domain>", so the bare domain or an empty host is rejected,
    // and a host merely ending in the domain without the dot does not match.
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return fail("'" + host + "' is not a Luminance host; use your instance moniker or its https://<moniker>.app." +
                    std::string(kLuminanceInstanceDomain) + " address");
    }
    if (url->port() || !url->username().empty() || !url->password().empty())
        return fail("the Luminance instance address must not include a port or credentials");
    return "https://" + host;
}

Result<std::filesystem::path> luminance_config_path(std::string_view account_id) {
    OVRA_TRY(auto dir, account::account_dir(account_id));
    return dir / std::string(kConfigFile);
}

Result<std::optional<LuminanceConfig>> read_luminance_config(std::string_view account_id) {
    OVRA_TRY(auto path, luminance_config_path(account_id));
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A status error is treated like an absent file, so an unreadable directory reads as "not
    // configured" rather than as a failure.
    if (ec || !std::filesystem::exists(status)) return std::optional<LuminanceConfig>{};
    OVRA_TRY(std::string text, files::read(path));
    auto config = config_from_text(text);
    if (!config) {
        reporting::report_failure(reporting::kConfigCategory, "Luminance configuration load failed");
        return std::unexpected(std::move(config).error());
    }
    // The stored address is only validated here; the config keeps its text as written, and callers
    // normalize it again.
    if (auto checked = normalize_luminance_instance(config->instance_url); !checked) {
        reporting::report_failure(reporting::kConfigCategory, "Luminance configuration load failed");
        return std::unexpected(std::move(checked).error());
    }
    return std::optional<LuminanceConfig>(std::move(*config));
}

Result<void> save_luminance_config(std::string_view account_id, const LuminanceConfig& config) {
    OVRA_TRY(auto path, luminance_config_path(account_id));
    if (auto made = files::create_dirs(path.parent_path()); !made) return made;
    // The parent directory is created first, and the write is atomic, so a reader never sees a
    // half-written file.
    return files::write_atomic(path, json::to_pretty(luminance_config_to_json(config)));
}

Result<void> remove_luminance_config(std::string_view account_id) {
    OVRA_TRY(auto path, luminance_config_path(account_id));
    std::error_code ec;
    // Success when the file was removed, or when there was nothing to remove; only a real OS error
    // is reported.
    if (std::filesystem::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return {};
    return fail(files::os_error_text(ec.value()));
}

}  // namespace ovra::tools::connectors::luminance
