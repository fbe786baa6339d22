// Browser sign-in of OAuth-protected MCP servers against real peers: a fixture on the SDK's auth
// router and the SDK's own example server. The "browser" follows the authorization redirect with
// an HTTP client, as a user's browser would, and brings back the page the app shows it.

#include "tools/oauth/oauth_flow.hpp"
#include "browser_login/browser_login.hpp"
#include "common/random.hpp"
#include "common/url.hpp"
#include "core/paths.hpp"
#include "shell/state_registry.hpp"
#include "support/mcp_peers.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_dir.hpp"
#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "tools/keychain/keychain_secret_store.hpp"
#include "tools/oauth/oauth_http.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace ovra::tools::oauth {
namespace {

using namespace std::chrono_literals;
using connectors::mcp::BoundSecretStore;
using connectors::mcp::McpOAuthCredentials;
using connectors::mcp::McpOAuthCredentialStore;
using connectors::mcp::McpServerConfig;
using connectors::mcp::McpTokenResponse;
using connectors::mcp::OAuthAuth;
using connectors::mcp::client::McpConnector;
using connectors::mcp::client::McpConnectorOptions;
using runtime::block_on;

// An in-memory SecretStore for the tests: a map from key to secret behind one mutex. The async
// methods finish at once, and `item` lets a test read an entry directly. The tests check the entry
// "mcp-signin" to see whether a sign-in left a record behind.
class MemorySecrets : public keychain::SecretStore {
public:
    // Storing under an existing key replaces the old value, so a later save of the credential
    // record overwrites the whole earlier one.
    runtime::Task<Result<void>> store(std::string key, std::string secret) override {
        std::lock_guard lock(mutex);
        items[key] = secret;
        co_return Result<void>{};
    }
    // A key that is not there is a success holding an empty optional, not an error. The credential
    // store therefore reads it as "no record" rather than as a failed load.
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override {
        std::lock_guard lock(mutex);
        auto it = items.find(key);
        if (it == items.end()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(it->second);
    }
    // Erasing a key that is not there does nothing and still succeeds, so dropping a record twice
    // is harmless.
    runtime::Task<Result<void>> remove(std::string key) override {
        std::lock_guard lock(mutex);
        items.erase(key);
        co_return Result<void>{};
    }
    // A synchronous read for assertions. It needs no block_on and returns a copy taken under the
    // lock, so later writes do not change a value a test already holds.
    std::optional<std::string> item(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = items.find(key);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    // Every access to `items` takes this lock, including the test body's `item` calls and the
    // store's coroutine methods.
    std::mutex mutex;
    std::map<std::string, std::string> items;
};

// What the test's browser does with the authorization page.
enum class Behaviour {
    Follow,         // follow the redirect to the app, as a user who says yes
    Ignore,         // nobody comes back
    TamperState,    // come back with another state
    // In `follow`, SchemeLaunch calls launch_with twice: first with the state swapped for a
    // foreign one, then with the genuine URL. The waiting sign-in must skip the first and finish
    // on the second.
    SchemeLaunch,   // the redirect launches the app by its scheme: another sign-in's URL first
    SchemeForeign,  // only another sign-in's URL launches the app
};

// State shared by the test and the detached `follow` coroutine. `open_in` appends to `opened`, and
// `follow` sets `pages` or `failure`. Each write happens under `mutex` and is followed by
// `changed.notify_all`, so `wait_for_page` wakes as soon as either arrives.
struct Browser {
    Behaviour behaviour = Behaviour::Follow;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> opened;
    std::vector<std::string> pages;  // what the app showed after the redirect
    std::optional<std::string> failure;

    // Waits at most ten seconds. A recorded failure takes precedence over any page and comes back
    // as a readable text. If nothing arrives in time the result is empty, so a caller's `find`
    // yields npos and its EXPECT_NE fails instead of blocking.
    std::string wait_for_page() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return !pages.empty() || failure; });
        if (failure) return "browser failure: " + *failure;
        return pages.empty() ? std::string() : pages.back();
    }
    // Returns the most recent authorization URL, or an empty string when the flow failed before
    // handing anything to the browser. Tests compare it with "" to show that no page was opened.
    std::string opened_url() {
        std::lock_guard lock(mutex);
        return opened.empty() ? std::string() : opened.back();
    }
};

// Gives the value of the first query pair named `name`. It returns an empty string when the URL
// does not parse, has no query, or lacks the name, so absence and an empty value look the same.
// For example, "cb?code=c&state=xyz" with "state" gives "xyz".
std::string query_value(const std::string& url, const std::string& name) {
    auto parsed = url::Url::parse(url);
    if (!parsed || !parsed->query()) return {};
    for (auto& [key, value] : url::form_pairs(*parsed->query()))
        if (key == name) return value;
    return {};
}

// A purely textual substitution on the first "state=<from>". The `+ 6` skips the six characters of
// "state=". For example, with_state("cb?code=c&state=abc", "abc", "forged") gives
// "cb?code=c&state=forged". If the text is not found, the URL is returned unchanged.
std::string with_state(std::string url, const std::string& from, const std::string& to) {
    auto at = url.find("state=" + from);
    if (at != std::string::npos) url.replace(at + 6, from.size(), to);
    return url;
}

// A second launch of the app carrying a URL of its scheme, through the deep-link handler.
void launch_with(const std::string& url) {
    // Each launch gets its own fresh StateRegistry, as a new process would. SetUp points
    // browser_login's OAuth callback sink at send_oauth_callback, which is how this URL is meant
    // to reach the sign-in waiting in the first launch.
    shell::StateRegistry states;
    browser_login::browser_login_callback(states, {url});
}

