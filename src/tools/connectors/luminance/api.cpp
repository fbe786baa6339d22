/*
 * Turns a named Luminance tool call into one HTTPS request and its reply into the tool's JSON
 * result. run_luminance_operation looks up the operation and builds a LuminanceRequest from the
 * input: path placeholders, query pairs, and a JSON or raw-byte body. send_luminance_request then
 * gets a bearer token through fetch_luminance_token, either the stored access token or a
 * client-credentials token cached on the connector. It sends the request through
 * build_luminance_request and, in the client-credentials mode, retries once with a forced refresh
 * after a 401. The token cache is shared per connector and is read and written only while the
 * connector's token lock is held.
 */
#include "tools/connectors/luminance/api.hpp"

#include "common/base64.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/app_info.hpp"
#include "tools/connectors/luminance/luminance_connector.hpp"
#include "tools/connectors/luminance/operations.hpp"

#include <algorithm>
#include <limits>

namespace ovra::tools::connectors::luminance {

namespace {

// Sent on both the API requests and the token request, so each carries the same app version.
std::string user_agent() {
    return "Ovra-Desktop/" + std::string(core::kVersion);
}

// One entry of the status-to-phrase table; reason_phrase scans it linearly.
struct Reason {
    long status;
    std::string_view phrase;
};
// The standard reason phrases, as the error texts quote them.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// For example, 404 gives "Not Found"; a status missing from the table, such as 499, gives the
// placeholder text rather than an empty phrase.
std::string_view reason_phrase(long status) {
    for (const auto& r : kReasons)
        if (r.status == status) return r.phrase;
    return "<unknown status code>";
}

// Accepts only the HTTP token characters (letters, digits and the listed symbols), so an
// operation's method can never carry a space or line break into the request line. An empty method
// is rejected.
bool is_method_token(std::string_view method) {
    if (method.empty()) return false;
    for (unsigned char c : method) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Each name and value is form-encoded separately and joined with '&'; for example [("a","x
// y"),("b","1")] gives "a=x+y&b=1". Empty pairs give an empty string, and the caller then adds no
// '?'.
std::string join_query(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

// Sends one request with this token. A 401's body is dropped unread.
runtime::Task<std::expected<HttpResponse, ToolError>> build_luminance_request(LuminanceConnector* connector,
                                                                              LuminanceConfig config,
                                                                              LuminanceRequest request,
                                                                              std::string token) {
    // The stored address is normalized again on each request, so a hand-edited file still ends up
    // at an https Luminance host with no port or credentials.
    auto base = normalize_luminance_instance(config.instance_url);
    if (!base) co_return std::unexpected(ToolError::invalid_input("invalid request path: " + base.error().message));
    auto url = url::Url::parse(*base + request.path);
    if (!url) co_return std::unexpected(ToolError::invalid_input("invalid request path: " + url.error().message));
    // However the token got here (pasted and stored earlier, say), it never shapes the headers.
    if (has_control_character(token))
        co_return std::unexpected(ToolError::execution_failed(std::string(kTokenControlCharacterText)));
    HttpRequest http;
    http.method = request.method;
    http.url = url->to_string();
    // The path was parsed above without the query; the pairs are joined already encoded, so they
    // are appended as text.
    if (!request.query.empty()) http.url += "?" + join_query(request.query);
    http.headers = {
        {"Authorization", "Bearer " + token}, {"User-Agent", user_agent()}, {"Accept", "application/json, */*"}};
    // The body's variant picks the Content-Type: raw file bytes are sent as octet-stream, a JSON
    // value as compact JSON, and an empty (monostate) body sends neither header nor body.
    if (auto* bytes = std::get_if<std::string>(&request.body)) {
        http.headers.emplace_back("Content-Type", "application/octet-stream");
        http.body = std::move(*bytes);
    } else if (auto* value = std::get_if<json::Json>(&request.body)) {
        http.headers.emplace_back("Content-Type", "application/json");
        http.body = json::to_compact(*value);
    }
    // with_test_hooks receives the connector's options so that tests can adjust the policy; the
    // timeout comes from the same options.
    const HttpOptions& options = connector->http();
    http.policy = with_test_hooks(
        http::Policy{
            .redirects = http::Redirects::none,  // a 3xx is answered as it is
            .allow_http = false,                 // the instance address is always https
            .body_cap = kLuminanceResponseLimit,
            .connect_timeout = options.timeout,  // the one limit covers connecting too
            .timeout = options.timeout,          // until the whole body has been read
        },
        options);
    // A 401 is answered by a retry or an error message that never shows its body, so reading the
    // body would only cost time.
    http.skip_body_for_status = 401;
    auto sending = send_http(std::move(http));
    auto sent = co_await std::move(sending);
    // Only a failed exchange is an error here. Any status, 401 included, comes back as a response
    // for the caller to judge.
    if (!sent) co_return std::unexpected(ToolError::unreachable("Luminance: " + sent.error()));
    co_return std::move(*sent);
}

// The keyring result has three outcomes: a store failure becomes execution_failed, and a missing
// or empty secret becomes not_authenticated. Only a non-empty value is returned.
runtime::Task<std::expected<std::string, ToolError>> load_secret(LuminanceConnector* connector, std::string key) {
    auto loading = connector->secrets().load(std::move(key));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(ToolError::execution_failed(loaded.error().message));
    if (!loaded->has_value() || (*loaded)->empty()) co_return std::unexpected(ToolError::not_authenticated());
    co_return std::move(**loaded);
}

// The parsed token reply; expires_in stays empty when the server omits it.
struct TokenResponse {
    std::string access_token;
    std::optional<std::uint64_t> expires_in;
};

// Any deviation gives nullopt, and the caller reports it as a missing access_token: a non-object
// body, an access_token that is not a string, a token with a control character, or an expires_in
// that is present but is not an unsigned integer.
std::optional<TokenResponse> read_token_response(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto token = parsed->find("access_token");
    if (token == parsed->end() || !token->is_string()) return std::nullopt;
    TokenResponse out{token->get<std::string>(), std::nullopt};
    // Checked at issue time so that a cached token can never later break a header line.
    if (has_control_character(out.access_token)) return std::nullopt;
    if (auto expires = parsed->find("expires_in"); expires != parsed->end()) {
        if (!expires->is_number_unsigned()) return std::nullopt;
        out.expires_in = expires->get<std::uint64_t>();
    }
    return out;
}

// An expiry too far away for the clock counts as none.
std::optional<runtime::Clock::time_point> expiry_after(std::uint64_t seconds) {
    // room is how many whole seconds remain before the clock's maximum time point. If now +
    // seconds reaches or passes it, the addition would overflow, so no expiry is kept and the
    // cached token is reused until a 401 forces a refresh.
    auto now = runtime::Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(runtime::Clock::time_point::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

runtime::Task<std::expected<std::string, ToolError>> request_token(LuminanceConnector* connector,
                                                                   LuminanceConfig config) {
    // The client ID is loaded before the secret, so a missing ID is reported first and the secret
    // is never read.
    auto loading_id = load_secret(connector, std::string(kClientIdKey));
    auto client_id = co_await std::move(loading_id);
    if (!client_id) co_return std::unexpected(std::move(client_id).error());
    auto loading_secret = load_secret(connector, std::string(kClientSecretKey));
    auto client_secret = co_await std::move(loading_secret);
    if (!client_secret) co_return std::unexpected(std::move(client_secret).error());

    // A stored address is used in its normal form, whatever the file holds.
    auto base = normalize_luminance_instance(config.instance_url);
    if (!base) co_return std::unexpected(ToolError::invalid_input("invalid request path: " + base.error().message));
    HttpRequest http;
    http.method = "POST";
    http.url = *base + std::string(kTokenPath);
    // The client ID and secret go as HTTP Basic credentials, base64("id:secret"), and the form
    // body names the grant type.
    http.headers = {{"Authorization", "Basic " + base64::encode(*client_id + ":" + *client_secret)},
                    {"User-Agent", user_agent()},
                    {"Content-Type", "application/x-www-form-urlencoded"},
                    {"Accept", ""}};
    http.body = "grant_type=client_credentials";
    const HttpOptions& options = connector->http();
    http.policy = with_test_hooks(
        http::Policy{
            .redirects = http::Redirects::none,   // a 3xx is a failed token request, never followed
            .allow_http = false,                  // the client secret goes over https only
            .body_cap = kLuminanceResponseLimit,  // past it the body counts as unread
            .connect_timeout = options.timeout,
            .timeout = options.timeout,
        },
        options);
    auto sending = send_http(std::move(http));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(ToolError::unreachable("token request failed: " + sent.error()));
    // A body that could not be read counts as an empty one.
    std::string body =
        sent->body_outcome == HttpResponse::BodyOutcome::Complete ? std::move(sent->body) : std::string();
    // A 400 or 401 from the token endpoint is reported as bad credentials and its body is not
    // shown. Any other status outside 2xx is given with its reason phrase and the start of the
    // body.
    if (sent->status < 200 || sent->status > 299) {
        if (sent->status == 400 || sent->status == 401)
            co_return std::unexpected(
                ToolError::execution_failed("Luminance rejected the Client ID or Client Secret."));
        co_return std::unexpected(
            ToolError::execution_failed("Luminance token endpoint: " + luminance_http_error(sent->status, body)));
    }
    auto token = read_token_response(body);
    if (!token)
        co_return std::unexpected(ToolError::execution_failed("Luminance's token response had no access_token"));
    // The caller holds the connector's token lock here, so writing the cache cannot interleave
    // with another refresh. The cache holds a copy; the token itself is moved into the result.
    auto& cache = connector->token_cache();
    cache.token = token->access_token;
    // Without expires_in the expiry is cleared, and fetch_luminance_token then treats the token as
    // valid until a 401.
    cache.expires_at = token->expires_in ? expiry_after(*token->expires_in) : std::nullopt;
    co_return std::move(token->access_token);
}

// Wraps a reply that is not JSON as {"text": ...}, replacing invalid UTF-8 so that the result is
// always valid JSON text.
json::Json text_object(std::string_view body) {
    return {{"text", utf8::to_valid_lossy(body)}};
}

}  // namespace

// For example, "a/b c" becomes "a%2Fb+c": '/' is byte 0x2F, giving "%2F", and the space becomes
// '+'. Bytes above 0x7F are escaped one by one, so UTF-8 text is escaped byte by byte.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high nibble comes first, then the low nibble, in upper-case hex.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// A number uses its JSON text, so 3 gives "3" and 2.5 gives "2.5". Null, arrays and objects give
// nullopt, which callers turn into invalid_input or handle separately.
std::optional<std::string> scalar_param_text(const json::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

// Adds the pairs for one named value. Null adds nothing and is not an error, and an empty array
// adds nothing either. The array [1,"x"] under "ids" adds ids=1 and ids=x; an array holding a
// nested array, object or null fails the whole call.
std::expected<void, ToolError> query_param_text(QueryPairs& pairs, std::string_view name, const json::Json& value) {
    if (value.is_null()) return {};
    if (value.is_array()) {
        for (const auto& element : value) {
            auto text = scalar_param_text(element);
            if (!text)
                return std::unexpected(
                    ToolError::invalid_input(std::string(name) + " must hold strings, numbers or booleans"));
            pairs.emplace_back(std::string(name), std::move(*text));
        }
        return {};
    }
    if (value.is_object()) {
        // Json objects keep their keys sorted, so the compact text is the same for equal filters.
        pairs.emplace_back(std::string(name), json::to_compact(value));
        return {};
    }
    // Only scalars reach this point, so scalar_param_text yields text here.
    pairs.emplace_back(std::string(name), scalar_param_text(value).value_or(""));
    return {};
}

// Bytes below 0x20 and DEL (0x7F) count. Bytes of 0x80 and above pass, so UTF-8 text is not
// rejected here.
bool has_control_character(std::string_view token) {
    return std::any_of(token.begin(), token.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The 429 text replaces the body entirely, whatever the server sent.
std::string luminance_http_error(long status, std::string_view body) {
    if (status == 429)
        return "Luminance's rate limit was reached (100 requests every 10 minutes). Try again in a few minutes.";
    // The body is made valid UTF-8 and trimmed of Unicode spaces before it is cut, so leading
    // whitespace does not use up the 500 characters.
    std::string text = utf8::to_valid_lossy(body);
    std::string trimmed(trim_space(text));
    // Cut after 500 characters, not bytes: the text is shown, and a split character would not be.
    std::size_t at = 0;
    // Each decode_at advances at past one whole character, so at stops on a character boundary
    // after at most 500 characters; a shorter body is kept whole.
    for (std::size_t n = 0; n < 500 && at < trimmed.size(); ++n) utf8::decode_at(trimmed, at);
    trimmed.resize(at);
    // For example, 404 with body "missing" gives "Luminance answered 404 Not Found: missing"; an
    // empty or all-space body leaves off the colon part.
    std::string head = std::to_string(status) + " " + std::string(reason_phrase(status));
    if (trimmed.empty()) return "Luminance answered " + head;
    return "Luminance answered " + head + ": " + trimmed;
}

// Takes the file name from Content-Disposition and chooses the content encoding from Content-Type,
// keeping the text as is only when the type looks textual and the bytes are valid UTF-8.
json::Json decode_luminance_file(const std::optional<std::string>& content_disposition,
                                 const std::optional<std::string>& content_type, const std::string& body) {
    json::Json filename = nullptr;
    // The header is split on ';' and the first trimmed piece starting with "filename=" wins.
    // "filename*=" does not match that prefix, and quotes around the value are stripped. With no
    // such piece, filename stays JSON null.
    if (content_disposition) {
        std::string_view rest = *content_disposition;
        while (true) {
            auto semicolon = rest.find(';');
            auto piece = trim_space(rest.substr(0, semicolon));
            if (piece.starts_with("filename=")) {
                piece.remove_prefix(9);
                while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
                while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
                filename = std::string(piece);
                break;
            }
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    // The check is a plain substring test, so "application/json; charset=utf-8" and
    // "image/svg+xml" both count as textual. A missing Content-Type always gives base64.
    bool textual =
        content_type && (content_type->starts_with("text/") || content_type->find("json") != std::string::npos ||
                         content_type->find("xml") != std::string::npos);
    json::Json out = json::Json::object();
    out["filename"] = filename;
    out["content_type"] = content_type ? json::Json(*content_type) : json::Json(nullptr);
    out["size_bytes"] = body.size();
    // Textual bytes that are not valid UTF-8 still fall back to base64, so the content survives
    // JSON encoding.
    if (textual && utf8::is_valid(body)) {
        out["encoding"] = "utf8";
        out["content"] = body;
    } else {
        out["encoding"] = "base64";
        out["content"] = base64::encode(body);
    }
    return out;
}

// In the access-token mode the stored token is loaded on each call and nothing is cached or
// locked. In the client-credentials mode the whole check and refresh runs under the connector's
// token lock, so callers that wait for it find the token already cached.
runtime::Task<std::expected<std::string, ToolError>> fetch_luminance_token(LuminanceConnector* connector,
                                                                           LuminanceConfig config, bool force_refresh) {
    if (config.auth == LuminanceAuth::AccessToken) {
        auto loading = load_secret(connector, std::string(kAccessTokenKey));
        co_return co_await std::move(loading);
    }

    auto locking = connector->token_lock().lock();
    auto guard = co_await std::move(locking);
    auto& cache = connector->token_cache();
    if (!force_refresh && cache.token) {
        // A cached token with no expiry is reused indefinitely. One with an expiry is reused only
        // while more than kTokenRefreshMargin remains; otherwise a new one is requested.
        if (!cache.expires_at || *cache.expires_at > runtime::Clock::now() + kTokenRefreshMargin)
            co_return *cache.token;
    }
    auto requesting = request_token(connector, std::move(config));
    co_return co_await std::move(requesting);
}

// The config and request are taken by value, so the copies stay alive across the suspension points
// and can be reused for the retry.
runtime::Task<std::expected<HttpResponse, ToolError>> send_luminance_request(LuminanceConnector* connector,
                                                                             LuminanceConfig config,
                                                                             LuminanceRequest request) {
    auto fetching = fetch_luminance_token(connector, config, false);
    auto token = co_await std::move(fetching);
    if (!token) co_return std::unexpected(std::move(token).error());
    auto sending = build_luminance_request(connector, config, request, std::move(*token));
    auto response = co_await std::move(sending);
    // Every case but a 401 in the client-credentials mode is returned as it is. A stored access
    // token cannot be refreshed, so its 401 goes straight back.
    if (!response || response->status != 401 || config.auth != LuminanceAuth::ClientCredentials) co_return response;

    // force_refresh skips the cached token, which the server has just refused. The second response
    // is returned whatever its status, so there is at most one retry.
    auto refreshing = fetch_luminance_token(connector, config, true);
    auto fresh = co_await std::move(refreshing);
    if (!fresh) co_return std::unexpected(std::move(fresh).error());
    auto resending = build_luminance_request(connector, config, std::move(request), std::move(*fresh));
    co_return co_await std::move(resending);
}

// The input is checked in order: parameters, bulk filters, body, method. Any failure returns
// before a token is fetched or a request is sent.
runtime::Task<ToolResult> run_luminance_operation(LuminanceConnector* connector, std::string tool_name,
                                                  json::Json input) {
    const Operation* op = find_luminance_operation(tool_name);
    if (!op) co_return std::unexpected(ToolError::unknown_tool(tool_name));
    auto config = connector->config();
    if (!config) co_return std::unexpected(ToolError::not_authenticated());
    // A null input is treated as an empty object, so operations with no required parameters can be
    // called with no arguments.
    if (input.is_null()) input = json::Json::object();
    if (!input.is_object()) co_return std::unexpected(ToolError::invalid_input("arguments must be an object"));

    LuminanceRequest request;
    request.path = op->path;
    // A missing or null parameter is skipped unless it is required. Query parameters become pairs,
    // and every other location is substituted into the path.
    for (const auto& param : op->params) {
        auto it = input.find(param.name);
        if (it == input.end() || it->is_null()) {
            if (param.required) co_return std::unexpected(ToolError::invalid_input(param.name + " is required"));
            continue;
        }
        if (param.in == ParamLocation::Query) {
            if (auto added = query_param_text(request.query, param.name, *it); !added)
                co_return std::unexpected(std::move(added).error());
            continue;
        }
        // Path values must be non-empty scalars; an empty value would leave an empty path segment.
        auto text = scalar_param_text(*it);
        if (!text || text->empty())
            co_return std::unexpected(ToolError::invalid_input(param.name + " must be a string or number"));
        // A dot segment would move the request to another path once the URL is read.
        if (*text == "." || *text == "..")
            co_return std::unexpected(ToolError::invalid_input(param.name + " must not be \".\" or \"..\""));
        // The value is encoded before substitution, so a '/' or '?' in it stays inside its own
        // segment.
        std::string encoded = form_encode(*text);
        std::string placeholder = "{" + param.name + "}";
        // The search resumes after the inserted text, so a placeholder that appears several times
        // is replaced in each place and never searched again inside the new value.
        for (auto at = request.path.find(placeholder); at != std::string::npos;
             at = request.path.find(placeholder, at + encoded.size()))
            request.path.replace(at, placeholder.size(), encoded);
    }

    // The filter's entries become query pairs in the object's key order. The check for at least
    // one pair also counts query parameters added from op->params.
    if (op->bulk) {
        if (auto filter = input.find("filter"); filter != input.end() && !filter->is_null()) {
            if (!filter->is_object())
                co_return std::unexpected(ToolError::invalid_input("filter must be an object of field: value"));
            for (auto entry = filter->begin(); entry != filter->end(); ++entry) {
                if (auto added = query_param_text(request.query, entry.key(), entry.value()); !added)
                    co_return std::unexpected(std::move(added).error());
            }
        }
        if (request.query.empty()) {
            co_return std::unexpected(ToolError::invalid_input(
                op->name + " changes every record its filters match, so at least one filter is required"));
        }
    }

    // A JSON-body operation reads "body"; any other body kind reads "content_base64" and sends the
    // decoded bytes. A content_base64 that is not a string is treated as absent.
    if (op->body && op->body->kind == Body::Kind::Json) {
        auto it = input.find("body");
        if (it == input.end() || it->is_null()) {
            if (op->body->required) co_return std::unexpected(ToolError::invalid_input("body is required"));
        } else {
            request.body = *it;
        }
    } else if (op->body) {
        auto it = input.find("content_base64");
        if (it == input.end() || !it->is_string()) {
            if (op->body->required) co_return std::unexpected(ToolError::invalid_input("content_base64 is required"));
        } else {
            auto bytes = base64::decode(it->get_ref<const std::string&>());
            if (!bytes)
                co_return std::unexpected(
                    ToolError::invalid_input("content_base64 is not base64: " + bytes.error().message));
            request.body = std::move(*bytes);
        }
    }

    // Checked before sending, so the method string of an operation table entry never reaches the
    // request line unchecked.
    if (!is_method_token(op->method))
        co_return std::unexpected(ToolError::execution_failed("invalid method: invalid HTTP method"));
    request.method = op->method;

    auto sending = send_luminance_request(connector, *config, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    HttpResponse& response = *sent;
    // A 401 that gets this far means a stored token was refused, or a freshly issued token was
    // refused after the retry. This is checked before the body outcome because a 401 body is never
    // read.
    if (response.status == 401) {
        co_return std::unexpected(ToolError::execution_failed(
            config->auth == LuminanceAuth::AccessToken
                ? "Luminance rejected the access token, which has probably expired. Reconnect Luminance in Settings "
                  "with a new token, or with a Client ID and Secret."
                : "Luminance refused a freshly issued token. Check the service user's API access."));
    }
    // The body outcome is checked before the status, so a non-2xx error message only quotes a body
    // that was read in full.
    if (response.body_outcome == HttpResponse::BodyOutcome::TooLarge)
        co_return std::unexpected(ToolError::execution_failed("Luminance's response is larger than 20 MB"));
    if (response.body_outcome == HttpResponse::BodyOutcome::Failed)
        co_return std::unexpected(ToolError::unreachable("Luminance: " + response.body_error));
    if (response.status < 200 || response.status > 299)
        co_return std::unexpected(ToolError::execution_failed(luminance_http_error(response.status, response.body)));

    // A 2xx with no body, such as 204, gives {"status": 204} instead of an empty result.
    if (response.body.empty()) co_return json::Json{{"status", response.status}};
    if (op->response == ResponseKind::Binary)
        co_return decode_luminance_file(response.content_disposition, response.content_type, response.body);
    // Parsing is done without exceptions: a body that is not JSON is returned as a text object
    // rather than failing the call.
    auto parsed = json::Json::parse(response.body, nullptr, false);
    if (parsed.is_discarded()) co_return text_object(response.body);
    co_return parsed;
}

}  // namespace ovra::tools::connectors::luminance
