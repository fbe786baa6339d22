/*
 * Runs a browser sign-in for an MCP server from start to finish. It picks the callback route
 * (binding the listener first for loopback), discovers the server's authorization metadata,
 * configures or registers a client, then builds and checks the authorization URL. Next it
 * subscribes to scheme callbacks when needed, opens the browser, waits for the callback and
 * exchanges its code. Each waiting mode returns the callback's parameters; a time-out becomes
 * Cancelled, and every other problem becomes Failed with the step's text.
 */
#include "tools/oauth/oauth_flow.hpp"

#include "common/log.hpp"
#include "common/url.hpp"

namespace ovra::tools::oauth {

using connectors::mcp::BoundSecretStore;
using connectors::mcp::McpOAuthCredentialStore;
using connectors::mcp::McpServerConfig;

namespace {

// Shorthand for a Failed AuthFailure carrying `text`.
std::unexpected<AuthFailure> failed(std::string text) {
    return std::unexpected(AuthFailure::failed(std::move(text)));
}

// The callback of the loopback mode, with the page already shown to the browser.
runtime::Task<std::expected<CallbackParams, AuthFailure>> wait_on_listener(CallbackListener listener,
                                                                           OAuthFlowOptions options) {
    auto accepting = listener.socket->accept();
    auto bounded = runtime::with_timeout(options.wait, std::move(accepting));
    auto accepted = co_await std::move(bounded);
    // A time-out on accept means nobody came back within options.wait, which is reported as
    // Cancelled; an accept error is Failed with its message.
    if (!accepted) co_return std::unexpected(AuthFailure::cancelled());
    if (!*accepted) co_return failed(accepted->error().message);
    // Only one connection is ever taken.
    listener.socket.reset();
    std::unique_ptr<runtime::NetStream> connection = std::move(**accepted);
    auto reading = read_oauth_callback(*connection, options.read_timeout);
    auto read = co_await std::move(reading);
    if (!read) co_return failed(read.error().message);
    CallbackParams params = std::move(*read);
    // A request with no query at all gets no page; the connection is dropped when this task
    // returns.
    if (params.empty()) co_return failed("OAuth callback missing code");
    // A provider error gets the failure page with its error_description, if any, and the task
    // fails with the error value itself; the send result is not checked.
    if (auto error = params.find("error"); error != params.end()) {
        CallbackOutcome outcome{false, std::nullopt};
        if (auto detail = params.find("error_description"); detail != params.end() && !detail->second.empty())
            outcome.detail = detail->second;
        auto sending = send_oauth_result_page(*connection, render_oauth_result_page(outcome));
        co_await std::move(sending);
        co_return failed(error->second);
    }
    // A missing code or state also ends without a page. Only presence is checked here; the state's
    // value is passed on to exchange_code.
    if (!params.contains("code")) co_return failed("OAuth callback missing code");
    if (auto state = require_callback_state(params); !state) co_return std::unexpected(std::move(state.error()));
    // The success page is sent before the code is exchanged, so the browser shows success even if
    // the exchange later fails.
    auto sending = send_oauth_result_page(*connection, render_oauth_result_page(CallbackOutcome{}));
    co_await std::move(sending);
    co_return params;
}

runtime::Task<std::expected<CallbackParams, AuthFailure>> wait_on_scheme(CallbackSubscription subscription,
                                                                         runtime::Duration wait) {
    // One deadline covers the whole wait: if an unrelated URL arrives 100 s into a 300 s wait, the
    // next receive is bounded to the remaining 200 s.
    auto deadline = runtime::Clock::now() + wait;
    for (;;) {
        auto left = deadline - runtime::Clock::now();
        if (left <= runtime::Duration::zero()) co_return std::unexpected(AuthFailure::cancelled());
        auto receiving = subscription.receiver.recv();
        auto bounded = runtime::with_timeout(left, std::move(receiving));
        auto received = co_await std::move(bounded);
        if (!received) co_return std::unexpected(AuthFailure::cancelled());
        if (!*received) {
            // A lagged receiver has lost some URLs to the channel's buffer but can still receive,
            // so the wait goes on; any other receive error ends as Cancelled.
            if (received->error().kind == runtime::BroadcastRecvError::Kind::lagged) continue;
            co_return std::unexpected(AuthFailure::cancelled());
        }
        auto parsed = url::Url::parse(**received);
        // URLs that do not parse are skipped instead of failing the sign-in.
        if (!parsed) continue;
        CallbackParams params = parse_callback_query(parsed->query().value_or(""));
        // Another sign-in's callback, or one for a flow that already ended.
        auto state = params.find("state");
        if (state == params.end() || state->second != subscription.expected_state) continue;
        co_return params;
    }
}

}  // namespace

runtime::Task<Result<std::shared_ptr<AuthorizationManager>>> discover_mcp_oauth(
    std::shared_ptr<BoundSecretStore> secrets, std::string url, OAuthManagerOptions options) {
    auto store = std::make_shared<McpOAuthCredentialStore>(secrets);
    auto created = AuthorizationManager::create(std::move(url), std::move(store), std::move(options));
    if (!created) co_return fail("OAuth init failed: " + created.error().message);
    std::shared_ptr<AuthorizationManager> manager = std::move(*created);
    // Discovery finishes before the manager is returned, so callers get a manager ready for client
    // configuration or registration.
    auto discovering = manager->discover();
    auto discovered = co_await std::move(discovering);
    if (!discovered) co_return fail("OAuth metadata discovery failed: " + discovered.error().message);
    co_return manager;
}

runtime::Task<Result<void>> configure_mcp_oauth_client(std::shared_ptr<BoundSecretStore> secrets,
                                                       std::shared_ptr<AuthorizationManager> manager,
                                                       std::string client_id, std::vector<std::string> scopes,
                                                       std::string redirect_uri) {
    OAuthClientConfig config{std::move(client_id), std::nullopt, std::move(scopes), std::move(redirect_uri)};
    auto loading = secrets->load(connectors::mcp::mcp_client_secret_key(secrets->server_id()));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // The secret is set only when the keyring holds a non-empty one; otherwise the client is
    // configured without a secret, while a load error is returned unchanged.
    if (*loaded && !(*loaded)->empty()) config.client_secret = std::move(**loaded);
    if (auto configured = manager->configure_client(std::move(config)); !configured)
        co_return fail("client configuration failed: " + configured.error().message);
    co_return Result<void>{};
}

runtime::Task<std::expected<void, AuthFailure>> run_oauth_flow(std::shared_ptr<BoundSecretStore> secrets,
                                                               McpServerConfig server, std::string url,
                                                               std::vector<std::string> scopes,
                                                               std::optional<std::string> client_id,
                                                               OAuthFlowOptions options) {
    // 1. Where the browser comes back; the port is held from before the first request.
    std::optional<CallbackListener> listener;
    std::string redirect_uri;
    // The listener is bound before discovery so that its actual port can go into the redirect URI
    // used for client configuration or registration.
    if (options.force_scheme_redirect || needs_deep_link_redirect(server)) {
        redirect_uri = std::string(kSchemeRedirectUri);
    } else {
        auto bound = bind_oauth_callback_listener(options.ports);
        if (!bound) co_return failed(bound.error().message);
        // needs_deep_link_redirect is false on this branch, so this always gives the loopback form
        // with the bound port.
        redirect_uri = oauth_redirect_uri(server, bound->port);
        listener = std::move(*bound);
    }

    // 2-4. Discovery, scopes, client.
    auto discovering = discover_mcp_oauth(secrets, url, options.manager);
    auto discovered = co_await std::move(discovering);
    if (!discovered) co_return failed(discovered.error().message);
    std::shared_ptr<AuthorizationManager> manager = std::move(*discovered);
    // A non-empty resource from the server's OAuth settings is passed to the manager; an absent or
    // empty one leaves the manager as discovered.
    if (const auto* http = std::get_if<connectors::mcp::HttpTransport>(&server.transport))
        if (const auto* auth = std::get_if<connectors::mcp::OAuthAuth>(&http->auth))
            if (auth->resource && !auth->resource->empty()) manager->set_resource(auth->resource);
    // With no scopes requested, the manager's selection is used for both the client and the
    // authorization URL.
    if (scopes.empty()) scopes = manager->select_scopes();
    // A known client id is configured with any stored secret; without one, the client is
    // registered dynamically under "Ovra Desktop".
    if (client_id) {
        auto configuring = configure_mcp_oauth_client(secrets, manager, *client_id, scopes, redirect_uri);
        auto configured = co_await std::move(configuring);
        if (!configured) co_return failed(configured.error().message);
    } else {
        auto registering = manager->register_client("Ovra Desktop", redirect_uri, scopes);
        auto registered = co_await std::move(registering);
        if (!registered) co_return failed("client registration failed: " + registered.error().message);
    }

    // 5-7. The page the user is sent to.
    auto built = manager->authorization_url(scopes);
    if (!built) co_return failed("authorization URL failed: " + built.error().message);
    std::string page = std::move(*built);
    connectors::mcp::StringMap extra;
    if (const auto* http = std::get_if<connectors::mcp::HttpTransport>(&server.transport))
        if (const auto* auth = std::get_if<connectors::mcp::OAuthAuth>(&http->auth)) extra = auth->authorize_params;
    if (!extra.empty()) {
        auto parsed = url::Url::parse(page);
        if (!parsed) co_return failed("invalid authorization URL: " + parsed.error().message);
        std::vector<std::pair<std::string, std::string>> pairs(extra.begin(), extra.end());
        std::string query = parsed->query().value_or("");
        query += (query.empty() ? "" : "&") + form_encode(pairs);
        parsed->set_query(query);
        page = parsed->to_string();
    }
    auto final_url = url::Url::parse(page);
    if (!final_url) co_return failed("invalid authorization URL: " + final_url.error().message);
    // Plain http is allowed only for a loopback host; any other scheme fails before the browser
    // opens.
    if (final_url->scheme() != "https" && !(final_url->scheme() == "http" && is_loopback_host(*final_url)))
        co_return failed("the server's authorization page must use https");

    // 8. Subscribed before the browser opens, so no callback arrives unseen.
    std::optional<CallbackSubscription> subscription;
    // Only the scheme route subscribes, and the expected state is read from the final URL with the
    // extras already appended.
    if (!listener) {
        auto subscribed = subscribe_oauth_callback(page);
        if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
        subscription = std::move(*subscribed);
    }

    // 9-10.
    auto opening = open_authorization_page(page, options.opener);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::expected<CallbackParams, AuthFailure> callback;
    if (listener) {
        auto waiting = wait_on_listener(std::move(*listener), options);
        callback = co_await std::move(waiting);
    } else {
        auto waiting = wait_on_scheme(std::move(*subscription), options.wait);
        callback = co_await std::move(waiting);
    }
    if (!callback) co_return std::unexpected(std::move(callback.error()));

    // 11.
    CallbackParams& params = *callback;
    // Scheme callbacks come back unchecked, so a provider error on that route is caught here;
    // listener callbacks carrying an error never reach this point.
    if (auto error = params.find("error"); error != params.end()) co_return failed(error->second);
    auto code = params.find("code");
    // The listener checks only that a code is present, so an empty code is rejected here for both
    // routes.
    if (code == params.end() || code->second.empty()) co_return failed("OAuth callback missing code");
    std::optional<std::string> iss;
    if (auto it = params.find("iss"); it != params.end()) iss = it->second;

    // 12-13. The manager saves the record.
    auto exchanging = manager->exchange_code(code->second, params["state"], std::move(iss));
    auto exchanged = co_await std::move(exchanging);
    if (!exchanged) co_return failed("token exchange failed: " + exchanged.error().message);
    log::get("ovra_lib::tools::oauth")->info("{}: signed in", connectors::mcp::mcp_key_prefix(secrets->server_id()));
    co_return std::expected<void, AuthFailure>{};
}

}  // namespace ovra::tools::oauth