// Plays the user's browser after the redirect. It fetches the authorization URL, reads the
// Location header that carries the app's redirect_uri with code and state, and either delivers it
// or alters it first, depending on `behaviour`. The outcome lands in `pages` or `failure`.
runtime::Task<void> follow(std::shared_ptr<Browser> browser, std::string url) {
    OAuthHttpRequest request;
    request.url = url;
    // Not following redirects keeps the Location visible. Otherwise the HTTP client would reach
    // the callback itself before TamperState or the scheme behaviours could act, and a scheme
    // redirect_uri cannot be fetched over HTTP at all.
    request.follow_redirects = false;
    auto asking = send_oauth_http({}, std::move(request));
    auto answer = co_await std::move(asking);
    auto location = answer ? answer->header("location") : std::nullopt;
    if (!location) {
        std::lock_guard lock(browser->mutex);
        // Without a Location the failure records either the HTTP status and body or the transport
        // error. Waiters are notified so wait_for_page returns this text at once instead of timing
        // out.
        browser->failure =
            answer ? "no redirect, HTTP " + std::to_string(answer->status) + ": " + answer->body : answer.error();
        browser->changed.notify_all();
        co_return;
    }
    std::string back = *location;
    std::string state = query_value(back, "state");
    // The scheme behaviours send no HTTP request; they only hand URLs to launch_with. No page is
    // recorded for them, so the scheme test judges the outcome by the sign-in result alone.
    if (browser->behaviour == Behaviour::SchemeLaunch || browser->behaviour == Behaviour::SchemeForeign) {
        launch_with(with_state(back, state, "someone-elses-state"));
        if (browser->behaviour == Behaviour::SchemeLaunch) launch_with(back);
        co_return;
    }
    // The forged state goes to the loopback listener, which still answers with a page. The failure
    // table therefore expects "You're all set" in the browser while the sign-in itself fails.
    if (browser->behaviour == Behaviour::TamperState) back = with_state(back, state, "forged");
    OAuthHttpRequest callback;
    callback.url = back;
    // This request reaches the app's own callback listener. Its reply body is the page the app
    // showed.
    auto returning = send_oauth_http({}, std::move(callback));
    auto page = co_await std::move(returning);
    std::lock_guard lock(browser->mutex);
    if (page)
        browser->pages.push_back(page->body);
    else
        browser->failure = page.error();
    browser->changed.notify_all();
}

// The BrowserOpener handed to the flow. It records the URL under the lock before returning, so
// opened_url sees it even when Ignore spawns nothing, and the flow then waits for a callback that
// never comes until options.wait runs out.
runtime::Task<Result<void>> open_in(std::shared_ptr<Browser> browser, std::string url) {
    {
        std::lock_guard lock(browser->mutex);
        browser->opened.push_back(url);
    }
    // A browser returns at once; the user comes back later.
    if (browser->behaviour != Behaviour::Ignore) runtime::spawn(follow(browser, url));
    co_return Result<void>{};
}

// The lambda holds the shared_ptr, so a `follow` still running keeps its Browser alive even after
// a test replaces `browser`. Replacing the browser also means building a new opener, as the
// failure table does for each case.
BrowserOpener opener_for(std::shared_ptr<Browser> browser) {
    return [browser](std::string url) { return open_in(browser, std::move(url)); };
}

// Builds an HTTP server config with id "signin". The default OAuthAuth carries no client id and no
// scopes, so a sign-in registers a client dynamically and asks for the scopes the server
// advertises; the first test checks for "mcp:tools".
McpServerConfig oauth_server(std::string url, OAuthAuth auth = {}) {
    return {"signin", "Sign-in server", std::nullopt,
            connectors::mcp::HttpTransport{std::move(url), std::move(auth), {}}};
}

// Starts the fixture script from the peers directory. Flags such as --no-registration,
// --expires-in=30 or --iss=... switch its behaviour for the whole life of that peer.
test::HttpPeer fixture(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {test::peers_dir() + "/oauth_server.mjs"};
    args.insert(args.end(), flags.begin(), flags.end());
    return test::HttpPeer(std::move(args));
}

// Turns the fixture hostile while it runs (see tests/peers/oauth_server.mjs).
void script(const test::HttpPeer& peer, const json::Json& plan) {
    // POSTs a JSON plan to the fixture's /test/script endpoint. ASSERT_TRUE in a void helper only
    // leaves the helper, so the calling test goes on. An empty object is sent before a sign-in
    // that must succeed normally after earlier redirect plans.
    OAuthHttpRequest request;
    request.method = "POST";
    request.url = peer.url("/test/script");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = plan.dump();
    auto sent = block_on(send_oauth_http({}, std::move(request)));
    ASSERT_TRUE(sent && sent->status == 200);
}

// How many requests the fixture received at `path`.
int requests_at(const test::HttpPeer& peer, const std::string& path) {
    // Reads the fixture's per-path request counts. The result is -1 when the request itself fails,
    // and 0 when the body is not a JSON object or has no entry for `path`. Parsing with exceptions
    // off turns bad JSON into a value that is_object rejects.
    OAuthHttpRequest request;
    request.url = peer.url("/test/requests");
    auto sent = block_on(send_oauth_http({}, std::move(request)));
    if (!sent) return -1;
    auto counts = json::Json::parse(sent->body, nullptr, false);
    return counts.is_object() && counts.contains(path) ? counts[path].get<int>() : 0;
}

// A party that must never hear from the app except where a test says so: it speaks for itself
// as an authorization server and hands out a token to whoever asks.
std::unique_ptr<test::ScriptedHttpServer> other_party() {
    auto other = std::make_unique<test::ScriptedHttpServer>();
    std::string origin = other->origin();
    other->set_script([origin](const test::ScriptedRequest& r) {
        if (r.path() == "/.well-known/oauth-authorization-server")
            return test::ScriptedReply::json(200, json::Json{{"issuer", origin + "/"},
                                                             {"authorization_endpoint", origin + "/authorize"},
                                                             {"token_endpoint", origin + "/token"},
                                                             {"registration_endpoint", origin + "/register"}}
                                                      .dump());
        // The catch-all also answers /token and /register, so only the recorded requests can show
        // whether the app sent anything here.
        return test::ScriptedReply::json(200, R"({"access_token":"foreign","token_type":"bearer","client_id":"x"})");
    });
    return other;
}

