#pragma once

// A tool call of the Luminance connector as HTTPS requests: the input becomes a path, query
// pairs and a body; the bearer token comes from the keyring or the token endpoint; the reply
// becomes the tool's JSON. Neither results nor tokens are ever logged.

#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/luminance/config.hpp"
#include "tools/connectors/luminance/http_client.hpp"
#include "tools/error/tool_error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovra::tools::connectors::luminance {

class LuminanceConnector;

inline constexpr std::size_t kLuminanceResponseLimit = 20 * 1024 * 1024;
inline constexpr std::chrono::seconds kTokenRefreshMargin{60};
inline constexpr std::string_view kTokenPath = "/auth/oauth2/token";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct LuminanceRequest {
    std::string method;
    std::string path;  // placeholders filled in and encoded
    QueryPairs query;
    // None, a JSON body, or the raw bytes of a file.
    std::variant<std::monostate, json::Json, std::string> body;
};

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, space is "+", every other
// byte "%XX".
std::string form_encode(std::string_view text);
// A string as it is, a number in its JSON text, booleans as "true"/"false"; nothing otherwise.
std::optional<std::string> scalar_param_text(const json::Json& value);
// The pairs of one query value: arrays repeat the name, objects go as compact sorted JSON.
std::expected<void, ToolError> query_param_text(QueryPairs& pairs, std::string_view name, const json::Json& value);
// 429 as the rate-limit text; otherwise the status with its reason and the body's first 500
// characters.
std::string luminance_http_error(long status, std::string_view body);

// A bearer token goes into a header line: a control character (a line break above all) would
// end that line and start headers of its own.
bool has_control_character(std::string_view token);
inline constexpr std::string_view kTokenControlCharacterText = "the access token contains a control character";
// {"filename", "content_type", "size_bytes", "encoding", "content"} of a downloaded file.
json::Json decode_luminance_file(const std::optional<std::string>& content_disposition,
                                 const std::optional<std::string>& content_type, const std::string& body);

// The bearer token of the configured mode. In the client-credentials mode one token request
// runs at a time per connector, and a cached token is reused until 60 s before it expires.
runtime::Task<std::expected<std::string, ToolError>> fetch_luminance_token(LuminanceConnector* connector,
                                                                           LuminanceConfig config, bool force_refresh);
// Sends with a token; in the client-credentials mode a 401 gets one fresh token and one retry.
// The body of a 401 is never read.
runtime::Task<std::expected<HttpResponse, ToolError>> send_luminance_request(LuminanceConnector* connector,
                                                                             LuminanceConfig config,
                                                                             LuminanceRequest request);
// The whole tool call. The connector outlives the task.
runtime::Task<ToolResult> run_luminance_operation(LuminanceConnector* connector, std::string tool_name,
                                                  json::Json input);

}  // namespace ovra::tools::connectors::luminance
