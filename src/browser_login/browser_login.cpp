/*
 * Runs the browser sign-in and the deep links that come back from it. run_browser_login reserves a
 * fork with a blocking HTTP request and checks the returned selector and user code. It then draws
 * a random fork key and state token, stores them as the single PendingHandoff and opens the
 * account page in the system browser. When a link of the app's scheme returns,
 * browser_login_callback reads its state parameter, takes the pending hand-off only when the state
 * matches, and navigates the main web view to the hand-off URL. OAuth callbacks of the same scheme
 * skip that path and go to a sink that set_oauth_callback_sink installs.
 */
#include "browser_login/browser_login.hpp"

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/url.hpp"
#include "core/app_info.hpp"
#include "core/service_origin.hpp"
#include "core/service_urls.hpp"
#include "http/http_client.hpp"
#include "runtime/oneshot.hpp"
#include "shell/external_opener.hpp"
#include "shell/window_host.hpp"

#include <mutex>

namespace ovra::browser_login {

namespace {

constexpr std::string_view kMainWebview = "ovra-window";
constexpr std::string_view kScheme = "kavrin-ovra";
constexpr int kProtocolVersion = 3;

auto login_log() {
    return log::get("ovra_lib::browser_login");
}

// Guards g_oauth_sink, which set_oauth_callback_sink may replace from any thread while deep links
// are arriving on the main thread.
std::mutex g_oauth_mutex;
std::function<void(const std::string&)> g_oauth_sink;

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Views the 32 key bytes as chars for base64::encode without copying, so the key must outlive the
// returned view.
std::string_view key_bytes(const ForkKey& key) {
    return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

// The standard phrase of the statuses a reserve endpoint answers with; the number alone for
// the rest.
std::string status_text(long status) {
    static const std::pair<long, const char*> kPhrases[] = {
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    // Linear search of a short table: 429 gives "429 Too Many Requests", and a code not listed,
    // such as 418, gives just "418".
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status);
}

// Waits for the system opener's outcome, which arrives on the main thread.
runtime::Task<Result<void>> open_in_browser(std::shared_ptr<shell::ExternalOpener> opener, std::string url) {
    // The outcome comes back through a one-shot channel: the opener's callback sends it, and this
    // coroutine suspends on the receiver until it does.
    auto channel = runtime::OneShot<Result<void>>::channel();
    auto sender = std::make_shared<runtime::OneShot<Result<void>>::Sender>(std::move(channel.first));
    opener->open(std::move(url), [sender](Result<void> outcome) { sender->send(std::move(outcome)); });
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto recv = channel.second.recv();
    auto outcome = co_await std::move(recv);
    // An empty receive means nothing was ever sent, so the task reports that as a failure rather
    // than as success.
    if (!outcome) co_return fail("the opener gave no answer");
    co_return std::move(*outcome);
}

// The task ends once the browser has opened (or with its error), which is what a waiting
// start_browser_login needs to hear.
runtime::Task<void> run_and_log(shell::StateRegistry* states, std::shared_ptr<StartOutcome> outcome) {
    // The spawned task has no caller to return its error to, so the error is logged here; the
    // outcome sender exists only when start_browser_login is waiting for it.
    auto run = run_browser_login(states);
    auto done = co_await std::move(run);
    if (!done) login_log()->error("{}", done.error().message);
    if (outcome) outcome->send(std::move(done));
}

}  // namespace

// --- PendingHandoff -------------------------------------------------------------------------

void PendingHandoff::replace(Handoff handoff) {
    std::lock_guard lock(m_mutex);
    m_pending = std::move(handoff);
}

std::optional<Handoff> PendingHandoff::copy() const {
    std::lock_guard lock(m_mutex);
    return m_pending;
}

void PendingHandoff::discard() {
    std::lock_guard lock(m_mutex);
    m_pending.reset();
}

// Checks and removes under one lock, so two callbacks carrying the same state cannot both take the
// hand-off; a mismatch leaves it in place for the right callback.
std::pair<PendingHandoff::Match, std::optional<Handoff>> PendingHandoff::take_matching(std::string_view state) {
    std::lock_guard lock(m_mutex);
    if (!m_pending) return {Match::nothing_pending, std::nullopt};
    if (m_pending->state != state) return {Match::other_state, std::nullopt};
    // Moving out of an optional leaves it engaged with a moved-from Handoff, so the reset is what
    // actually empties the slot.
    std::optional<Handoff> taken = std::move(m_pending);
    m_pending.reset();
    return {Match::matched, std::move(taken)};
}

// --- texts and checks -----------------------------------------------------------------------

std::string_view client_id() {
    return core::kAppVersionPrefix;
}

std::string app_version_header() {
    return "x-kv-appversion: " + std::string(client_id()) + "@" + std::string(core::kVersion);
}

// Each byte outside the unreserved set is split into its high and low nibble: ':' (0x3A) becomes
// "%3A" and '/' becomes "%2F". Bytes of 0x80 and above are escaped the same way.
std::string percent_encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool valid_user_code(std::string_view code) {
    // Exactly 8 characters, each a digit or an upper-case letter other than I, L, O and U:
    // "AB12CD34" passes, while "AB12CDI4" and any lower-case letter fail.
    if (code.size() != 8) return false;
    for (char c : code) {
        bool digit = c >= '0' && c <= '9';
        bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
        if (!digit && !letter) return false;
    }
    return true;
}

bool valid_selector(std::string_view selector) {
    // Rejects empty selectors and those over 256 bytes. Each byte must be 0x21 to 0x7E, so blanks,
    // control bytes and every byte of a multibyte character fail, whether char is signed or not.
    if (selector.empty() || selector.size() > 256) return false;
    for (char c : selector)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

Result<std::string> browser_page_url(std::string_view account_text, std::string_view user_code, const ForkKey& fork_key,
                                     std::string_view state) {
    // The deep link that the page redirects to carries the state, which browser_login_callback
    // later compares with the pending hand-off.
    std::string deep_link = std::string(kScheme) + "://login?state=" + std::string(state);
    std::string key = base64::encode(key_bytes(fork_key), base64::Alphabet::standard, true);
    // The payload is joined with ':', so a ':' inside any field would shift the parts that follow
    // it. The standard-alphabet key itself never contains ':'.
    for (std::string_view field : {user_code, std::string_view(key), client_id()})
        if (field.find(':') != std::string_view::npos) return fail("sign-in payload fields must not contain ':'");
    std::string payload = "0:" + std::string(user_code) + ":" + key + ":" + std::string(client_id());
    // The product is the text after the client id's first '-'. With no '-', find returns npos,
    // npos + 1 wraps to 0, and the whole id is used.
    std::string_view product = client_id().substr(client_id().find('-') + 1);
    // The payload goes in the fragment, which browsers do not send to the server in the HTTP
    // request.
    return std::string(account_text) + "/desktop/login?app=" + std::string(product) +
           "&pv=" + std::to_string(kProtocolVersion) + "&redirectUrl=" + percent_encode_component(deep_link) +
           "#payload=" + percent_encode_component(payload);
}

std::string handoff_url(std::string_view service_text, const Handoff& handoff) {
    // Unlike the page URL, the key here is URL-safe base64 without padding, percent-encoded as
    // well; 32 bytes give 43 characters.
    std::string key = base64::encode(key_bytes(handoff.fork_key), base64::Alphabet::url_safe, false);
    return std::string(service_text) + "/login#selector=" + percent_encode_component(handoff.selector) +
           "&sk=" + percent_encode_component(key) + "&pv=" + std::to_string(kProtocolVersion) +
           "&p=1&returnUrl=" + percent_encode_component("/");
}

// --- the reserve request --------------------------------------------------------------------

Result<ReserveReply> reserve_with_curl(const std::string& url, const std::vector<std::string>& headers) {
    http::Request request;
    request.url = url;
    // Each header line is split at its first ':' and the blanks after it are dropped, so
    // "x-kv-appversion: a@b" becomes name "x-kv-appversion" and value "a@b". A line with no ':' is
    // skipped, and "name:" gives an empty value.
    for (const auto& line : headers) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    // The answer is a small JSON object.
    request.policy.body_cap = 1024 * 1024;
    // Past the command's own wait, so a slow answer still reaches the sign-in; a server that
    // never answers does not hold a blocking-pool thread for good.
    request.policy.timeout = std::chrono::seconds(60);
    // Only a build that names a certificate overrides the CA file; an empty text keeps the
    // client's default.
    std::string certificate = core::test_origin_certificate();
    if (!certificate.empty()) request.policy.ca_file = certificate;
    auto sent = http::send_blocking(std::move(request));
    if (!sent) return fail(sent.error().text);
    // Every status is returned as it came; deciding what counts as success is left to
    // run_browser_login.
    return ReserveReply{sent->status, std::move(sent->body)};
}

// --- the sign-in ----------------------------------------------------------------------------

void discard_pending_handoff(shell::StateRegistry& states) {
    // Does nothing when no PendingHandoff is registered.
    if (auto pending = states.try_get<PendingHandoff>()) pending->discard();
}

void spawn_browser_login(shell::StateRegistry& states, std::shared_ptr<StartOutcome> outcome) {
    // Discarding first means that a callback from an earlier attempt can no longer match while the
    // new task is still reserving.
    discard_pending_handoff(states);
    runtime::spawn(run_and_log(&states, std::move(outcome)));
}

runtime::Task<Result<void>> run_browser_login(shell::StateRegistry* states) {
    // 1. The account service.
    auto account = core::account_url();
    if (!account) co_return std::unexpected(std::move(account.error()));
    std::string account_text = without_trailing_slashes(*account);
    std::string service_text = without_trailing_slashes(std::string(core::ovra_url()));

    // 2. Reserve a fork.
    auto services = states->try_get<BrowserLoginServices>();
    if (!services || !services->reserve) co_return fail("reserve request failed: no HTTP client");
    auto reserve = [services, url = service_text + "/api/auth/v4/sessions/forks"] {
        return services->reserve(url, {app_version_header()});
    };
    // The reserve call blocks, so it runs on the blocking pool while this coroutine stays
    // suspended.
    auto blocking = runtime::run_blocking(std::move(reserve));
    auto reply = co_await std::move(blocking);
    if (!reply) co_return fail("reserve request failed: " + reply.error().message);
    // Only 2xx passes; a 503, for example, fails as "reserve rejected (503 Service Unavailable): "
    // followed by the body.
    if (reply->status < 200 || reply->status > 299)
        co_return fail("reserve rejected (" + status_text(reply->status) + "): " + reply->body);
    auto parsed = json::parse_strict(reply->body);
    if (!parsed) co_return fail("could not parse reserve response: " + parsed.error().message);
    // Both fields must be JSON strings; a missing key or a number gives this error before get is
    // ever called on a wrong type.
    if (!parsed->is_object() || !(*parsed)["Selector"].is_string() || !(*parsed)["UserCode"].is_string())
        co_return fail("could not parse reserve response: expected Selector and UserCode texts");
    std::string selector = (*parsed)["Selector"].get<std::string>();
    std::string user_code = (*parsed)["UserCode"].get<std::string>();

    // 3-4.
    if (!valid_user_code(user_code)) co_return fail("reserve returned an invalid user code");
    if (!valid_selector(selector)) co_return fail("reserve returned an invalid selector");

    // 5-8.
    Handoff handoff;
    handoff.selector = selector;
    // Each attempt gets a fresh 32-byte fork key and a 16-byte state. The state encodes to 22
    // URL-safe characters, which need no percent-encoding in the deep link.
    random::fill(handoff.fork_key.data(), handoff.fork_key.size());
    unsigned char state_bytes[16];
    random::fill(state_bytes, sizeof state_bytes);
    handoff.state = base64::encode(std::string_view(reinterpret_cast<const char*>(state_bytes), sizeof state_bytes),
                                   base64::Alphabet::url_safe, false);
    auto page = browser_page_url(account_text, user_code, handoff.fork_key, handoff.state);
    if (!page) co_return std::unexpected(std::move(page.error()));

    // 9.
    auto pending = states->try_get<PendingHandoff>();
    if (!pending) co_return fail("pending handoff lock poisoned");
    // Stored before the browser opens, so that a quick callback or a redeem finds it; replacing
    // drops any older hand-off.
    pending->replace(std::move(handoff));

    // 10-11. The hand-off stays pending when the browser does not open: "I've signed in" can
    // still use it.
    auto opener = states->try_get<shell::ExternalOpener>();
    if (!opener) co_return fail("failed to open browser: no system opener");
    auto open = open_in_browser(opener, std::move(*page));
    auto opened = co_await std::move(open);
    if (!opened) co_return fail("failed to open browser: " + opened.error().message);
    login_log()->info("browser opened; waiting for the callback");
    co_return Result<void>{};
}

Result<void> hand_off_to_web_app(shell::StateRegistry& states, const Handoff& handoff) {
    std::string target = handoff_url(without_trailing_slashes(std::string(core::ovra_url())), handoff);
    auto windows = states.try_get<shell::WindowHost>();
    if (!windows || !windows->has_webview(kMainWebview)) return fail("main webview is not available");
    // The target is parsed before navigation, so a malformed service base fails with its own text
    // instead of being passed to the web view.
    if (auto parsed = url::Url::parse(target); !parsed) return fail("invalid handoff URL: " + parsed.error().message);
    if (auto navigated = windows->navigate(kMainWebview, target); !navigated)
        return fail("failed to hand off to the web app: " + navigated.error().message);
    login_log()->info("handed the fork to the web app");
    return {};
}

// --- deep links -----------------------------------------------------------------------------

void set_oauth_callback_sink(std::function<void(const std::string& url)> sink) {
    std::lock_guard lock(g_oauth_mutex);
    g_oauth_sink = std::move(sink);
}

void browser_login_callback(shell::StateRegistry& states, const std::vector<std::string>& urls) {
    std::vector<url::Url> parsed;
    for (const auto& text : urls) {
        auto one = url::Url::parse(text);
        if (!one) return;  // one text that is no URL: the whole event is ignored
        parsed.push_back(std::move(*one));
    }
    for (const auto& link : parsed) {
        if (link.scheme() != kScheme) continue;
        // OAuth callbacks are recognised by host "oauth" and path "/callback" and never touch
        // PendingHandoff.
        if (link.host() == "oauth" && link.path() == "/callback") {
            std::function<void(const std::string&)> sink;
            {
                std::lock_guard lock(g_oauth_mutex);
                // The sink is copied under the lock and called after the lock is released, so a
                // sink that calls set_oauth_callback_sink does not deadlock.
                sink = g_oauth_sink;
            }
            if (sink)
                sink(link.to_string());
            else
                login_log()->info("an OAuth callback arrived, but no sign-in is waiting for one");
            continue;
        }
        std::optional<std::string> state;
        // Only the first "state" pair counts: for "?state=a&state=b" the lookup uses "a".
        if (link.query())
            for (auto& [key, value] : url::form_pairs(*link.query()))
                if (key == "state") {
                    state = std::move(value);
                    break;
                }
        if (!state) {
            login_log()->warn("callback carried no state");
            continue;
        }
        std::optional<Handoff> taken;
        if (auto pending = states.try_get<PendingHandoff>()) {
            // No registered PendingHandoff, nothing pending, or another state all leave taken
            // empty; only other_state also gets its own warning before the shared one.
            auto [match, handoff] = pending->take_matching(*state);
            if (match == PendingHandoff::Match::other_state)
                login_log()->warn("ignoring callback with an unrecognised state");
            taken = std::move(handoff);
        }
        if (!taken) {
            login_log()->warn("callback did not match a sign-in in progress");
            continue;
        }
        // The hand-off has already been taken by this point, so a repeated callback with the same
        // state no longer matches, even when navigation fails.
        if (auto handed = hand_off_to_web_app(states, *taken); !handed)
            login_log()->error("{}", handed.error().message);
    }
}

}  // namespace ovra::browser_login