class OAuthFlowTest : public ::testing::Test {
protected:
    // Each test gets a fresh app-directory root, a fresh MemorySecrets and a fresh Browser, so no
    // record or page carries over between tests.
    void SetUp() override {
        dir = test::fresh_test_dir("ovra-oauth-flow");
        core::testing::set_app_dirs_root(dir);
        secrets = std::make_shared<MemorySecrets>();
        browser = std::make_shared<Browser>();
        // Port 0 lets the OS pick a free callback port, so runs do not collide. The redirect_uri
        // then carries that chosen port, which is why the first test checks only its prefix.
        options.ports = {0};
        // `wait` bounds how long a sign-in waits for the callback before it reports cancelled.
        // Tests shorten it where nobody comes back.
        options.wait = 20s;
        options.read_timeout = 5s;
        options.opener = opener_for(browser);
        // Routes deep-link callbacks from launch_with into send_oauth_callback. TearDown resets
        // the sink to null so it does not outlive the fixture.
        browser_login::set_oauth_callback_sink([](const std::string& url) { send_oauth_callback(url); });
    }
    void TearDown() override {
        browser_login::set_oauth_callback_sink(nullptr);
        std::filesystem::remove_all(dir);
    }

    // Runs run_oauth_flow directly, without a connector, using the server's URL, scopes and client
    // id. The std::get calls throw if the config is not HTTP with OAuthAuth; oauth_server always
    // builds that shape.
    std::expected<void, AuthFailure> sign_in(const McpServerConfig& server,
                                             std::shared_ptr<keychain::SecretStore> store) {
        const auto& http = std::get<connectors::mcp::HttpTransport>(server.transport);
        const auto& auth = std::get<OAuthAuth>(http.auth);
        auto bound = BoundSecretStore::create(std::move(store), server);
        return block_on(run_oauth_flow(bound, server, http.url, auth.scopes, auth.client_id, options));
    }
    // This overload writes to the fixture's store. The two-argument form lets a test sign in
    // against a throwaway store and leave the fixture's record alone.
    std::expected<void, AuthFailure> sign_in(const McpServerConfig& server) { return sign_in(server, secrets); }

    // EXPECT rather than ASSERT: a missing record is reported and the caller gets an empty record,
    // whose later checks then fail visibly. The condition covers both a failed load and a load
    // that found nothing.
    McpOAuthCredentials record(std::shared_ptr<keychain::SecretStore> store, const McpServerConfig& server) {
        auto loaded = block_on(McpOAuthCredentialStore(BoundSecretStore::create(store, server)).load());
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : McpOAuthCredentials{};
    }

    // Copies the current `options` at the moment of the call, so a connector keeps the opener,
    // ports and waits that were set when it was built.
    McpConnectorOptions connector_options() {
        McpConnectorOptions out;
        out.oauth = options;
        return out;
    }

    // A session start of a new connector over what is stored, as after a restart.
    void start_session(const McpServerConfig& server) {
        // A new connector on each call means nothing is cached in memory, so any refresh must
        // start from the stored record. The ASSERT inside returns only from this helper, which is
        // why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        auto connector = block_on(McpConnector::build(server, secrets, "acct", connector_options()));
        auto opened = block_on(connector->open());
        ASSERT_TRUE(opened) << write_tool_error(opened.error());
        block_on(connector->close());
    }

    std::filesystem::path dir;
    std::shared_ptr<MemorySecrets> secrets;
    std::shared_ptr<Browser> browser;
    OAuthFlowOptions options;
};

// Uses the system keychain through a random account name so concurrent runs do not share items.
// The record is cleared at the end so nothing is left in the keychain.
TEST_F(OAuthFlowTest, SignInStoresTheRecordInTheKeyringAndTheNextSessionUsesIt) {
    auto peer = fixture();
    pending_deletes::record_config_dir(dir / "config");
    std::string account = "oauth-" + random::hex_token(6);
    auto keyring = keychain::KeychainSecretStore::create(account);
    auto server = oauth_server(peer.url());

    auto connector = block_on(McpConnector::build(server, keyring, account, connector_options()));
    EXPECT_EQ(connector->status(), "Not connected");
    // The first argument carries an optional client secret (see the configured-client test). The
    // second, false, allows an interactive sign-in; true is the warm-up that never opens a
    // browser.
    auto connected = block_on(connector->connect(std::nullopt, false));
    ASSERT_TRUE(connected) << write_auth_failure(connected.error());
    EXPECT_TRUE(*connected);
    EXPECT_EQ(connector->status(), std::nullopt);
    EXPECT_NE(browser->wait_for_page().find("You're all set"), std::string::npos);

    // The sign-in registered a client, asked for the scopes the server lists, and sent PKCE.
    std::string opened = browser->opened_url();
    // The config names no scope, so "mcp:tools" can only have come from the server's metadata. The
    // resource must equal the server URL exactly, and the loopback redirect comes from the
    // listener on port 0.
    EXPECT_EQ(query_value(opened, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(opened, "scope"), "mcp:tools");
    EXPECT_EQ(query_value(opened, "resource"), peer.url());
    EXPECT_TRUE(query_value(opened, "redirect_uri").starts_with("http://127.0.0.1:"));

    // The registration request, members in their order.
    OAuthHttpRequest asking;
    // The fixture echoes the registration body it received. OrderedJson keeps members in the order
    // they arrived, which the member-order check relies on.
    asking.url = peer.url("/test/registration");
    auto registration = block_on(send_oauth_http({}, std::move(asking)));
    ASSERT_TRUE(registration);
    auto sent = json::OrderedJson::parse(registration->body);
    std::vector<std::string> members;
    for (auto it = sent.begin(); it != sent.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"client_name", "redirect_uris", "grant_types",
                                                 "token_endpoint_auth_method", "response_types", "scope"}));
    EXPECT_EQ(sent["client_name"], "Ovra Desktop");
    // The registered redirect_uris must list exactly the redirect_uri later used in the
    // authorization URL, as a one-element array.
    EXPECT_EQ(sent["redirect_uris"], json::OrderedJson::array({query_value(opened, "redirect_uri")}));
    // "none" registers a public client with no secret, which is why PKCE is checked above.
    EXPECT_EQ(sent["token_endpoint_auth_method"], "none");
    EXPECT_EQ(sent["scope"], "mcp:tools");

    McpOAuthCredentials stored = record(keyring, server);
    EXPECT_FALSE(stored.client_id.empty());
    ASSERT_TRUE(stored.token_response);
    EXPECT_FALSE(stored.token_response->access_token.empty());
    EXPECT_TRUE(stored.token_response->refresh_token);
    EXPECT_EQ(stored.granted_scopes, std::vector<std::string>{"mcp:tools"});
    // The issuer is stored with a trailing slash. Later refreshes are tied to it; the test on
    // which authorization server may refresh a grant relies on this.
    EXPECT_EQ(stored.issuer, "http://127.0.0.1:" + std::to_string(peer.port()) + "/");

    // A later run of the app: a new connector over the same keyring starts with the token, and
    // lists both pages of tools.
    auto next = block_on(McpConnector::build(server, keyring, account, connector_options()));
    // No status right after build means the stored token was recognised before any network call.
    // The call to "second" then shows the session actually works with it.
    EXPECT_EQ(next->status(), std::nullopt);
    auto called = block_on(next->call("second", json::Json::object()));
    ASSERT_TRUE(called) << write_tool_error(called.error());
    EXPECT_EQ((*called)["content"][0]["text"], "called second");
    block_on(next->close());
    // Removes the credentials from the keychain account so the next run starts empty.
    block_on(connectors::mcp::clear_mcp_credentials(keyring, server.id, {server}));
}

