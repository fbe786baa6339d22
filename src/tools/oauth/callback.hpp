#pragma once

// Where the browser comes back after a sign-in: the app's own scheme (for the one server that
// accepts no loopback redirect) or a one-shot listener on 127.0.0.1; the process-wide channel
// that carries scheme callbacks from the deep-link handler to the waiting sign-ins; reading a
// callback's parameters; and the small page the browser shows afterwards.

#include "common/error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/net_stream.hpp"
#include "runtime/task.hpp"
#include "shell/external_opener.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"
#include "tools/error/tool_error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::tools::oauth {

inline constexpr std::string_view kSchemeRedirectUri = "kavrin-ovra://oauth/callback";
inline const std::vector<std::uint16_t> kDefaultCallbackPorts = {9876, 9877, 9878};

// Name -> value; a name given twice keeps its last value.
using CallbackParams = std::map<std::string, std::string>;

struct CallbackOutcome {
    bool success = true;
    std::optional<std::string> detail;  // failures only
};

// True only for an http server at https://{the one host}/mcp (trailing slashes ignored).
bool needs_deep_link_redirect(const connectors::mcp::McpServerConfig& server);
// The scheme redirect for that server, else "http://127.0.0.1:{port}/callback".
std::string oauth_redirect_uri(const connectors::mcp::McpServerConfig& server, std::uint16_t port);

// --- loopback listener

struct CallbackListener {
    std::unique_ptr<runtime::NetListener> socket;
    std::uint16_t port = 0;
};

// The first of `ports` that is free. Errors: "failed to bind OAuth callback port {port}: {e}"
// for anything but a port in use, "OAuth callback ports [a, b, c] are all occupied".
Result<CallbackListener> bind_oauth_callback_listener(const std::vector<std::uint16_t>& ports = kDefaultCallbackPorts);

// One read of at most 4096 bytes, bounded by `read_timeout` (a silent connection must not hold a
// sign-in); the parameters of the request target's query. A read error or the time-out is an
// error with its text.
runtime::Task<Result<CallbackParams>> read_oauth_callback(runtime::NetStream& connection,
                                                          runtime::Duration read_timeout);

// The query of a request's first line: the target is its second field ("/" when missing); the
// query runs from the first "?" to a second one.
std::string callback_request_query(std::string_view request);
CallbackParams parse_callback_query(std::string_view query);
std::expected<std::string, AuthFailure> require_callback_state(const CallbackParams& params);

std::string render_oauth_result_page(const CallbackOutcome& outcome);
// Status 200 whatever the outcome, then the page; the sending side is shut down afterwards.
runtime::Task<Result<void>> send_oauth_result_page(runtime::NetStream& connection, std::string page);

// --- the app's scheme

// Process-wide, created on first use, room for 16 undelivered URLs.
runtime::Broadcast<std::string>::Sender& oauth_callback_channel();
// What the deep-link handler calls for every "kavrin-ovra://oauth/callback..." URL. Any thread.
void send_oauth_callback(std::string url);

struct CallbackSubscription {
    std::string expected_state;
    runtime::Broadcast<std::string>::Receiver receiver;
};
// Before the browser opens, so no callback arrives unseen. Errors: the URL parser's text,
// "OAuth authorization URL missing state".
std::expected<CallbackSubscription, AuthFailure> subscribe_oauth_callback(std::string_view authorization_url);

// --- the browser

// Shows a URL in the user's browser; the error is the system's short description.
using BrowserOpener = std::function<runtime::Task<Result<void>>(std::string url)>;
// Installed once at start-up (GIO's default handler); tests install one that follows the
// redirect with an HTTP client. Any thread.
void set_browser_opener(BrowserOpener opener);
// The desktop's default handler (the app's ExternalOpener state).
BrowserOpener browser_opener_from(std::shared_ptr<shell::ExternalOpener> opener);
// With no opener given, the installed one; none installed counts as "entity not found".
// Error: "failed to open browser: {kind}".
runtime::Task<std::expected<void, AuthFailure>> open_authorization_page(std::string url,
                                                                        BrowserOpener opener = nullptr);

}  // namespace ovra::tools::oauth
