/*
 * Manages the keychain items that belong to one MCP server. It derives each item's key from the
 * server id, and it fingerprints the server's destination as the SHA-256 of a canonical JSON
 * description of its transport. `BoundSecretStore` wraps an account store and uses a binding item
 * to tie saved secrets to that fingerprint. Secrets are read only while the binding matches, and
 * the first write after a mismatch wipes the server's old items. The OAuth record is written as
 * JSON and read back with errors that name fields and types but never values.
 * `McpOAuthCredentialStore` keeps that record under the bare `mcp-{id}` key, through the bound
 * store.
 */
#include "tools/connectors/mcp/mcp_credentials.hpp"

#include "common/log.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ovra::tools::connectors::mcp {
namespace {

using json::Json;
using json::OrderedJson;

// Log target for the warning about unbound credentials.
constexpr std::string_view kCredentialsTarget = "ovra_lib::tools::connectors::mcp::credentials";

// Lowercase hex, two characters per byte with the high nibble first: byte 0xAB becomes "ab". A
// SHA-256 digest of 32 bytes gives 64 characters.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

// The bare prefix is also the key of the OAuth record. The other keys add a suffix, e.g. server
// "gh" with header "Authorization" gives "mcp-gh:header:Authorization".
std::string mcp_key_prefix(std::string_view server_id) {
    return "mcp-" + std::string(server_id);
}
std::string mcp_binding_key(std::string_view server_id) {
    return mcp_key_prefix(server_id) + ":binding";
}
std::string mcp_token_key(std::string_view server_id) {
    return mcp_key_prefix(server_id) + ":token";
}
std::string mcp_client_secret_key(std::string_view server_id) {
    return mcp_key_prefix(server_id) + ":client_secret";
}
std::string mcp_env_key(std::string_view server_id, std::string_view name) {
    return mcp_key_prefix(server_id) + ":env:" + std::string(name);
}
std::string mcp_header_key(std::string_view server_id, std::string_view name) {
    return mcp_key_prefix(server_id) + ":header:" + std::string(name);
}

// Stdio gives ["stdio", command, args, env], and HTTP gives ["http", url, auth kind]. The env
// object is unordered, so the same variables in a different order give the same text. A change of
// command, args, env, URL or auth kind gives different text.
std::string mcp_credential_destination_json(const McpServerConfig& server) {
    // Json (not OrderedJson) writes object members in ascending byte order of their names.
    Json destination = Json::array();
    if (const auto* s = std::get_if<StdioTransport>(&server.transport)) {
        Json env = Json::object();
        for (const auto& [name, value] : s->env) env[name] = value;
        destination = Json::array({"stdio", s->command, s->args, env});
    } else {
        const auto& h = std::get<HttpTransport>(server.transport);
        destination = Json::array({"http", h.url, std::string(http_auth_kind(h.auth))});
    }
    return json::to_compact(destination);
}

// Only this hash is stored as the binding, and the bound store compares it for equality.
std::string mcp_credential_destination(const McpServerConfig& server) {
    return sha256_hex(mcp_credential_destination_json(server));
}

// Always lists the four base keys of `server_id`, then adds each configuration's keys under that
// configuration's own id. Stdio adds only its secret env items, token auth adds its token, and
// headers auth and OAuth add the three base items, with headers auth also adding one item per
// header. Sorting and deduplication keep one copy of each key, e.g. an OAuth configuration with
// the same id adds three keys that are already listed.
std::vector<std::string> mcp_credential_item_names(std::string_view server_id,
                                                   std::span<const McpServerConfig> configurations) {
    std::vector<std::string> names{mcp_key_prefix(server_id), mcp_token_key(server_id),
                                   mcp_client_secret_key(server_id), mcp_binding_key(server_id)};
    for (const auto& config : configurations) {
        const std::string& q = config.id;
        if (const auto* s = std::get_if<StdioTransport>(&config.transport)) {
            for (const auto& name : s->secret_env) names.push_back(mcp_env_key(q, name));
            continue;
        }
        const auto& auth = std::get<HttpTransport>(config.transport).auth;
        if (std::holds_alternative<TokenAuth>(auth)) {
            names.push_back(mcp_token_key(q));
        } else if (const auto* h = std::get_if<HeadersAuth>(&auth)) {
            names.push_back(mcp_key_prefix(q));
            names.push_back(mcp_token_key(q));
            names.push_back(mcp_client_secret_key(q));
            for (const auto& header : h->headers) names.push_back(mcp_header_key(q, header.name));
        } else if (std::holds_alternative<OAuthAuth>(auth)) {
            names.push_back(mcp_key_prefix(q));
            names.push_back(mcp_token_key(q));
            names.push_back(mcp_client_secret_key(q));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Removes the keys in order and stops at the first failure. Keys removed before it stay removed,
// and the error carries the store's message after a fixed prefix.
runtime::Task<Result<void>> delete_mcp_credential_items(std::shared_ptr<keychain::SecretStore> store,
                                                        std::vector<std::string> keys) {
    for (auto& key : keys) {
        auto task = store->remove(key);
        auto removed = co_await std::move(task);
        if (!removed) co_return fail("could not clear stored credentials: " + removed.error().message);
    }
    co_return Result<void>();
}

// Removes every item of the server across all the given configurations.
runtime::Task<Result<void>> clear_mcp_credentials(std::shared_ptr<keychain::SecretStore> store, std::string server_id,
                                                  std::vector<McpServerConfig> configurations) {
    auto names = mcp_credential_item_names(server_id, configurations);
    auto task = delete_mcp_credential_items(std::move(store), std::move(names));
    co_return co_await std::move(task);
}

// --- BoundSecretStore ---------------------------------------------------------------------------

BoundSecretStore::BoundSecretStore(std::shared_ptr<keychain::SecretStore> inner, McpServerConfig server)
    : m_inner(std::move(inner)),
      m_server(std::move(server)),
      m_binding_key(mcp_binding_key(m_server.id)),
      m_destination(mcp_credential_destination(m_server)) {}

std::shared_ptr<BoundSecretStore> BoundSecretStore::create(std::shared_ptr<keychain::SecretStore> inner,
                                                           McpServerConfig server) {
    return std::make_shared<BoundSecretStore>(std::move(inner), std::move(server));
}

// If the binding matches, this is a plain write. If a binding exists for another destination, the
// server's other items are removed first. With no binding, nothing is removed; the binding is
// written and then the secret.
runtime::Task<Result<void>> BoundSecretStore::store(std::string key, std::string secret) {
    auto load_binding = m_inner->load(m_binding_key);
    auto binding = co_await std::move(load_binding);
    if (!binding) co_return std::unexpected(std::move(binding.error()));
    if (*binding && **binding == m_destination) {
        auto write = m_inner->store(std::move(key), std::move(secret));
        co_return co_await std::move(write);
    }
    if (*binding) {
        // The server now points elsewhere: what was stored for the old destination must not
        // outlive the move. The binding goes last, so a failed delete is retried next time.
        McpServerConfig configs[] = {m_server};
        for (auto& name : mcp_credential_item_names(m_server.id, configs)) {
            if (name == m_binding_key) continue;
            auto remove = m_inner->remove(name);
            auto removed = co_await std::move(remove);
            if (!removed) co_return std::unexpected(std::move(removed.error()));
        }
    }
    // The binding is written before the secret, so after a successful store a load finds a
    // matching binding.
    auto write_binding = m_inner->store(m_binding_key, m_destination);
    auto bound = co_await std::move(write_binding);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    auto write = m_inner->store(std::move(key), std::move(secret));
    co_return co_await std::move(write);
}

// A missing or mismatched binding is not an error. The caller gets no secret, with a warning
// logged, until a store rebinds.
runtime::Task<Result<std::optional<std::string>>> BoundSecretStore::load(std::string key) {
    auto load_binding = m_inner->load(m_binding_key);
    auto binding = co_await std::move(load_binding);
    if (!binding) co_return std::unexpected(std::move(binding.error()));
    if (*binding && **binding == m_destination) {
        auto read = m_inner->load(std::move(key));
        co_return co_await std::move(read);
    }
    log::get(kCredentialsTarget)
        ->warn("mcp-{}: saved credentials aren't bound to this destination; reconnect to use it", m_server.id);
    co_return std::optional<std::string>();
}

// No binding check, so items can be cleared whatever destination they were saved for.
runtime::Task<Result<void>> BoundSecretStore::remove(std::string key) {
    auto task = m_inner->remove(std::move(key));
    co_return co_await std::move(task);
}

// --- OAuth record -------------------------------------------------------------------------------

OrderedJson mcp_oauth_credentials_to_json(const McpOAuthCredentials& record) {
    // Members are written in a fixed order. Unset optional token fields are left out, while unset
    // `token_response`, `token_received_at` and `issuer` are written as null. Extra token members
    // are copied only when they don't collide with a named field, so the named values win.
    OrderedJson out = OrderedJson::object();
    out["client_id"] = record.client_id;
    if (record.token_response) {
        const auto& t = *record.token_response;
        OrderedJson response = OrderedJson::object();
        response["access_token"] = t.access_token;
        response["token_type"] = t.token_type;
        if (t.expires_in) response["expires_in"] = *t.expires_in;
        if (t.refresh_token) response["refresh_token"] = *t.refresh_token;
        if (t.scope) response["scope"] = *t.scope;
        if (t.extra.is_object())
            for (auto it = t.extra.begin(); it != t.extra.end(); ++it)
                if (!response.contains(it.key())) response[it.key()] = it.value();
        out["token_response"] = std::move(response);
    } else {
        out["token_response"] = nullptr;
    }
    out["granted_scopes"] = record.granted_scopes;
    out["token_received_at"] = record.token_received_at ? OrderedJson(*record.token_received_at) : OrderedJson(nullptr);
    out["issuer"] = record.issuer ? OrderedJson(*record.issuer) : OrderedJson(nullptr);
    if (record.registered_client)
        out["registered_client"] = {{"client_id", record.registered_client->client_id},
                                    {"client_secret", record.registered_client->client_secret}};
    return out;
}

namespace {

// A missing or null member gives an empty value. Any other non-string member is an error that
// names its type only.
Result<std::optional<std::string>> optional_text_member(const OrderedJson& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(json::invalid_type_without_value(it->type(), "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// Checks both required strings before reading either. `expires_in` must be an unsigned integer, so
// a negative or fractional value fails. Every unnamed member goes into `extra`, which lets a load
// and save keep members unknown to this code.
Result<McpTokenResponse> token_response_from_json(const OrderedJson& v) {
    if (!v.is_object()) return fail(json::invalid_type_without_value(v.type(), "struct StandardTokenResponse"));
    McpTokenResponse t;
    for (auto key : {"access_token", "token_type"}) {
        auto it = v.find(key);
        if (it == v.end()) return fail(json::missing_field(key));
        if (!it->is_string()) return fail(json::invalid_type_without_value(it->type(), "a string"));
    }
    t.access_token = v["access_token"].get<std::string>();
    t.token_type = v["token_type"].get<std::string>();
    if (auto it = v.find("expires_in"); it != v.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return fail(json::invalid_type_without_value(it->type(), "u64"));
        t.expires_in = it->get<std::uint64_t>();
    }
    OVRA_TRY(t.refresh_token, optional_text_member(v, "refresh_token"));
    OVRA_TRY(t.scope, optional_text_member(v, "scope"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        const auto& k = it.key();
        if (k == "access_token" || k == "token_type" || k == "expires_in" || k == "refresh_token" || k == "scope")
            continue;
        t.extra[k] = it.value();
    }
    return t;
}

}  // namespace

// A damaged record's errors reach the page and the model: they name fields and kinds of value,
// never a value, since the record holds tokens and secrets.
Result<McpOAuthCredentials> parse_mcp_oauth_credentials(std::string_view text) {
    // Parsing is strict, and the record must be an object.
    OVRA_TRY(OrderedJson v, json::parse_strict_ordered(text));
    if (!v.is_object()) return fail(json::invalid_type_without_value(v.type(), "struct StoredCredentials"));
    McpOAuthCredentials record;
    auto id = v.find("client_id");
    if (id == v.end()) return fail(json::missing_field("client_id"));
    if (!id->is_string()) return fail(json::invalid_type_without_value(id->type(), "a string"));
    record.client_id = id->get<std::string>();
    // A null `token_response` counts the same as an absent one: the record then has no token.
    if (auto it = v.find("token_response"); it != v.end() && !it->is_null()) {
        OVRA_TRY(auto t, token_response_from_json(*it));
        record.token_response = std::move(t);
    }
    if (auto it = v.find("granted_scopes"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return fail(json::invalid_type_without_value(it->type(), "a sequence"));
        for (const auto& s : *it) {
            if (!s.is_string()) return fail(json::invalid_type_without_value(s.type(), "a string"));
            record.granted_scopes.push_back(s.get<std::string>());
        }
    }
    if (auto it = v.find("token_received_at"); it != v.end() && !it->is_null()) {
        // Any JSON integer is accepted, including a negative one, and kept as a 64-bit signed
        // value.
        if (!it->is_number_integer()) return fail(json::invalid_type_without_value(it->type(), "u64"));
        record.token_received_at = it->get<std::int64_t>();
    }
    OVRA_TRY(record.issuer, optional_text_member(v, "issuer"));
    if (auto it = v.find("registered_client"); it != v.end() && !it->is_null()) {
        // These messages are written by hand in the same style, naming only the field, never its
        // value.
        if (!it->is_object()) return fail("invalid type for `registered_client`, expected an object");
        McpRegisteredClient client;
        for (auto [key, field] :
             {std::pair{"client_id", &client.client_id}, std::pair{"client_secret", &client.client_secret}}) {
            auto member = it->find(key);
            if (member == it->end()) return fail(json::missing_field(key));
            if (!member->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
            *field = member->get<std::string>();
        }
        record.registered_client = std::move(client);
    }
    return record;
}

// `store` must be non-null because it is dereferenced here. The record key is the bare `mcp-{id}`
// prefix of the bound server.
McpOAuthCredentialStore::McpOAuthCredentialStore(std::shared_ptr<BoundSecretStore> store)
    : m_store(std::move(store)), m_key(mcp_key_prefix(m_store->server_id())) {}

// No stored text, or an unbound destination, gives an empty result. Text that fails to parse is
// reported with a fixed message that holds none of its content, and the parse error is returned.
runtime::Task<Result<std::optional<McpOAuthCredentials>>> McpOAuthCredentialStore::load() const {
    auto task = m_store->load(m_key);
    auto loaded = co_await std::move(task);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::optional<McpOAuthCredentials>();
    auto record = parse_mcp_oauth_credentials(**loaded);
    if (!record) {
        reporting::report_failure(reporting::kCredentialsCategory, "Credential decoding failed");
        co_return std::unexpected(std::move(record.error()));
    }
    co_return std::optional<McpOAuthCredentials>(std::move(*record));
}

// `dump` can throw, e.g. on a string that is not valid UTF-8. The exception is reported and
// returned as an error instead of escaping the coroutine. Saving goes through the bound store, so
// the first save after a destination change wipes the old items.
runtime::Task<Result<void>> McpOAuthCredentialStore::save(McpOAuthCredentials record) const {
    std::string text;
    try {
        text = mcp_oauth_credentials_to_json(record).dump();
    } catch (const std::exception& e) {
        reporting::report_failure(reporting::kCredentialsCategory, "Credential serialization failed");
        co_return fail(e.what());
    }
    auto task = m_store->store(m_key, std::move(text));
    co_return co_await std::move(task);
}

// Removes only the record item; the token, client secret and other items of the server stay.
runtime::Task<Result<void>> McpOAuthCredentialStore::clear() const {
    auto task = m_store->remove(m_key);
    co_return co_await std::move(task);
}

}  // namespace ovra::tools::connectors::mcp