TEST_F(OAuthFlowTest, ConfiguredClientSignsInWithItsStoredSecret) {
    // --no-registration rules out dynamic registration, so the configured client id and the secret
    // passed to connect are the only way in.
    auto peer = fixture({"--no-registration"});
    OAuthAuth auth;
    auth.client_id = "configured-client";
    auth.scopes = {"mcp:tools"};
    auth.authorize_params = {{"prompt", "consent"}};
    auto server = oauth_server(peer.url(), auth);
    auto connector = block_on(McpConnector::build(server, secrets, "acct", connector_options()));
    auto connected = block_on(connector->connect(json::Json{{"client_secret", "configured-secret"}}, false));
    ASSERT_TRUE(connected) << write_auth_failure(connected.error());
    EXPECT_EQ(record(secrets, server).client_id, "configured-client");
    // Extra parameters come after the standard ones.
    std::string opened = browser->opened_url();
    EXPECT_EQ(query_value(opened, "prompt"), "consent");
    // Compares positions in the URL: the extra "prompt" parameter must come after the standard
    // "resource" one.
    EXPECT_GT(opened.find("prompt="), opened.find("resource="));

    auto opened_session = block_on(connector->open());
    ASSERT_TRUE(opened_session) << write_tool_error(opened_session.error());
    block_on(connector->close());
}

TEST_F(OAuthFlowTest, AnExpiredTokenIsRefreshedAndTheRotatedRecordSaved) {
    // Tokens live 30 s, inside the 60 s margin: every session start finds its token expiring.
    auto peer = fixture({"--expires-in=30"});
    // Signing in first leaves a record whose token is already within the refresh margin.
    auto server = oauth_server(peer.url());
    ASSERT_TRUE(sign_in(server));
    McpOAuthCredentials first = record(secrets, server);

    // The loop runs two rounds. The second round refreshes with the refresh token the first round
    // saved; if the rotation had not been stored, it would present a token the server already
    // spent.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(start_session(server));
        McpOAuthCredentials now = record(secrets, server);
        ASSERT_TRUE(now.token_response && first.token_response);
        EXPECT_NE(now.token_response->access_token, first.token_response->access_token);
        // The server rotates refresh tokens: the second round only works with the saved one.
        EXPECT_NE(now.token_response->refresh_token, first.token_response->refresh_token);
        EXPECT_EQ(now.client_id, first.client_id);
        // Carrying the record forward makes round two compare against round one's result rather
        // than against the original sign-in.
        first = now;
    }
}

TEST_F(OAuthFlowTest, ATokenTheServerRefusesAtInitializeIsDropped) {
    auto peer = fixture();
    auto server = oauth_server(peer.url());
    ASSERT_TRUE(sign_in(server));
    McpOAuthCredentials stale = record(secrets, server);
    // The access token is replaced and its expiry cleared, so the saved record holds a token the
    // fixture never issued.
    stale.token_response->access_token = "revoked";
    stale.token_response->expires_in.reset();
    auto bound = BoundSecretStore::create(secrets, server);
    ASSERT_TRUE(block_on(McpOAuthCredentialStore(bound).save(stale)));

    auto connector = block_on(McpConnector::build(server, secrets, "acct", connector_options()));
    EXPECT_EQ(connector->status(), std::nullopt);
    auto opened = block_on(connector->open());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ToolError::Kind::NotAuthenticated);
    // A refusal at initialize deletes the stored record and resets the status to "Not connected".
    // The refresh-redirect test shows the opposite case, where the record is kept.
    EXPECT_FALSE(secrets->item("mcp-signin"));
    EXPECT_EQ(connector->status(), "Not connected");
    // A warm-up never opens the browser.
    auto warm = block_on(connector->connect(std::nullopt, true));
    ASSERT_FALSE(warm);
    // With the record gone, a warm-up reports NotConfigured instead of starting a browser sign-in.
    EXPECT_EQ(warm.error().kind, AuthFailure::Kind::NotConfigured);
}

// Each case gets a fresh fixture with its flags, a fresh browser and opener, and a fresh store. A
// case with a page failed after the callback; a case without one failed before the browser was
// opened.
TEST_F(OAuthFlowTest, FailuresCarryTheirTextsAndStoreNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        Behaviour behaviour;
        std::string want;  // "{origin}" stands for the fixture's origin
        const char* page;  // what the browser was shown, if anything
    } cases[] = {
        {"no registration endpoint",
         {"--no-registration"},
         Behaviour::Follow,
         "client registration failed: Registration failed: Dynamic client registration not supported",
         nullptr},
        {"no S256",
         {"--no-s256"},
         Behaviour::Follow,
         "authorization URL failed: the authorization server does not support the PKCE method S256",
         nullptr},
        {"plain http page off loopback",
         {"--public-authorize"},
         Behaviour::Follow,
         "the server's authorization page must use https",
         nullptr},
        {"issuer mismatch",
         {"--iss=wrong"},
         Behaviour::Follow,
         "token exchange failed: Authorization server issuer mismatch: expected {origin}/, received "
         "https://attacker.example/",
         "You're all set"},
        {"issuer missing",
         {"--iss=missing"},
         Behaviour::Follow,
         "token exchange failed: Authorization server response missing required issuer: expected {origin}/",
         "You're all set"},
        {"access denied",
         {"--deny"},
         Behaviour::Follow,
         "access_denied",
         "<p class=\"detail\">&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more</p>"},
        {"state mismatch",
         {},
         Behaviour::TamperState,
         "token exchange failed: Internal error: Authorization state not found",
         "You're all set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = fixture(c.flags);
        // A new Browser needs a new opener, because the previous opener holds the previous
        // browser.
        browser = std::make_shared<Browser>();
        browser->behaviour = c.behaviour;
        options.opener = opener_for(browser);
        secrets = std::make_shared<MemorySecrets>();
        auto signed_in = sign_in(oauth_server(peer.url()));
        ASSERT_FALSE(signed_in);
        std::string want = c.want;
        if (auto at = want.find("{origin}"); at != std::string::npos)
            want.replace(at, 8, "http://127.0.0.1:" + std::to_string(peer.port()));
        EXPECT_EQ(signed_in.error(), AuthFailure::failed(want));
        // The access-denied page must show the server's error detail with <, >, " and & escaped as
        // entities, as the expected string spells out.
        if (c.page)
            EXPECT_NE(browser->wait_for_page().find(c.page), std::string::npos);
        else
            EXPECT_EQ(browser->opened_url(), "");
        // Whatever stage failed, nothing is stored under the server's key.
        EXPECT_FALSE(secrets->item("mcp-signin"));
    }
    // The issuer check passes when the server names itself.
    auto peer = fixture({"--iss=match"});
    // The control case: an issuer that names the fixture itself passes.
    browser = std::make_shared<Browser>();
    options.opener = opener_for(browser);
    auto signed_in = sign_in(oauth_server(peer.url()));
    EXPECT_TRUE(signed_in) << write_auth_failure(signed_in.error());
}

