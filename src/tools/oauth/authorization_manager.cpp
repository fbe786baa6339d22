/*
 * Drives the OAuth client side of one MCP server, in call order. discover() probes the server for
 * a 401 challenge, then fetches and stores its protected-resource and authorization-server
 * metadata. configure_client(), register_client() or initialize_from_store() then supply the
 * client. authorization_url() starts a PKCE sign-in whose verifier is kept by state until
 * exchange_code() trades the code for tokens, and access_token() serves the stored token,
 * refreshing it when due. All shared state sits behind one mutex that is taken only to copy in and
 * out, never across an awaited request, and each token record is saved to the store before it
 * replaces the in-memory copy.
 */
#include "tools/oauth/authorization_manager.hpp"

#include "common/base64.hpp"
#include "common/random.hpp"
#include "common/url.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ovra::tools::oauth {

using connectors::mcp::McpOAuthCredentials;
using connectors::mcp::McpOAuthCredentialStore;
using connectors::mcp::McpTokenResponse;

namespace {

// Returned both when discovery finds no usable authorization metadata and when a method needs
// metadata that discover() has not stored yet.
constexpr std::string_view kNoAuthorization = "No authorization support detected";

std::string base64url(std::string_view bytes) {
    return base64::encode(bytes, base64::Alphabet::url_safe, false);
}

// Draws the given number of random bytes and base64url-encodes them, about four characters for
// every three bytes: 48 bytes give 64 characters, 24 give 32.
std::string random_text(std::size_t bytes) {
    auto raw = random::bytes(bytes);
    return base64url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// The PKCE S256 code challenge of RFC 7636: the SHA-256 digest of the verifier (32 bytes),
// base64url-encoded.
std::string s256(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The separator goes only between items, so an empty list gives an empty string and a single item
// comes back unchanged; the default space matches the OAuth scope syntax.
std::string join(const std::vector<std::string>& items, std::string_view separator = " ") {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
    return out;
}

// Splits on single spaces and drops empty pieces, so runs of spaces are tolerated: "read  write"
// yields read (0..4), an empty piece at 5 that is skipped, then write.
std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Non-object input, a missing member and a non-string member all give nullopt, so callers test a
// single optional.
std::optional<std::string> string_member(const json::Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Strips every trailing slash, so a root path "/" becomes empty and "/mcp/" compares equal to
// "/mcp".
std::string trimmed_path(const url::Url& u) {
    std::string path = u.path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Accepts only a completed request with status exactly 200 whose body parses as a JSON object;
// parsing does not throw, so bad JSON is a plain nullopt and the caller moves on to its next
// candidate.
std::optional<json::Json> json_object_of(const std::expected<OAuthHttpResponse, std::string>& answer) {
    if (!answer || answer->status != 200) return std::nullopt;
    auto parsed = json::Json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// Candidate addresses in the order they are tried. An issuer without a path gives the two
// well-known documents at its origin. For issuer path /t the RFC 8414 form puts the well-known
// segment before /t, then the OpenID form does the same, and last the OpenID document is appended
// after the path.
std::vector<std::string> authorization_metadata_urls(const url::Url& issuer) {
    std::string origin = issuer.origin();
    std::string path = trimmed_path(issuer);
    if (path.empty())
        return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
    return {origin + "/.well-known/oauth-authorization-server" + path,
            origin + "/.well-known/openid-configuration" + path, origin + path + "/.well-known/openid-configuration"};
}

// RFC 6749 2.3.1: a confidential client authenticates with HTTP Basic unless the server only
// lists client_secret_post (Basic is what a server that lists nothing must accept).
void authenticate_client(const json::Json& metadata, const std::string& client_id,
                         const std::optional<std::string>& secret, OAuthHttpRequest& request,
                         std::vector<std::pair<std::string, std::string>>& form) {
    // A public client, with no secret, only names itself in the form.
    if (!secret) {
        form.emplace_back("client_id", client_id);
        return;
    }
    bool post = false;
    if (auto methods = metadata.find("token_endpoint_auth_methods_supported");
        methods != metadata.end() && methods->is_array()) {
        // Basic wins whenever it is listed; the post method is chosen only when the list names
        // client_secret_post without client_secret_basic, and a missing or non-array list keeps
        // Basic.
        bool basic = std::find(methods->begin(), methods->end(), "client_secret_basic") != methods->end();
        post = !basic && std::find(methods->begin(), methods->end(), "client_secret_post") != methods->end();
    }
    if (post) {
        form.emplace_back("client_id", client_id);
        form.emplace_back("client_secret", *secret);
        return;
    }
    // Id and secret are each form-encoded on their own before the colon join, then base64-encoded
    // into the Basic header; on this path the secret never enters the form body.
    std::string pair = form_encode({{"", client_id}}).substr(1) + ":" + form_encode({{"", *secret}}).substr(1);
    request.headers.emplace_back("Authorization", "Basic " + base64::encode(pair));
}

// Error text made of the status and the raw body, e.g. "HTTP 400: " followed by whatever the
// server sent.
std::string http_failure(const OAuthHttpResponse& response) {
    return "HTTP " + std::to_string(response.status) + ": " + response.body;
}

// Issuer identifiers compare as written; a trailing "/" is the one difference servers commonly
// show between the URL they are found at and the one they declare.
bool same_issuer(std::string_view a, std::string_view b) {
    // Only one trailing slash is removed from each side, so "x/" equals "x" but "x//" does not.
    if (a.ends_with('/')) a.remove_suffix(1);
    if (b.ends_with('/')) b.remove_suffix(1);
    return a == b;
}

// Whether metadata declaring `declared` may speak for the issuer it was fetched for. The same
// identifier, or one on the same origin whose path is a parent of it: multi-tenant servers
// commonly serve a tenant's metadata under the tenant's path but name their origin as issuer.
// Another origin never passes.
bool issuer_covers(std::string_view declared, std::string_view fetched_for) {
    if (same_issuer(declared, fetched_for)) return true;
    auto a = url::Url::parse(declared);
    auto b = url::Url::parse(fetched_for);
    // Unparseable URLs, different origins and opaque origins (serialized as "null") all fail; a
    // declared issuer with a query or fragment can never be a path parent.
    if (!a || !b || a->origin() != b->origin() || a->origin() == "null") return false;
    if (a->query() || a->fragment()) return false;
    std::string parent = trimmed_path(*a);
    std::string child = trimmed_path(*b);
    // The parent match is by whole segments: declared path "" covers "/tenant1" because it starts
    // with "/", while "/ten" does not cover "/tenant" because "/tenant" does not start with
    // "/ten/".
    return child == parent || child.starts_with(parent + "/");
}

// The authorization server this manager discovered, as the stored record names it: the
// metadata's issuer, or the address the metadata was fetched for when it declares none.
std::string discovered_issuer(const AuthorizationManager::Metadata& metadata) {
    if (metadata.authorization)
        if (auto declared = string_member(*metadata.authorization, "issuer")) return *declared;
    return metadata.issuer;
}

// Whether the stored grant may be refreshed at the discovered token endpoint; the reason when
// it may not.
std::optional<std::string> grant_mismatch(const McpOAuthCredentials& record,
                                          const AuthorizationManager::Metadata& metadata, bool refreshing) {
    // Before discovery there is nothing to compare with, so no mismatch is reported.
    if (!metadata.authorization) return std::nullopt;
    if (record.issuer) {
        // A record that names an issuer must match the discovered one up to a trailing slash,
        // whether or not a refresh is due.
        if (same_issuer(*record.issuer, discovered_issuer(metadata))) return std::nullopt;
        return "the stored grant belongs to another authorization server";
    }
    // Grants stored by earlier versions may name no issuer. Nothing tells which server issued
    // one, so its refresh token goes nowhere; until a refresh is due its access token may still
    // be good.
    if (!record.token_response || !record.token_response->refresh_token || !refreshing) return std::nullopt;
    return "the stored grant names no authorization server";
}

}  // namespace

// Splits a header such as Bearer realm="x", scope="a b" into realm=x and scope=a b. The first word
// is skipped as the scheme without being compared, and a header with no space after that word
// yields an empty map. Names are trimmed and lower-cased, and a later duplicate name overwrites
// the earlier value.
std::map<std::string, std::string> parse_bearer_challenge(std::string_view header) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    // Skip the scheme name.
    while (at < header.size() && header[at] == ' ') ++at;
    std::size_t scheme_end = header.find(' ', at);
    if (scheme_end == std::string_view::npos) return out;
    at = scheme_end;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ',')) ++at;
        // No further '=' means no further parameter; trailing text such as a bare token is
        // ignored.
        std::size_t eq = header.find('=', at);
        if (eq == std::string_view::npos) break;
        std::string name(header.substr(at, eq - at));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        at = eq + 1;
        while (at < header.size() && header[at] == ' ') ++at;
        std::string value;
        // A quoted value ends at the next unescaped quote; a backslash keeps the character after
        // it, so an escaped quote lands in the value.
        if (at < header.size() && header[at] == '"') {
            ++at;
            while (at < header.size() && header[at] != '"') {
                if (header[at] == '\\' && at + 1 < header.size()) ++at;
                value += header[at++];
            }
            // Steps past the closing quote; the skip of spaces and commas at the top of the loop
            // then reaches the next name.
            ++at;
        } else {
            // An unquoted value runs to the next comma, with trailing spaces trimmed.
            std::size_t end = header.find(',', at);
            if (end == std::string_view::npos) end = header.size();
            value = std::string(header.substr(at, end - at));
            while (!value.empty() && value.back() == ' ') value.pop_back();
            at = end;
        }
        out[std::move(name)] = std::move(value);
    }
    return out;
}

AuthorizationManager::AuthorizationManager(std::string server_url, std::shared_ptr<McpOAuthCredentialStore> store,
                                           OAuthManagerOptions options)
    : m_server_url(std::move(server_url)), m_store(std::move(store)), m_options(std::move(options)) {}

Result<std::shared_ptr<AuthorizationManager>> AuthorizationManager::create(
    std::string server_url, std::shared_ptr<McpOAuthCredentialStore> store, OAuthManagerOptions options) {
    // Only the scheme is checked here; the string is kept exactly as given, and later methods
    // parse it again.
    auto parsed = url::Url::parse(server_url);
    if (!parsed) return fail(parsed.error().message);
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return fail("unsupported URL scheme: " + parsed->scheme());
    return std::make_shared<AuthorizationManager>(std::move(server_url), std::move(store), std::move(options));
}

// When an injected clock is set, it replaces the system clock for every expiry calculation and
// receive time.
std::int64_t AuthorizationManager::now() const {
    if (m_options.now) return m_options.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// These getters each return a copy taken under the lock, so callers never see a half-updated
// value.
AuthorizationManager::Metadata AuthorizationManager::metadata() const {
    std::lock_guard lock(m_mutex);
    return m_metadata;
}

std::optional<OAuthClientConfig> AuthorizationManager::client() const {
    std::lock_guard lock(m_mutex);
    return m_client;
}

std::optional<McpOAuthCredentials> AuthorizationManager::credentials() const {
    std::lock_guard lock(m_mutex);
    return m_credentials;
}

// Affects only later calls to resource(), and so later authorization URLs, exchanges and
// refreshes.
void AuthorizationManager::set_resource(std::optional<std::string> resource) {
    std::lock_guard lock(m_mutex);
    m_resource_override = std::move(resource);
}

std::string AuthorizationManager::resource() const {
    std::lock_guard lock(m_mutex);
    // Precedence: the override, then the resource the protected-resource metadata declares, then
    // the server URL without its fragment; an unparseable URL is returned as given.
    if (m_resource_override) return *m_resource_override;
    if (m_metadata.resource)
        if (auto declared = string_member(*m_metadata.resource, "resource")) return *declared;
    auto parsed = url::Url::parse(m_server_url);
    if (!parsed) return m_server_url;
    parsed->set_fragment(std::nullopt);
    return parsed->to_string();
}

runtime::Task<Result<void>> AuthorizationManager::discover() {
    auto server = url::Url::parse(m_server_url);
    if (!server) co_return fail(server.error().message);

    // The server's challenge may name its metadata document and the scopes it wants. Some
    // servers only challenge a POST, which is then sent with an empty body so that no MCP
    // session starts.
    std::optional<std::string> named_document;
    std::optional<std::string> challenge_scope;
    // GET is tried first, and POST only when GET did not answer 401 with a WWW-Authenticate
    // header. A transport error on either aborts discovery, while any other answer just falls
    // through to the well-known guesses below.
    for (const char* method : {"GET", "POST"}) {
        OAuthHttpRequest probe;
        probe.method = method;
        probe.url = m_server_url;
        probe.headers = {{"Accept", "application/json, text/event-stream"}};
        if (probe.method == "POST") {
            probe.headers.emplace_back("Content-Type", "application/json");
            probe.body = "{}";
        }
        // Redirects are not followed, so the challenge is read from the server's own answer.
        probe.follow_redirects = false;
        probe.allow_http = true;
        auto probing = send_oauth_http(m_options.http, std::move(probe));
        auto probed = co_await std::move(probing);
        if (!probed) co_return fail("HTTP request error: " + probed.error());
        auto header = probed->header("www-authenticate");
        if (probed->status != 401 || !header) continue;
        auto params = parse_bearer_challenge(*header);
        if (auto it = params.find("resource_metadata"); it != params.end()) named_document = it->second;
        if (auto it = params.find("scope"); it != params.end()) challenge_scope = it->second;
        break;
    }

    // Lookup order: the document the challenge named, then the path-specific well-known address
    // (for path /mcp, the well-known name followed by /mcp), then the origin-wide one; the first
    // 200 JSON object wins.
    std::vector<std::string> candidates;
    if (named_document) candidates.push_back(*named_document);
    std::string path = trimmed_path(*server);
    if (!path.empty()) candidates.push_back(server->origin() + "/.well-known/oauth-protected-resource" + path);
    candidates.push_back(server->origin() + "/.well-known/oauth-protected-resource");
    std::optional<json::Json> resource_document;
    for (const auto& candidate : candidates) {
        OAuthHttpRequest request;
        request.url = candidate;
        request.headers = {{"Accept", "application/json"}};
        request.follow_redirects = true;
        // A document the challenge names elsewhere gets no more than any other outside address.
        auto parsed = url::Url::parse(candidate);
        // Plain http is allowed only for addresses on the MCP server's own origin.
        request.allow_http = parsed && parsed->origin() == server->origin();
        auto fetching = send_oauth_http(m_options.http, std::move(request));
        auto fetched = co_await std::move(fetching);
        if (auto document = json_object_of(fetched)) {
            resource_document = std::move(document);
            break;
        }
    }

    // RFC 9728 3.3: a document for another resource is not this server's, and one that names no
    // resource cannot be told apart from one that is not.
    if (resource_document) {
        auto declared = string_member(*resource_document, "resource");
        if (!declared) co_return fail("protected resource metadata names no resource for " + m_server_url);
        auto parsed = url::Url::parse(*declared);
        std::string declared_path = parsed ? trimmed_path(*parsed) : std::string();
        // The declared resource must share the server's origin and be the server's path or a
        // whole-segment parent of it: declared path "" covers "/mcp", "/mc" does not.
        bool covers = parsed && parsed->origin() == server->origin() &&
                      (path == declared_path || path.starts_with(declared_path + "/"));
        if (!covers) co_return fail("protected resource " + *declared + " does not match " + m_server_url);
    }

    // Without a resource document, or without a usable list in it, the MCP server's origin is
    // taken as its authorization server; only the first entry of authorization_servers is used.
    std::string issuer = server->origin();
    if (resource_document) {
        auto servers = resource_document->find("authorization_servers");
        if (servers != resource_document->end() && servers->is_array() && !servers->empty() &&
            (*servers)[0].is_string())
            issuer = (*servers)[0].get<std::string>();
    }
    auto issuer_url = url::Url::parse(issuer);
    if (!issuer_url) co_return fail(std::string(kNoAuthorization));
    // Codes, tokens and client secrets go to the authorization server: never in the clear over
    // the network, whatever the MCP server itself uses.
    if (issuer_url->scheme() == "http" && !is_loopback_host(*issuer_url))
        co_return fail("the authorization server " + issuer + " does not use https");
    std::optional<json::Json> authorization_document;
    for (const auto& candidate : authorization_metadata_urls(*issuer_url)) {
        OAuthHttpRequest request;
        request.url = candidate;
        request.headers = {{"Accept", "application/json"}};
        request.follow_redirects = true;
        auto fetching = send_oauth_http(m_options.http, std::move(request));
        auto fetched = co_await std::move(fetching);
        auto document = json_object_of(fetched);
        // A document counts only when it names both endpoints; authorization_url, exchange_code
        // and access_token dereference them without checking again.
        if (document && string_member(*document, "authorization_endpoint") &&
            string_member(*document, "token_endpoint")) {
            authorization_document = std::move(document);
            break;
        }
    }
    if (!authorization_document) co_return fail(std::string(kNoAuthorization));
    // RFC 8414 3.3: metadata that speaks for another issuer must not be used, or its token
    // endpoint would receive this server's codes and refresh tokens.
    if (auto declared = string_member(*authorization_document, "issuer"); declared && !issuer_covers(*declared, issuer))
        co_return fail("authorization server metadata issuer " + *declared + " does not match " + issuer);

    // All four fields are replaced together and only on success, so a failed discover leaves the
    // earlier metadata intact.
    std::lock_guard lock(m_mutex);
    m_metadata.resource = std::move(resource_document);
    m_metadata.authorization = std::move(authorization_document);
    m_metadata.challenge_scope = std::move(challenge_scope);
    m_metadata.issuer = std::move(issuer);
    co_return Result<void>{};
}

// Passes refreshing=false, so a record without an issuer reports no mismatch here; only a record
// naming another issuer does.
std::optional<std::string> AuthorizationManager::stored_grant_mismatch() const {
    std::lock_guard lock(m_mutex);
    if (!m_credentials) return std::nullopt;
    return grant_mismatch(*m_credentials, m_metadata, false);
}

runtime::Task<Result<bool>> AuthorizationManager::initialize_from_store() {
    auto loading = m_store->load();
    auto loaded = co_await std::move(loading);
    // A store error is passed through; an empty store is not an error and gives false.
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return false;
    std::lock_guard lock(m_mutex);
    m_credentials = std::move(**loaded);
    // The client built from the record holds only the id and the granted scopes, with no secret,
    // redirect URI or registered flag; access_token therefore falls back to the record's
    // registered client for a secret.
    OAuthClientConfig client;
    client.client_id = m_credentials->client_id;
    client.scopes = m_credentials->granted_scopes;
    m_client = std::move(client);
    co_return true;
}

Result<void> AuthorizationManager::configure_client(OAuthClientConfig config) {
    std::lock_guard lock(m_mutex);
    if (!m_metadata.authorization) return fail(std::string(kNoAuthorization));
    // Requires discovery first, so a configured client always has metadata to be used with.
    if (config.client_id.empty()) return fail("client id is empty");
    m_client = std::move(config);
    return {};
}

std::vector<std::string> AuthorizationManager::select_scopes() const {
    std::lock_guard lock(m_mutex);
    // A challenge scope wins outright, even over a non-empty scopes_supported.
    if (m_metadata.challenge_scope) return split_scopes(*m_metadata.challenge_scope);
    std::vector<std::string> out;
    for (const auto* document : {&m_metadata.resource, &m_metadata.authorization}) {
        if (!*document) continue;
        auto listed = (*document)->find("scopes_supported");
        if (listed == (*document)->end() || !listed->is_array()) continue;
        for (const auto& scope : *listed)
            if (scope.is_string()) out.push_back(scope.get<std::string>());
        // The search stops at the first document with a scopes_supported array, even an empty one,
        // so the authorization server's list is read only when the resource document has none.
        break;
    }
    return out;
}

runtime::Task<Result<OAuthClientConfig>> AuthorizationManager::register_client(std::string client_name,
                                                                               std::string redirect_uri,
                                                                               std::vector<std::string> scopes) {
    std::optional<std::string> endpoint;
    {
        std::lock_guard lock(m_mutex);
        // The registration endpoint is copied under the lock, and the request is sent without
        // holding it.
        if (!m_metadata.authorization) co_return fail(std::string(kNoAuthorization));
        endpoint = string_member(*m_metadata.authorization, "registration_endpoint");
    }
    if (!endpoint) co_return fail("Registration failed: Dynamic client registration not supported");
    json::OrderedJson body = json::OrderedJson::object();
    body["client_name"] = client_name;
    body["redirect_uris"] = json::OrderedJson::array({redirect_uri});
    body["grant_types"] = json::OrderedJson::array({"authorization_code", "refresh_token"});
    // Registers as a public client that relies on PKCE; if the server still answers with a
    // client_secret, it is kept below.
    body["token_endpoint_auth_method"] = "none";
    body["response_types"] = json::OrderedJson::array({"code"});
    if (!scopes.empty()) body["scope"] = join(scopes);
    OAuthHttpRequest request;
    request.method = "POST";
    request.url = *endpoint;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body.dump();
    auto sending = send_oauth_http(m_options.http, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail("Registration failed: HTTP request error: " + sent.error());
    // Any 2xx status is accepted, as registration servers commonly answer 201.
    if (sent->status < 200 || sent->status > 299) co_return fail("Registration failed: " + http_failure(*sent));
    auto parsed = json::Json::parse(sent->body, nullptr, false);
    auto client_id = parsed.is_discarded() ? std::nullopt : string_member(parsed, "client_id");
    if (!client_id)
        co_return fail("Registration failed: analyze response error: " +
                       std::string(parsed.is_discarded() ? "the answer is not JSON" : "missing field `client_id`"));
    OAuthClientConfig client;
    client.client_id = *client_id;
    client.client_secret = string_member(parsed, "client_secret");
    client.registered = true;
    client.scopes = std::move(scopes);
    client.redirect_uri = std::move(redirect_uri);
    // The registration replaces any configured client, so later authorization URLs use this id and
    // redirect URI.
    std::lock_guard lock(m_mutex);
    m_client = client;
    co_return client;
}

Result<std::string> AuthorizationManager::authorization_url(const std::vector<std::string>& scopes) {
    // Read before taking m_mutex: resource() locks the same non-recursive mutex, so calling it
    // under the lock would deadlock. exchange_code and access_token do the same.
    std::string res = resource();
    std::lock_guard lock(m_mutex);
    if (!m_metadata.authorization) return fail(std::string(kNoAuthorization));
    if (!m_client) return fail("no OAuth client is configured");
    const json::Json& metadata = *m_metadata.authorization;
    // When the server lists no PKCE methods at all, S256 is sent anyway.
    if (auto methods = metadata.find("code_challenge_methods_supported");
        methods != metadata.end() && methods->is_array()) {
        bool s256_listed = std::any_of(methods->begin(), methods->end(),
                                       [](const json::Json& m) { return m.is_string() && m == "S256"; });
        if (!s256_listed) return fail("the authorization server does not support the PKCE method S256");
    }
    // discover() stored only documents naming this endpoint, so the value is present.
    std::string endpoint = *string_member(metadata, "authorization_endpoint");
    Pending pending;
    // 48 random bytes give a 64-character verifier, inside the 43 to 128 characters RFC 7636
    // allows; the 24-byte state becomes 32 characters.
    pending.verifier = random_text(48);
    pending.scopes = scopes;
    // The value the RFC 9207 iss parameter must later equal; it is captured now, so a later
    // discover cannot change it for this sign-in.
    pending.expected_issuer = string_member(metadata, "issuer");
    std::string state = random_text(24);
    std::vector<std::pair<std::string, std::string>> params = {{"response_type", "code"},
                                                               {"client_id", m_client->client_id},
                                                               {"state", state},
                                                               {"code_challenge", s256(pending.verifier)},
                                                               {"code_challenge_method", "S256"},
                                                               {"redirect_uri", m_client->redirect_uri}};
    if (!scopes.empty()) params.emplace_back("scope", join(scopes));
    params.emplace_back("resource", res);
    // Each call adds an entry, and an entry leaves the map only when exchange_code consumes its
    // state.
    m_pending[state] = std::move(pending);
    // An endpoint that already carries a query gets its parameters appended with '&'.
    char separator = endpoint.find('?') == std::string::npos ? '?' : '&';
    return endpoint + separator + form_encode(params);
}

namespace {

// The token response as the record keeps it: the known members first, the rest as they came.
Result<McpTokenResponse> read_token_response(std::string_view body) {
    // Ordered JSON keeps the server's member order for the members stored in extra.
    auto parsed = json::OrderedJson::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return fail("the answer is not a JSON object");
    McpTokenResponse token;
    auto access = parsed.find("access_token");
    if (access == parsed.end() || !access->is_string()) return fail("missing field `access_token`");
    token.access_token = access->get<std::string>();
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        const std::string& name = it.key();
        if (name == "access_token") continue;
        if (name == "token_type" && it->is_string()) {
            token.token_type = it->get<std::string>();
        } else if (name == "expires_in" && it->is_number() && it->get<double>() >= 0) {
            token.expires_in = static_cast<std::uint64_t>(it->get<double>());
        } else if (name == "refresh_token" && it->is_string()) {
            token.refresh_token = it->get<std::string>();
        } else if (name == "scope" && it->is_string()) {
            token.scope = it->get<std::string>();
        } else {
            token.extra[name] = *it;
        }
    }
    return token;
}

}  // namespace

runtime::Task<Result<void>> AuthorizationManager::exchange_code(std::string code, std::string state,
                                                                std::optional<std::string> iss) {
    Pending pending;
    std::string endpoint;
    OAuthClientConfig client;
    json::Json authorization;
    std::string issuer;
    std::string res = resource();
    {
        std::lock_guard lock(m_mutex);
        // The state is erased before the issuer check, so each state can be exchanged at most
        // once, even when that exchange then fails.
        auto it = m_pending.find(state);
        if (it == m_pending.end() || !m_metadata.authorization || !m_client)
            co_return fail("Internal error: Authorization state not found");
        pending = std::move(it->second);
        m_pending.erase(it);
        const json::Json& metadata = *m_metadata.authorization;
        auto declared = metadata.find("authorization_response_iss_parameter_supported");
        // The iss check runs only when the metadata sets the support flag to true; otherwise any
        // iss, or none, is accepted.
        if (declared != metadata.end() && declared->is_boolean() && declared->get<bool>()) {
            std::string expected = pending.expected_issuer.value_or("");
            if (!iss) co_return fail("Authorization server response missing required issuer: expected " + expected);
            if (*iss != expected)
                co_return fail("Authorization server issuer mismatch: expected " + expected + ", received " + *iss);
        }
        // Endpoint, client, metadata and issuer are copied so that the request can be built and
        // awaited without the lock.
        endpoint = *string_member(metadata, "token_endpoint");
        client = *m_client;
        authorization = metadata;
        issuer = discovered_issuer(m_metadata);
    }
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                             {"code", code},
                                                             {"redirect_uri", client.redirect_uri},
                                                             {"code_verifier", pending.verifier}};
    OAuthHttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // Client authentication may add to the form or set the Basic header; the resource indicator is
    // appended after it.
    authenticate_client(authorization, client.client_id, client.client_secret, request, form);
    form.emplace_back("resource", res);
    request.body = form_encode(form);
    auto sending = send_oauth_http(m_options.http, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail("OAuth token exchange failed: " + sent.error());
    if (sent->status < 200 || sent->status > 299) co_return fail("OAuth token exchange failed: " + http_failure(*sent));
    auto token = read_token_response(sent->body);
    if (!token) co_return fail("OAuth token exchange failed: " + token.error().message);

    McpOAuthCredentials record;
    record.client_id = client.client_id;
    // Scopes come from the token response when it names any, otherwise from those requested for
    // this state.
    record.granted_scopes = token->scope ? split_scopes(*token->scope) : pending.scopes;
    record.token_response = std::move(*token);
    record.token_received_at = now();
    // Binds the grant to this authorization server for every later refresh, in this run or
    // after a restart.
    record.issuer = std::move(issuer);
    // Only a registered client's secret is stored with the grant; a configured client's secret is
    // not written to the record.
    if (client.registered && client.client_secret)
        record.registered_client = connectors::mcp::McpRegisteredClient{client.client_id, *client.client_secret};
    // The record is saved before it replaces m_credentials, so a failed save leaves the in-memory
    // grant as it was.
    auto saving = m_store->save(record);
    auto saved = co_await std::move(saving);
    if (!saved) co_return fail("OAuth token exchange failed: " + saved.error().message);
    std::lock_guard lock(m_mutex);
    m_credentials = std::move(record);
    co_return Result<void>{};
}

runtime::Task<std::expected<std::string, TokenFailure>> AuthorizationManager::access_token() {
    // A token counts as expired only when both expires_in and the receive time are known. For
    // example, a token received at 1000 with expires_in 3600 and a 60 s margin is expired from
    // now() = 4540 on.
    auto usable = [this]() -> std::optional<std::string> {
        std::lock_guard lock(m_mutex);
        if (!m_credentials || !m_credentials->token_response) return std::nullopt;
        const auto& token = *m_credentials->token_response;
        bool expired = token.expires_in && m_credentials->token_received_at &&
                       now() + m_options.refresh_margin.count() >=
                           *m_credentials->token_received_at + static_cast<std::int64_t>(*token.expires_in);
        // Without a refresh token an expired token is still tried: the server has the last word.
        if (!expired || !token.refresh_token) return token.access_token;
        return std::nullopt;
    };
    if (auto token = usable()) co_return *token;

    // Refreshes are serialized by a FIFO lock that is held across the network request, while
    // m_mutex is taken only for short copies inside it.
    auto locking = m_refresh_lock.acquire();
    auto guard = co_await std::move(locking);
    // Another request may have refreshed while this one waited.
    if (auto token = usable()) co_return *token;

    McpOAuthCredentials record;
    std::string endpoint;
    json::Json authorization;
    std::optional<std::string> secret;
    std::string res = resource();
    {
        std::lock_guard lock(m_mutex);
        // Reported as refused, like a rejected grant, rather than as an unreachable server.
        if (!m_credentials || !m_credentials->token_response)
            co_return std::unexpected(TokenFailure{true, "no OAuth token is stored"});
        if (!m_metadata.authorization)
            co_return std::unexpected(TokenFailure{false, "token refresh failed: " + std::string(kNoAuthorization)});
        record = *m_credentials;
        // Nothing of the grant goes to a server it was not issued by.
        if (auto mismatch = grant_mismatch(record, m_metadata, true))
            co_return std::unexpected(TokenFailure{true, "token refresh failed: " + *mismatch});
        authorization = *m_metadata.authorization;
        endpoint = *string_member(authorization, "token_endpoint");
        // The secret comes from the configured client when its id matches the record's, else from
        // the registered client stored with the record under the same id; with neither, the
        // request carries only client_id.
        if (m_client && m_client->client_id == record.client_id) secret = m_client->client_secret;
        if (!secret && record.registered_client && record.registered_client->client_id == record.client_id)
            secret = record.registered_client->client_secret;
    }
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", *record.token_response->refresh_token}};
    OAuthHttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    authenticate_client(authorization, record.client_id, secret, request, form);
    form.emplace_back("resource", res);
    request.body = form_encode(form);
    auto sending = send_oauth_http(m_options.http, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(TokenFailure{false, "token refresh failed: " + sent.error()});
    if (sent->status < 200 || sent->status > 299)
        co_return std::unexpected(
            TokenFailure{sent->status == 400 || sent->status == 401, "token refresh failed: " + http_failure(*sent)});
    auto token = read_token_response(sent->body);
    if (!token) co_return std::unexpected(TokenFailure{false, "token refresh failed: " + token.error().message});
    // A server that does not rotate refresh tokens sends none: the old one stays good.
    std::optional<std::string> old_refresh = record.token_response->refresh_token;
    if (!token->refresh_token) token->refresh_token = old_refresh;
    // Granted scopes are replaced only when the refresh answer names a scope.
    if (token->scope) record.granted_scopes = split_scopes(*token->scope);
    record.token_response = std::move(*token);
    record.token_received_at = now();
    auto saving = m_store->save(record);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(TokenFailure{false, "token refresh failed: " + saved.error().message});
    // Copied before the record is moved into m_credentials.
    std::string access = record.token_response->access_token;
    {
        std::lock_guard lock(m_mutex);
        m_credentials = std::move(record);
    }
    co_return access;
}

}  // namespace ovra::tools::oauth
