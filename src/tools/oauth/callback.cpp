#include "tools/oauth/callback.hpp"

#include "common/url.hpp"
#include "runtime/oneshot.hpp"

#include <cstring>
#include <mutex>

namespace ovra::tools::oauth {

namespace {

// The MCP endpoint host of the one featured server that only accepts the app's scheme as a
// redirect.
constexpr std::string_view kDeepLinkHost = "mcp.slack.com";
// This is the size of the one buffer read_oauth_callback fills; bytes of a request past this limit
// are never read, so a longer query is cut off.
constexpr std::size_t kCallbackReadLimit = 4096;

// The search resumes just past the inserted text, so a replacement is never rescanned: replacing
// "&" with "&amp;" in "a&b" gives "a&amp;b" and stops instead of looping on the new "&".
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// "&" is escaped first, because escaping it later would turn the "&" of "&lt;" into "&amp;lt;".
// For example, "<a & b>" becomes "&lt;a &amp; b&gt;".
std::string escape_html(std::string_view text) {
    std::string out(text);
    replace_all(out, "&", "&amp;");
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
    replace_all(out, "\"", "&quot;");
    return out;
}

// This page has {{NAME}} placeholders that render_oauth_result_page fills one after another with
// replace_all.
constexpr std::string_view kPageTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{PAGE_TITLE}}</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         font-family: -apple-system, "Segoe UI", Cantarell, Roboto, sans-serif;
         background: linear-gradient(135deg, #f5f1ff 0%, #ffffff 45%, #fff8ee 100%); }
  .card { background: #ffffff; border: 1px solid #ececec; border-radius: 20px; padding: 48px 40px 40px;
          max-width: 400px; text-align: center; }
  .logo svg { width: 64px; height: auto; }
  .status { width: 48px; height: 48px; border-radius: 50%; margin: 24px auto 16px; display: flex;
            align-items: center; justify-content: center; }
  .status svg { width: 24px; height: 24px; }
  .status.success { background: #ecfdf3; color: #16a34a; }
  .status.error { background: #fef2f2; color: #dc2626; }
  h1 { font-size: 22px; font-weight: 600; margin: 0 0 8px; }
  .message { font-size: 15px; color: #555; margin: 0; }
  .detail { font-size: 13px; color: #888; word-break: break-word; overflow-wrap: anywhere; margin: 12px 0 0; }
  .hint { font-size: 13px; color: #999; margin: 24px 0 0; padding-top: 16px; border-top: 1px solid #f0f0f0; }
</style>
</head>
<body>
<div class="card">
{{LOGO}}
<div class="status {{STATUS}}">{{ICON}}</div>
<h1>{{HEADING}}</h1>
<p class="message">{{MESSAGE}}</p>
{{DETAIL}}
<p class="hint">You can close this tab and return to Ovra.</p>
</div>
</body>
</html>
)";

constexpr std::string_view kLogo =
    R"(<div class="logo"><svg viewBox="0 0 64 64" xmlns="http://www.w3.org/2000/svg" aria-hidden="true">)"
    R"(<rect width="64" height="64" rx="16" fill="#6d4aff"/>)"
    R"(<circle cx="32" cy="32" r="14" fill="none" stroke="#ffffff" stroke-width="6"/></svg></div>)";

// Wraps one SVG path in the status icon markup; the path is inserted unescaped, so only the fixed
// strings from render_oauth_result_page are passed in.
std::string icon(std::string_view path) {
    return R"(<svg viewBox="0 0 24 24" xmlns="http://www.w3.org/2000/svg" fill="none" stroke="currentColor" )"
           R"(stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d=")" +
           std::string(path) + R"("/></svg>)";
}

// Guards g_opener, which set_browser_opener writes and open_authorization_page copies, possibly
// from different threads.
std::mutex g_opener_mutex;
BrowserOpener g_opener;

// Turns the callback-style ExternalOpener into a task: the result the opener reports is sent
// through a one-shot channel and awaited here.
runtime::Task<Result<void>> open_through(std::shared_ptr<shell::ExternalOpener> opener, std::string url) {
    auto [sender, receiver] = runtime::OneShot<Result<void>>::channel();
    // The sender is held by a shared_ptr so the completion callback captures a copyable pointer,
    // and every copy of it still sends through the same sender.
    auto shared = std::make_shared<runtime::OneShot<Result<void>>::Sender>(std::move(sender));
    opener->open(std::move(url), [shared](Result<void> outcome) { shared->send(std::move(outcome)); });
    auto receiving = receiver.recv();
    auto outcome = co_await std::move(receiving);
    // A receive that yields no value, instead of the opener's own result, is reported as the
    // generic "other error".
    if (!outcome) co_return fail("other error");
    co_return std::move(*outcome);
}

}  // namespace

bool needs_deep_link_redirect(const connectors::mcp::McpServerConfig& server) {
    const auto* http = std::get_if<connectors::mcp::HttpTransport>(&server.transport);
    if (!http) return false;
    auto parsed = url::Url::parse(http->url);
    // Anything except https on exactly kDeepLinkHost is rejected, for example http on that host or
    // any other host name.
    if (!parsed || parsed->scheme() != "https" || parsed->host() != kDeepLinkHost) return false;
    // Trailing slashes are stripped, so "/mcp", "/mcp/" and "/mcp//" all match while "/mcp/v2"
    // does not.
    std::string path = parsed->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path == "/mcp";
}

std::string oauth_redirect_uri(const connectors::mcp::McpServerConfig& server, std::uint16_t port) {
    // The scheme URI carries no port, so `port` is ignored for that server.
    if (needs_deep_link_redirect(server)) return std::string(kSchemeRedirectUri);
    return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

// --- loopback

Result<CallbackListener> bind_oauth_callback_listener(const std::vector<std::uint16_t>& ports) {
    // Ports are tried in the given order; only "address in use" moves on to the next one, and any
    // other bind error ends the search at once.
    for (std::uint16_t port : ports) {
        auto bound = runtime::NetListener::bind("127.0.0.1", port);
        if (bound) {
            CallbackListener listener;
            // The port is read back from the bound socket instead of being taken from the loop
            // variable.
            listener.port = (*bound)->port();
            listener.socket = std::move(*bound);
            return listener;
        }
        if (bound.error().address_in_use) continue;
        return fail("failed to bind OAuth callback port " + std::to_string(port) + ": " + bound.error().message);
    }
    // Reached when every port was in use or when `ports` is empty; an empty list gives "OAuth
    // callback ports [] are all occupied".
    std::string list;
    for (std::uint16_t port : ports) list += (list.empty() ? "" : ", ") + std::to_string(port);
    return fail("OAuth callback ports [" + list + "] are all occupied");
}

std::string callback_request_query(std::string_view request) {
    std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    std::string_view target = "/";
    std::size_t field = 0;
    std::size_t at = 0;
    // Splits the first line on runs of spaces and tabs; for "GET /callback?code=a&state=b
    // HTTP/1.1" the second field is "/callback?code=a&state=b".
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        std::size_t end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = line.size();
        if (++field == 2) {
            target = line.substr(at, end - at);
            break;
        }
        at = end;
    }
    auto question = target.find('?');
    // A target without "?" yields an empty query and therefore no parameters; this includes the
    // "/" default used for a line with fewer than two fields.
    if (question == std::string_view::npos) return {};
    std::string_view rest = target.substr(question + 1);
    // Text after a second "?" is dropped: "/cb?x=1?y=2" gives "x=1".
    return std::string(rest.substr(0, rest.find('?')));
}

CallbackParams parse_callback_query(std::string_view query) {
    CallbackParams params;
    for (auto& [name, value] : url::form_pairs(query)) params[std::move(name)] = std::move(value);
    return params;
}

// Only checks that a state is present; an empty value passes, and comparing it with the expected
// state is left to the caller.
std::expected<std::string, AuthFailure> require_callback_state(const CallbackParams& params) {
    auto it = params.find("state");
    if (it == params.end()) return std::unexpected(AuthFailure::failed("OAuth callback missing state"));
    return it->second;
}

runtime::Task<Result<CallbackParams>> read_oauth_callback(runtime::NetStream& connection,
                                                          runtime::Duration read_timeout) {
    // A single read_some is made: if the first line arrives only in a later read, it is never seen
    // and the query parses as empty.
    std::string buffer(kCallbackReadLimit, '\0');
    auto reading = connection.read_some(std::span<char>(buffer.data(), buffer.size()));
    auto bounded = runtime::with_timeout(read_timeout, std::move(reading));
    auto read = co_await std::move(bounded);
    // The outer expected fails on the time-out, the inner one on a read error from the stream.
    if (!read) co_return fail("timed out reading the OAuth callback request");
    if (!*read) co_return std::unexpected(std::move(read->error()));
    // Trims the buffer to the bytes actually read; a zero-byte read leaves it empty and yields no
    // parameters.
    buffer.resize(**read);
    // Bytes that are not UTF-8 only matter inside values, where percent-decoding already replaces
    // invalid sequences.
    co_return parse_callback_query(callback_request_query(buffer));
}

std::string render_oauth_result_page(const CallbackOutcome& outcome) {
    std::string page(kPageTemplate);
    replace_all(page, "{{PAGE_TITLE}}",
                outcome.success ? "Connected \u2014 Ovra" : "Authentication failed \u2014 Ovra");
    replace_all(page, "{{LOGO}}", kLogo);
    replace_all(page, "{{STATUS}}", outcome.success ? "success" : "error");
    replace_all(page, "{{ICON}}", icon(outcome.success ? "M20 6 9 17l-5-5" : "M18 6 6 18M6 6l12 12"));
    replace_all(page, "{{HEADING}}", outcome.success ? "You're all set" : "Something went wrong");
    replace_all(page, "{{MESSAGE}}",
                outcome.success ? "Authentication was successful." : "We couldn't complete the sign-in.");
    // A detail is shown only on failure and only when non-empty; it is the one value HTML-escaped,
    // since it comes from the callback's error_description.
    std::string detail;
    if (!outcome.success && outcome.detail && !outcome.detail->empty())
        detail = "<p class=\"detail\">" + escape_html(*outcome.detail) + "</p>";
    // DETAIL is replaced last, so placeholder text inside a detail stays literal instead of being
    // filled.
    replace_all(page, "{{DETAIL}}", detail);
    return page;
}

runtime::Task<Result<void>> send_oauth_result_page(runtime::NetStream& connection, std::string page) {
    // Content-Length counts the bytes of the page string, which matches the UTF-8 body the header
    // declares.
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nConnection: close\r\n\r\n" + page;
    auto writing = connection.write_all(std::move(response));
    auto written = co_await std::move(writing);
    // The send side is shut down even when the write failed, and the write's own result is
    // returned.
    connection.shutdown_send();
    co_return written;
}

// --- scheme

runtime::Broadcast<std::string>::Sender& oauth_callback_channel() {
    // Lives until exit: receivers of running sign-ins hold its state, and the sender must never
    // drop, or every waiting sign-in would read the channel as closed.
    static auto* channel = new runtime::Broadcast<std::string>::Sender(runtime::Broadcast<std::string>::channel(16));
    return *channel;
}

// wait_on_scheme discards any URL whose state differs from its subscription's, so unrelated
// callbacks on this channel are harmless.
void send_oauth_callback(std::string url) {
    oauth_callback_channel().send(std::move(url));
}

std::expected<CallbackSubscription, AuthFailure> subscribe_oauth_callback(std::string_view authorization_url) {
    auto parsed = url::Url::parse(authorization_url);
    if (!parsed) return std::unexpected(AuthFailure::failed(parsed.error().message));
    // The first "state" pair in the authorization URL's query wins; any later duplicate is
    // ignored.
    std::optional<std::string> state;
    if (parsed->query())
        for (auto& [name, value] : url::form_pairs(*parsed->query()))
            if (name == "state") {
                state = std::move(value);
                break;
            }
    // An empty state is rejected too, because the scheme route matches callbacks to sign-ins only
    // by this value.
    if (!state || state->empty()) return std::unexpected(AuthFailure::failed("OAuth authorization URL missing state"));
    return CallbackSubscription{std::move(*state), oauth_callback_channel().subscribe()};
}

// --- browser

BrowserOpener browser_opener_from(std::shared_ptr<shell::ExternalOpener> opener) {
    // The lambda holds the shared_ptr, so the ExternalOpener stays alive as long as any copy of
    // the returned opener exists.
    return [opener](std::string url) { return open_through(opener, std::move(url)); };
}

void set_browser_opener(BrowserOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

runtime::Task<std::expected<void, AuthFailure>> open_authorization_page(std::string url, BrowserOpener opener) {
    // The installed opener is copied under the lock and called outside it. The mutex is therefore
    // never held across the co_await, and a later set_browser_opener does not affect this call.
    if (!opener) {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    if (!opener) co_return std::unexpected(AuthFailure::failed("failed to open browser: entity not found"));
    auto opening = opener(std::move(url));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(AuthFailure::failed("failed to open browser: " + opened.error().message));
    co_return std::expected<void, AuthFailure>{};
}

}  // namespace ovra::tools::oauth