TEST_F(OAuthFlowTest, NobodyComingBackIsCancelledAndFreesThePort) {
    auto peer = fixture();
    browser->behaviour = Behaviour::Ignore;
    // Nobody comes back, so the short wait ends the sign-in as cancelled within about 300 ms.
    options.wait = 300ms;
    auto signed_in = sign_in(oauth_server(peer.url()));
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error(), AuthFailure::cancelled());
    auto redirect = url::Url::parse(query_value(browser->opened_url(), "redirect_uri"));
    ASSERT_TRUE(redirect && redirect->port());
    // Binding the same port again succeeds only if the flow released its callback listener on
    // cancel.
    EXPECT_TRUE(bind_oauth_callback_listener({*redirect->port()})) << "the callback port is still held";
}

TEST_F(OAuthFlowTest, CallbackPortsFallBackAndFailWhenAllAreTaken) {
    auto peer = fixture();
    std::vector<CallbackListener> held;
    std::vector<std::uint16_t> ports;
    // Three listeners on OS-chosen ports are kept in `held` until the test ends, so the flow finds
    // each of its configured ports taken.
    for (int i = 0; i < 3; ++i) {
        auto bound = bind_oauth_callback_listener({0});
        ASSERT_TRUE(bound);
        ports.push_back(bound->port);
        held.push_back(std::move(*bound));
    }
    options.ports = ports;
    auto signed_in = sign_in(oauth_server(peer.url()));
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error(),
              AuthFailure::failed("OAuth callback ports [" + std::to_string(ports[0]) + ", " +
                                  std::to_string(ports[1]) + ", " + std::to_string(ports[2]) + "] are all occupied"));
    // Binding is tried before the browser is opened, so no authorization URL ever reached the
    // browser.
    EXPECT_EQ(browser->opened_url(), "");

    // The fixed ports: with 9876 taken the sign-in comes back on a later one. Other tests on
    // this machine may hold these ports too; only a run that could take 9876 itself says more.
    options.ports = kDefaultCallbackPorts;
    auto first = bind_oauth_callback_listener({9876});
    if (!first) GTEST_SKIP() << "port 9876 is in use elsewhere";
    auto fallback = sign_in(oauth_server(peer.url()));
    // Distinguishes ports held by other processes, which skips the test, from a real failure,
    // which the ASSERT then reports.
    if (!fallback && fallback.error().text.find("are all occupied") != std::string::npos)
        GTEST_SKIP() << "ports 9877 and 9878 are in use elsewhere";
    ASSERT_TRUE(fallback) << write_auth_failure(fallback.error());
    std::string redirect = query_value(browser->opened_url(), "redirect_uri");
    EXPECT_TRUE(redirect == "http://127.0.0.1:9877/callback" || redirect == "http://127.0.0.1:9878/callback")
        << redirect;
}

TEST_F(OAuthFlowTest, SchemeCallbackFromASecondLaunchCompletesTheWaitingSignIn) {
    auto peer = fixture();
    // Forces the redirect_uri to the app's scheme URL instead of a loopback listener. The callback
    // can then arrive only through launch_with.
    options.force_scheme_redirect = true;
    browser->behaviour = Behaviour::SchemeLaunch;
    auto server = oauth_server(peer.url());
    auto signed_in = sign_in(server);
    ASSERT_TRUE(signed_in) << write_auth_failure(signed_in.error());
    EXPECT_EQ(query_value(browser->opened_url(), "redirect_uri"), "kavrin-ovra://oauth/callback");
    EXPECT_TRUE(record(secrets, server).token_response);

    // Only another sign-in's callback arrives: the wait runs out.
    browser = std::make_shared<Browser>();
    // SchemeForeign delivers only a URL with a foreign state, which the waiting sign-in ignores.
    // The one-second wait then ends as cancelled.
    browser->behaviour = Behaviour::SchemeForeign;
    options.opener = opener_for(browser);
    options.wait = 1s;
    // A throwaway store leaves the record from the first half untouched.
    auto waited = sign_in(server, std::make_shared<MemorySecrets>());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), AuthFailure::cancelled());
}

// Two free loopback ports, for a peer whose URLs name its ports.
std::vector<std::uint16_t> free_ports(int count) {
    // Learns free ports by binding listeners on port 0. All of them stay held until return, so the
    // ports come out distinct; destroying `held` then releases them for the peer. A failed bind
    // yields 0.
    std::vector<CallbackListener> held;
    std::vector<std::uint16_t> out;
    for (int i = 0; i < count; ++i) {
        auto bound = bind_oauth_callback_listener({0});
        out.push_back(bound ? bound->port : 0);
        if (bound) held.push_back(std::move(*bound));
    }
    return out;
}

TEST_F(OAuthFlowTest, SignsInToTheSdkExampleServerInStrictMode) {
    auto ports = free_ports(2);
    // The example server takes its MCP and authorization ports from these environment variables.
    test::HttpPeer peer({test::sdk_example("simpleStreamableHttp"), "--oauth", "--oauth-strict"},
                        {{"OVRA_PEER_KEEP_PORT", "1"},
                         {"MCP_PORT", std::to_string(ports[0])},
                         {"MCP_AUTH_PORT", std::to_string(ports[1])}});
    // Its metadata names "localhost"; the resource must be this very URL.
    auto server = oauth_server("http://localhost:" + std::to_string(ports[0]) + "/mcp");
    // The keychain account here is random, as in the first test, and is cleared at the end of the
    // test.
    pending_deletes::record_config_dir(dir / "config");
    std::string account = "oauth-" + random::hex_token(6);
    auto keyring = keychain::KeychainSecretStore::create(account);
    auto connector = block_on(McpConnector::build(server, keyring, account, connector_options()));
    auto connected = block_on(connector->connect(std::nullopt, false));
    ASSERT_TRUE(connected) << write_auth_failure(connected.error());
    EXPECT_NE(browser->wait_for_page().find("You're all set"), std::string::npos);
    // The greeting must contain the name passed in, which shows the call reached the server with
    // the token from the strict sign-in.
    auto called = block_on(connector->call("greet", json::Json{{"name", "Ovra"}}));
    ASSERT_TRUE(called) << write_tool_error(called.error());
    EXPECT_NE((*called)["content"][0]["text"].get<std::string>().find("Ovra"), std::string::npos);
    block_on(connector->close());
    EXPECT_TRUE(record(keyring, server).token_response);
    block_on(connectors::mcp::clear_mcp_credentials(keyring, server.id, {server}));
}

}  // namespace
}  // namespace ovra::tools::oauth

namespace ovra::tools::oauth {
namespace {

TEST_F(OAuthFlowTest, TokenAndRegistrationRequestsFollowNoRedirect) {
    // Any request that reached the other party would show up in its recorded requests, which are
    // checked at the end.
    auto other = other_party();
    // Another origin that answers, and one where nothing listens (had the request gone there, it
    // would have failed to connect rather than answered 3xx).
    const std::string elsewhere[] = {other->url("/taken"),
                                     "http://127.0.0.2:" + std::to_string(other->port()) + "/taken"};
    // Short-lived tokens make every session start in the refresh part below go to /token.
    auto peer = fixture({"--expires-in=30"});
    auto server = oauth_server(peer.url());

    // Registration and code exchange: the sign-in fails on the 3xx and stores nothing.
    struct Case {
        const char* path;
        const char* want;
    };
    // Each of the two paths is tried with each status and both locations, 12 sign-ins in all. The
    // text must be the prefix, then the status, then ": "; for example "/token" with 307 gives
    // "token exchange failed: OAuth token exchange failed: HTTP 307: ".
    for (const Case& c : {Case{"/register", "client registration failed: Registration failed: HTTP "},
                          Case{"/token", "token exchange failed: OAuth token exchange failed: HTTP "}}) {
        for (int status : {302, 307, 308}) {
            for (const auto& location : elsewhere) {
                SCOPED_TRACE(std::string(c.path) + " " + std::to_string(status) + " to " + location);
                // Each plan sends only the named path to a redirect. The sign-in must stop at that
                // 3xx instead of repeating the request at the new location.
                script(peer, {{"redirect", {{"path", c.path}, {"status", status}, {"location", location}}}});
                auto signed_in = sign_in(server);
                ASSERT_FALSE(signed_in);
                EXPECT_EQ(signed_in.error().kind, AuthFailure::Kind::Failed);
                EXPECT_TRUE(signed_in.error().text.starts_with(c.want + std::to_string(status) + ": "))
                    << signed_in.error().text;
                EXPECT_FALSE(secrets->item("mcp-signin"));
            }
        }
    }

    // Refresh: the session start fails on the 3xx, which is no refusal, so the grant is kept.
    script(peer, json::Json::object());
    // The empty plan undoes the redirects, so this sign-in succeeds. `kept` then holds the exact
    // stored text of the grant.
    ASSERT_TRUE(sign_in(server));
    auto kept = secrets->item("mcp-signin");
    for (int status : {302, 307, 308}) {
        for (const auto& location : elsewhere) {
            SCOPED_TRACE("refresh " + std::to_string(status) + " to " + location);
            script(peer, {{"redirect", {{"path", "/token"}, {"status", status}, {"location", location}}}});
            auto connector = block_on(McpConnector::build(server, secrets, "acct", connector_options()));
            auto opened = block_on(connector->open());
            ASSERT_FALSE(opened);
            // A redirected refresh counts as unreachable, not as a refusal. The record stays byte
            // for byte as it was, and the status still shows a connected server.
            EXPECT_EQ(opened.error().kind, ToolError::Kind::Unreachable);
            EXPECT_NE(
                write_tool_error(opened.error()).find("token refresh failed: HTTP " + std::to_string(status) + ": "),
                std::string::npos)
                << write_tool_error(opened.error());
            EXPECT_EQ(secrets->item("mcp-signin"), kept);
            EXPECT_EQ(connector->status(), std::nullopt);
        }
    }
    // Across every case, neither the registration, the code exchange nor the refresh reached the
    // other origin.
    EXPECT_TRUE(other->requests().empty());
}

TEST_F(OAuthFlowTest, MetadataSpeakingForAnotherPartyIsRefused) {
    auto peer = fixture();
    // The fixture's own origin. Every expected message compares scripted values with it.
    std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        const char* name;
        json::Json plan;
        std::string want;
    };
    // The checks compare exact text. An issuer on the same origin but with another path is
    // refused, and so is a resource at "localhost" on the same port, because it differs from
    // 127.0.0.1.
    const Case cases[] = {
        {"authorization server metadata of another issuer",
         {{"metadata", {{"issuer", "http://127.0.0.1:1/"}}}},
         "OAuth metadata discovery failed: authorization server metadata issuer http://127.0.0.1:1/ does not match " +
             origin + "/"},
        {"authorization server metadata of another issuer on the same origin",
         {{"metadata", {{"issuer", origin + "/elsewhere"}}}},
         "OAuth metadata discovery failed: authorization server metadata issuer " + origin +
             "/elsewhere does not match " + origin + "/"},
        {"resource metadata without a resource",
         {{"resource_metadata", {{"resource", nullptr}}}},
         "OAuth metadata discovery failed: protected resource metadata names no resource for " + origin + "/mcp"},
        {"resource metadata of a sibling path",
         {{"resource_metadata", {{"resource", origin + "/other"}}}},
         "OAuth metadata discovery failed: protected resource " + origin + "/other does not match " + origin + "/mcp"},
        {"resource metadata of another origin",
         {{"resource_metadata", {{"resource", "http://localhost:" + std::to_string(peer.port()) + "/mcp"}}}},
         "OAuth metadata discovery failed: protected resource http://localhost:" + std::to_string(peer.port()) +
             "/mcp does not match " + origin + "/mcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(peer, c.plan);
        auto signed_in = sign_in(oauth_server(peer.url()));
        ASSERT_FALSE(signed_in);
        EXPECT_EQ(signed_in.error(), AuthFailure::failed(c.want));
        // Discovery fails before any authorization URL is built, so the browser was never opened.
        EXPECT_EQ(browser->opened_url(), "");
        EXPECT_FALSE(secrets->item("mcp-signin"));
    }
    // The same documents, naming this server and its issuer, are taken.
    script(peer, {{"resource_metadata", {{"resource", origin + "/mcp"}}}, {"metadata", {{"issuer", origin + "/"}}}});
    // Documents that name this server and its own issuer are accepted. The scripting itself is
    // therefore not what caused the refusals above.
    auto signed_in = sign_in(oauth_server(peer.url()));
    EXPECT_TRUE(signed_in) << write_auth_failure(signed_in.error());
}

// A grant the fixture issues to `client_id` aside, as its token endpoint would: one this
// process never saw, as after a restart.
McpTokenResponse grant_aside(const test::HttpPeer& peer, const std::string& client_id) {
    // Asks the fixture's test endpoint to issue a grant to `client_id`, as its token endpoint
    // would.
    OAuthHttpRequest request;
    request.method = "POST";
    request.url = peer.url("/test/grant");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::Json{{"client_id", client_id}}.dump();
    auto sent = block_on(send_oauth_http({}, std::move(request)));
    EXPECT_TRUE(sent && sent->status == 200);
    // If the request failed, "{}" is parsed instead, giving empty strings and zero. The EXPECT
    // above has already reported the failure.
    auto answer = json::Json::parse(sent ? sent->body : "{}");
    McpTokenResponse token;
    token.access_token = answer.value("access_token", "");
    token.expires_in = answer.value("expires_in", 0);
    token.refresh_token = answer.value("refresh_token", "");
    return token;
}

TEST_F(OAuthFlowTest, AGrantIsRefreshedOnlyByTheAuthorizationServerThatIssuedIt) {
    // Tokens live 30 s, inside the 60 s margin: every session start refreshes.
    auto peer = fixture({"--expires-in=30"});
    auto other = other_party();
    auto server = oauth_server(peer.url());
    const std::string issuer = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    // `refused` checks one start. The start must fail as NotAuthenticated, the record must be
    // dropped, and the status must return to "Not connected". The other party may have received
    // only GETs, which are metadata reads, never a token request.
    auto refused = [&](const char* name) {
        SCOPED_TRACE(name);
        auto connector = block_on(McpConnector::build(server, secrets, "acct", connector_options()));
        auto opened = block_on(connector->open());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, ToolError::Kind::NotAuthenticated);
        EXPECT_FALSE(secrets->item("mcp-signin"));
        EXPECT_EQ(connector->status(), "Not connected");
        for (const auto& r : other->requests()) EXPECT_EQ(r.method, "GET") << r.target;
    };
    // The stored record as the sign-in left it, with a grant this process never saw.
    auto store_grant_aside = [&](bool as_stored_by_earlier_versions) {
        // `store_grant_aside` keeps the client and issuer from the sign-in but swaps in a grant
        // the fixture issued separately. Passing true also clears the issuer.
        McpOAuthCredentials stored = record(secrets, server);
        stored.token_response = grant_aside(peer, stored.client_id);
        if (as_stored_by_earlier_versions) stored.issuer.reset();
        ASSERT_TRUE(block_on(McpOAuthCredentialStore(BoundSecretStore::create(secrets, server)).save(stored)));
    };

    // The server now names another authorization server.
    ASSERT_TRUE(sign_in(server));
    // After a normal sign-in, the resource metadata now names the other party. Refreshing the
    // fixture's grant there is refused and the record is dropped, so the next step must sign in
    // again.
    script(peer, {{"resource_metadata", {{"authorization_servers", {other->origin() + "/"}}}}});
    refused("another authorization server");

    // Metadata that names no issuer: the grant is bound to the address it was fetched for.
    script(peer, {{"metadata", {{"issuer", nullptr}}}});
    // With the issuer missing from the metadata, the sign-in still stores an issuer: the fixture's
    // origin with a trailing slash, the address the metadata was fetched for.
    ASSERT_TRUE(sign_in(server));
    EXPECT_EQ(record(secrets, server).issuer, issuer);

    // A later start with a grant this process never saw: its refresh goes to the same token
    // endpoint, and the refreshed record keeps the binding.
    store_grant_aside(false);
    McpOAuthCredentials before = record(secrets, server);
    // Counting /token before and after the start shows the refresh went to the fixture's own token
    // endpoint.
    int token_requests = requests_at(peer, "/token");
    ASSERT_NO_FATAL_FAILURE(start_session(server));
    // Refreshed tokens live inside the margin too, so each request of the start may refresh.
    EXPECT_GT(requests_at(peer, "/token"), token_requests);
    McpOAuthCredentials after = record(secrets, server);
    ASSERT_TRUE(after.token_response);
    EXPECT_NE(after.token_response->refresh_token, before.token_response->refresh_token);
    EXPECT_EQ(after.issuer, issuer);

    // Such a grant at a start that discovers another authorization server: nothing goes there.
    store_grant_aside(false);
    // Both changes in one plan: no issuer in the metadata, and another authorization server in the
    // resource metadata. The grant is bound to the fixture, so nothing may go to the other party.
    script(peer, {{"metadata", {{"issuer", nullptr}}},
                  {"resource_metadata", {{"authorization_servers", {other->origin() + "/"}}}}});
    refused("another authorization server for a grant from an earlier run");

    // A grant stored by an earlier version without any issuer: no endpoint is known to be its
    // own, so none is asked.
    script(peer, {{"metadata", {{"issuer", nullptr}}}});
    // A fresh sign-in gives a record again. Clearing its issuer leaves no endpoint known to belong
    // to the grant.
    ASSERT_TRUE(sign_in(server));
    store_grant_aside(true);
    token_requests = requests_at(peer, "/token");
    refused("grant without issuer");
    // An unchanged count means no refresh was attempted anywhere, not even at the fixture.
    EXPECT_EQ(requests_at(peer, "/token"), token_requests);
    EXPECT_TRUE(other->requests().empty() || other->requests().front().method == "GET");
}

TEST_F(OAuthFlowTest, ARegisteredClientsSecretAuthenticatesItsRefreshesAtLaterStarts) {
    // The registration answers with a secret for HTTP Basic, which the token endpoint demands.
    auto peer = fixture({"--expires-in=30", "--registration-secret"});
    // With this flag the registration answers with a secret for HTTP Basic, and the token endpoint
    // demands that header.
    auto server = oauth_server(peer.url());
    ASSERT_TRUE(sign_in(server));
    McpOAuthCredentials stored = record(secrets, server);
    // The registered client is stored with the record itself; the server's own client-secret item
    // stays empty.
    ASSERT_TRUE(stored.registered_client);
    EXPECT_EQ(stored.registered_client->client_id, stored.client_id);
    // The server's client-secret item is the user's, for a configured client; it stays untouched.
    EXPECT_FALSE(secrets->item(connectors::mcp::mcp_client_secret_key(server.id)));

    // The second start refreshes the grant the first one rotated.
    ASSERT_NO_FATAL_FAILURE(start_session(server));
    ASSERT_NO_FATAL_FAILURE(start_session(server));
    OAuthHttpRequest asking;
    // The fixture lists every token request: its grant type, the user name from the Basic header,
    // and whether a secret came in the form body.
    asking.url = peer.url("/test/token-requests");
    auto listed = block_on(send_oauth_http({}, std::move(asking)));
    ASSERT_TRUE(listed);
    auto requests = json::Json::parse(listed->body);
    // The code exchange, then at least one refresh a start, all with the Basic header.
    ASSERT_GE(requests.size(), 3u) << requests.dump();
    // Request 0 is the code exchange and every later one is a refresh. Each must carry the client
    // id in the Basic header and no secret in the form.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].dump());
        EXPECT_EQ(requests[i]["grant_type"], i == 0 ? "authorization_code" : "refresh_token");
        EXPECT_EQ(requests[i]["basic"], stored.client_id);
        EXPECT_EQ(requests[i]["form_secret"], false);
    }
    EXPECT_TRUE(record(secrets, server).registered_client);
}

TEST_F(OAuthFlowTest, APlainHttpServerIsProbedButItsAuthorizationServerMustUseHttps) {
    // The user's own MCP server on plain http, at a name off loopback, and an authorization
    // server that would answer at another such name had anything been sent there.
    auto peer = fixture();
    // `other` stands behind the plain-http issuer name. Any request sent there would be recorded,
    // and the test checks that none was.
    auto other = other_party();
    test::ScriptedHttpServer mcp;
    const std::string origin = "http://mcp.ovra-test.example:" + std::to_string(mcp.port());
    const std::string plain_issuer = "http://auth.ovra-test.example:" + std::to_string(other->port()) + "/";
    options.manager.http.connect_to = {
        "mcp.ovra-test.example:" + std::to_string(mcp.port()) + ":127.0.0.1:" + std::to_string(mcp.port()),
        "auth.ovra-test.example:" + std::to_string(other->port()) + ":127.0.0.1:" + std::to_string(other->port())};
    // `serve` makes /mcp answer 401 with a WWW-Authenticate that points at the resource metadata.
    // That metadata is served only when an authorization server is given; otherwise it returns
    // 404, and discovery falls back to the server's own origin.
    auto serve = [&](std::optional<std::string> authorization_server) {
        mcp.set_script([=](const test::ScriptedRequest& r) {
            if (r.path() == "/mcp")
                return test::ScriptedReply::with(
                    401, {{"WWW-Authenticate",
                           "Bearer resource_metadata=\"" + origin + "/.well-known/oauth-protected-resource/mcp\""}});
            if (authorization_server && r.path() == "/.well-known/oauth-protected-resource/mcp")
                return test::ScriptedReply::json(
                    200, json::Json{{"resource", origin + "/mcp"}, {"authorization_servers", {*authorization_server}}}
                             .dump());
            return test::ScriptedReply::json(404, "{}");
        });
    };
    // Calls only discover_mcp_oauth, so the check happens at discovery with no registration or
    // browser involved.
    auto discover = [&] {
        auto server = oauth_server(origin + "/mcp");
        return block_on(
            discover_mcp_oauth(BoundSecretStore::create(secrets, server), origin + "/mcp", options.manager));
    };

    struct Case {
        const char* name;
        std::optional<std::string> authorization_server;
        std::string want;
    } cases[] = {
        {"an authorization server on plain http off loopback", plain_issuer,
         "OAuth metadata discovery failed: the authorization server " + plain_issuer + " does not use https"},
        {"no resource metadata: the server's own origin is the authorization server", std::nullopt,
         "OAuth metadata discovery failed: the authorization server " + origin + " does not use https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.authorization_server);
        auto discovered = discover();
        ASSERT_FALSE(discovered);
        EXPECT_EQ(discovered.error().message, c.want);
    }
    // Both plain-http authorization servers were refused before anything was fetched from them.
    EXPECT_TRUE(other->requests().empty());

    // The same server sending its clients to an authorization server on loopback.
    serve(peer.url("/"));
    // A loopback authorization server is accepted even though the MCP server itself uses plain
    // http at a name off loopback. The discovered issuer and resource are the exact URLs served.
    auto discovered = discover();
    ASSERT_TRUE(discovered) << discovered.error().message;
    EXPECT_EQ((*discovered)->metadata().issuer, peer.url("/"));
    EXPECT_EQ((*discovered)->resource(), origin + "/mcp");
}

}  // namespace
}  // namespace ovra::tools::oauth
