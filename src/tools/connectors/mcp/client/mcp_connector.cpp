/*
 * Turns one configured MCP server into a Connector. Building probes the stored credentials and
 * fills the tool list from the on-disk cache. The first call or open starts a live session under
 * m_session_lock. The session runs over stdio, spawning the resolved command with its secret
 * environment, or over HTTP with static headers, a stored token, custom secret headers, or OAuth
 * with a bearer refreshed per request. It is handshaken under a time limit, and its tools are
 * listed, mapped, cached and installed. Tool calls reuse that session under the same lock, each
 * with its own limit. The credential methods store secrets, re-probe the store, run OAuth sign-in,
 * and remove keys.
 */
#include "tools/connectors/mcp/client/mcp_connector.hpp"

#include "common/log.hpp"
#include "core/app_info.hpp"
#include "feature_flags/desktop_feature_flags.hpp"
#include "tools/child_process/tool_command.hpp"
#include "tools/command_path/command_path.hpp"
#include "tools/connectors/mcp/client/http_transport.hpp"
#include "tools/connectors/mcp/client/mcp_client.hpp"
#include "tools/connectors/mcp/client/stdio_transport.hpp"
#include "tools/connectors/mcp/mcp_tools.hpp"

#include <strings.h>
#include <algorithm>
#include <mutex>

namespace ovra::tools::connectors::mcp {

runtime::Task<std::shared_ptr<Connector>> build_mcp_connector(McpServerConfig server,
                                                              std::shared_ptr<keychain::SecretStore> secrets,
                                                              std::string account_id) {
    // Only turns the concrete connector into the Connector interface; McpConnectorOptions keep
    // their defaults.
    auto building = client::McpConnector::build(std::move(server), std::move(secrets), std::move(account_id));
    std::shared_ptr<Connector> connector = co_await std::move(building);
    co_return connector;
}

}  // namespace ovra::tools::connectors::mcp

namespace ovra::tools::connectors::mcp::client {

namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::connectors::mcp";
// Sessions configure a known client with the first loopback port: the redirect URI only has to
// be one the client was registered with, no browser comes back to it.
constexpr std::uint16_t kSessionRedirectPort = 9876;

// An unreadable store gives StorageUnavailable, and a missing or empty value gives NotConnected.
McpCredentialStatus status_of(const Result<std::optional<std::string>>& loaded) {
    if (!loaded) return McpCredentialStatus::StorageUnavailable;
    if (!*loaded || (*loaded)->empty()) return McpCredentialStatus::NotConnected;
    return McpCredentialStatus::Ready;
}

// Keeps whichever status has the greater underlying value. Probing starts from Ready and folds in
// each key's status, so the order of the enumerators decides which outcome wins.
McpCredentialStatus combine(McpCredentialStatus a, McpCredentialStatus b) {
    return static_cast<McpCredentialStatus>(std::max(static_cast<int>(a), static_cast<int>(b)));
}

// "30s" for whole seconds, "250ms" otherwise.
std::string render_duration(runtime::Duration duration) {
    // duration_cast truncates, so 1500.7 ms renders as "1500ms" and 30000 ms renders as "30s".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

// Removes every entry whose name matches the new one, compared case-insensitively (ASCII letters
// only). The new name is then appended with its own spelling. For example, adding "Authorization"
// over an existing "authorization" entry leaves only the new entry, at the end.
void put_header(HeaderList& headers, std::string name, std::string value) {
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    std::string key = lower(name);
    std::erase_if(headers, [&](const auto& entry) { return lower(entry.first) == key; });
    headers.emplace_back(std::move(name), std::move(value));
}

// A store error becomes execution_failed with the store's message. An absent or empty value
// becomes not_authenticated.
std::expected<std::string, ToolError> required_secret(const Result<std::optional<std::string>>& loaded) {
    if (!loaded) return std::unexpected(ToolError::execution_failed(loaded.error().message));
    if (!*loaded || (*loaded)->empty()) return std::unexpected(ToolError::not_authenticated());
    return **loaded;
}

// A refused token mid-session is a failure of the connection too: the pipeline then closes the
// session and retries, and the new session's start applies the stored-credential rules.
bool is_transport_failure(const ClientError& error) {
    return error.is_transport_failure() || error.kind == ClientError::Kind::Unauthorized;
}

// The Authorization header of an OAuth session: the current token, refreshed when it expired. A
// refresh the server turned down reads like its 401, so the stored record is dropped.
runtime::Task<ClientResult<std::string>> bearer_header(std::shared_ptr<oauth::AuthorizationManager> manager) {
    auto asking = manager->access_token();
    auto token = co_await std::move(asking);
    if (!token) {
        // A refused refresh is reported as Unauthorized; any other token failure is reported as
        // send_failed with the manager's message.
        if (token.error().refused)
            co_return std::unexpected(ClientError{ClientError::Kind::Unauthorized, token.error().message});
        co_return std::unexpected(ClientError::send_failed(token.error().message));
    }
    co_return "Bearer " + *token;
}

}  // namespace

// Empty values are skipped rather than sent. Each name and value is validated before it is added.
// A later name that equals an earlier one case-insensitively replaces it, through put_header.
std::expected<HeaderList, ToolError> build_mcp_request_headers(const StringMap& request_headers) {
    HeaderList headers;
    for (const auto& [name, value] : request_headers) {
        if (value.empty()) continue;
        if (auto problem = header_name_problem(name))
            return std::unexpected(
                ToolError::execution_failed("invalid request header name '" + name + "': " + *problem));
        if (auto problem = header_value_problem(value))
            return std::unexpected(
                ToolError::execution_failed("invalid request header value for '" + name + "': " + *problem));
        put_header(headers, name, value);
    }
    return headers;
}

// Gathers the store keys the transport needs and folds each load into the status. Stdio with no
// secret_env and NoAuth have no keys and stay Ready. HeadersAuth with no headers configured starts
// at NotConnected.
runtime::Task<McpCredentialStatus> probe_mcp_credentials(McpServerConfig server,
                                                         std::shared_ptr<keychain::SecretStore> secrets) {
    std::vector<std::string> keys;
    McpCredentialStatus status = McpCredentialStatus::Ready;
    if (auto* stdio = std::get_if<mcp::StdioTransport>(&server.transport)) {
        for (const auto& name : stdio->secret_env) keys.push_back(mcp_env_key(server.id, name));
    } else {
        const auto& http = std::get<mcp::HttpTransport>(server.transport);
        if (std::holds_alternative<TokenAuth>(http.auth)) {
            keys.push_back(mcp_token_key(server.id));
        } else if (auto* headers = std::get_if<HeadersAuth>(&http.auth)) {
            if (headers->headers.empty()) status = McpCredentialStatus::NotConnected;
            for (const auto& header : headers->headers) keys.push_back(mcp_header_key(server.id, header.name));
        } else if (std::holds_alternative<OAuthAuth>(http.auth)) {
            // OAuth is probed through the single record named by the server's key prefix, which is
            // the same key that initialise and start_oauth_http remove when a grant is refused.
            keys.push_back(mcp_key_prefix(server.id));
        }
    }
    // Every item is read even after a missing one, in order.
    for (auto& key : keys) {
        auto loading = secrets->load(std::move(key));
        auto loaded = co_await std::move(loading);
        status = combine(status, status_of(loaded));
    }
    co_return status;
}

// Returns nothing when the presets flag is unset; otherwise it returns the servers whose id is
// listed, in their input order.
std::vector<McpServerConfig> select_experimental_mcp_servers(const std::vector<McpServerConfig>& servers) {
    std::vector<McpServerConfig> selected;
    auto presets = feature_flags::experimental_connector_presets();
    if (!presets) return selected;
    for (const auto& server : servers)
        if (std::find(presets->begin(), presets->end(), server.id) != presets->end()) selected.push_back(server);
    return selected;
}

// --- building
// ---------------------------------------------------------------------------------

runtime::Task<std::shared_ptr<McpConnector>> McpConnector::build(McpServerConfig server,
                                                                 std::shared_ptr<keychain::SecretStore> secrets,
                                                                 std::string account_id, McpConnectorOptions options) {
    std::shared_ptr<McpConnector> connector(new McpConnector());
    connector->m_id = mcp_key_prefix(server.id);
    connector->m_account_id = std::move(account_id);
    connector->m_options = options;
    // The probe and every later load and store go through this store bound to the server.
    connector->m_secrets = BoundSecretStore::create(std::move(secrets), server);
    auto probing = probe_mcp_credentials(server, connector->m_secrets);
    connector->m_status = co_await std::move(probing);
    auto flag = featured_mcp_flag(server);
    connector->m_featured = flag.featured;
    connector->m_preset = flag.preset;
    McpToolCache cache{connector->m_account_id, server.id};
    // The cache file is read on a blocking worker, not on the coroutine's thread.
    auto loading = runtime::run_blocking([cache] { return load_mcp_tool_cache(cache); });
    auto cached = co_await std::move(loading);
    connector->m_tools = prepare_cached_mcp_tools(server.id, std::move(cached), connector->m_featured);
    // server is moved in last, because every earlier step still reads its fields.
    connector->m_server = std::move(server);
    co_return connector;
}

namespace {
runtime::Task<void> close_client(std::shared_ptr<McpClient> client) {
    auto closing = client->close();
    co_await std::move(closing);
}
}  // namespace

McpConnector::~McpConnector() {
    // A session still in the slot ends with us; its transport kills the server's
    // group.
    if (m_session) runtime::spawn(close_client(std::move(m_session)));
}

// Stdio needs credentials only when it names secret_env. HTTP needs them for any auth other than
// NoAuth.
bool McpConnector::needs_credentials() const {
    if (auto* stdio = std::get_if<mcp::StdioTransport>(&m_server.transport)) return !stdio->secret_env.empty();
    return !std::holds_alternative<NoAuth>(std::get<mcp::HttpTransport>(m_server.transport).auth);
}

McpCredentialStatus McpConnector::credential_status() const {
    std::shared_lock lock(m_status_mutex);
    return m_status;
}

void McpConnector::set_credential_status(McpCredentialStatus status) {
    std::unique_lock lock(m_status_mutex);
    m_status = status;
}

int McpConnector::session_process_group() const {
    // Holds the stdio child's pid while that session starts or runs; a failed start and close set
    // it back to -1.
    return m_session_group.load();
}

// --- Connector
// ----------------------------------------------------------------------------------

ConnectorDescriptor McpConnector::descriptor() const {
    // The descriptor version is fixed at "1.0.0". Stdio reports its command, args, plain env and
    // the names in secret_env, while HTTP reports only its URL.
    ConnectorDescriptor d;
    d.id = m_id;
    d.display_name = m_server.display_name;
    d.description = m_server.description;
    d.version = "1.0.0";
    d.icon = connector_icon_svg(m_id);
    json::OrderedJson transport;
    if (auto* stdio = std::get_if<mcp::StdioTransport>(&m_server.transport)) {
        // Starting from an explicit object makes an empty env render as {} rather than null.
        json::OrderedJson env = json::OrderedJson::object();
        for (const auto& [name, value] : stdio->env) env[name] = value;
        transport = {{"transport", "stdio"},
                     {"command", stdio->command},
                     {"args", stdio->args},
                     {"env", env},
                     {"secret_env", stdio->secret_env}};
    } else {
        transport = {{"transport", "http"}, {"url", std::get<mcp::HttpTransport>(m_server.transport).url}};
    }
    d.auth = ConnectorAuth::mcp_server(std::move(transport));
    return d;
}

std::vector<ToolDefinition> McpConnector::tools() const {
    std::shared_lock lock(m_tools_mutex);
    return m_tools;
}

void McpConnector::replace_tools(std::vector<ToolDefinition> tools) {
    std::unique_lock lock(m_tools_mutex);
    m_tools = std::move(tools);
}

std::optional<std::string> McpConnector::status() const {
    // Connectors that need no credentials report no status, and Ready reports none either.
    if (!needs_credentials()) return std::nullopt;
    switch (credential_status()) {
        case McpCredentialStatus::NotConnected:
            return "Not connected";
        case McpCredentialStatus::StorageUnavailable:
            return "Secure storage is unavailable";
        case McpCredentialStatus::Ready:
            break;
    }
    return std::nullopt;
}

// A tool that is not listed, or has a hint unset, counts as not read-only and open-world. outbound
// is false only for a featured connector's tool that is read-only and not open-world. For example,
// featured with read_only true and open_world false gives false; any tool of an unfeatured
// connector gives true.
ToolHints McpConnector::tool_hints(std::string_view tool_name) const {
    bool read_only = false;
    bool open = true;
    {
        // Looked at in place: the list may be long, and a copy per question adds up.
        std::shared_lock lock(m_tools_mutex);
        for (const auto& tool : m_tools) {
            if (tool.name != tool_name) continue;
            read_only = tool.read_only.value_or(false);
            open = tool.open_world.value_or(true);
            break;
        }
    }
    ToolHints hints;
    hints.reads.private_data = true;
    hints.reads.service = true;
    hints.outbound = !(m_featured && read_only) || open;
    return hints;
}

bool McpConnector::is_read_only_call(std::string_view tool_name, const json::Json& input) const {
    // Only a preset connector, given an object input with a string "operation", can report a
    // read-only call; the preset then decides per tool and operation.
    if (!m_preset || !input.is_object()) return false;
    auto operation = input.find("operation");
    if (operation == input.end() || !operation->is_string()) return false;
    return preset_operation_is_read_only(*m_preset, tool_name, operation->get<std::string>());
}

// Allowed only when the named tool is in the current list and marked read_only true. Unknown tools
// are denied.
std::expected<void, ToolError> McpConnector::check_read_only(std::string_view tool_name) const {
    {
        std::shared_lock lock(m_tools_mutex);
        for (const auto& tool : m_tools)
            if (tool.name == tool_name && tool.read_only.value_or(false)) return {};
    }
    return std::unexpected(ToolError::access_denied(std::string(kReadOnlyAccessDenied)));
}

runtime::Task<ToolResult> McpConnector::call(std::string tool_name, json::Json input) {
    // The extra reference keeps the connector alive across every await of the call.
    auto self = shared_from_this();
    auto ensuring = self->ensure_session();
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return std::unexpected(std::move(ensured.error()));
    auto running = self->run_tool_call(std::move(tool_name), std::move(input));
    co_return co_await std::move(running);
}

runtime::Task<ToolResult> McpConnector::call_read_only(std::string tool_name, json::Json input) {
    auto self = shared_from_this();
    auto ensuring = self->ensure_session();
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return std::unexpected(std::move(ensured.error()));
    // The check runs after ensure_session, so it reads the tool list that a live session installed
    // rather than the cached one.
    if (auto allowed = self->check_read_only(tool_name); !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    auto running = self->run_tool_call(std::move(tool_name), std::move(input));
    co_return co_await std::move(running);
}

ConnectorCredentials* McpConnector::credentials() {
    // When credentials are needed, the connector itself serves as the credentials interface.
    return needs_credentials() ? this : nullptr;
}

// --- sessions
// -----------------------------------------------------------------------------------

runtime::Task<std::expected<void, ToolError>> McpConnector::open() {
    auto self = shared_from_this();
    auto ensuring = self->ensure_session();
    co_return co_await std::move(ensuring);
}

// Under the session lock, a live session is reused as is. Otherwise a client is started and its
// tools listed and converted; any failure there closes the new client and returns unreachable. The
// client goes into the slot only after its tools are cached and installed, so a caller that waited
// on the lock finds either no session or a complete one.
runtime::Task<std::expected<void, ToolError>> McpConnector::ensure_session() {
    auto self = shared_from_this();
    auto locking = m_session_lock.acquire();
    auto guard = co_await std::move(locking);
    if (m_session) co_return std::expected<void, ToolError>{};

    auto starting = start_client();
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    std::shared_ptr<McpClient> client = std::move(*started);

    auto listing = client->list_tools();
    auto listed = co_await std::move(listing);
    std::optional<std::string> failure;
    std::vector<McpTool> tools;
    if (!listed) {
        failure = listed.error().message;
    } else {
        for (const auto& entry : *listed) {
            auto tool = mcp_tool_from_json(entry);
            // A single malformed tool entry fails the whole listing.
            if (!tool) {
                failure = tool.error().message;
                break;
            }
            tools.push_back(std::move(*tool));
        }
    }
    if (failure) {
        auto closing = client->close();
        co_await std::move(closing);
        m_session_group = -1;
        co_return std::unexpected(ToolError::unreachable(m_id + ": listing tools failed: " + *failure));
    }
    // The same mapped definitions go both to the cache and to the live list.
    auto defs = drop_duplicate_mcp_tools(m_server.id, map_mcp_tools(tools, m_featured));
    McpToolCache cache{m_account_id, m_server.id};
    auto storing = runtime::run_blocking([cache, defs] { store_mcp_tool_cache(cache, defs); });
    co_await std::move(storing);
    replace_tools(std::move(defs));
    m_session = std::move(client);
    co_return std::expected<void, ToolError>{};
}

// The slot is emptied under the lock, but the client is closed after the lock is released.
// Afterwards the list falls back to the cache, so tools stay listed while no session runs.
runtime::Task<void> McpConnector::close() {
    auto self = shared_from_this();
    std::shared_ptr<McpClient> session;
    {
        auto locking = m_session_lock.acquire();
        auto guard = co_await std::move(locking);
        session = std::move(m_session);
        m_session.reset();
        m_session_group = -1;
    }
    if (session) {
        auto closing = session->close();
        co_await std::move(closing);
    }
    McpToolCache cache{m_account_id, m_server.id};
    auto loading = runtime::run_blocking([cache] { return load_mcp_tool_cache(cache); });
    auto cached = co_await std::move(loading);
    replace_tools(prepare_cached_mcp_tools(m_server.id, std::move(cached), m_featured));
}

runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> McpConnector::start_client() {
    // The stdio variant starts a child process; every other transport goes through the HTTP path.
    if (std::holds_alternative<mcp::StdioTransport>(m_server.transport)) {
        auto starting = start_stdio();
        co_return co_await std::move(starting);
    }
    auto starting = start_http();
    co_return co_await std::move(starting);
}

// Every secret_env entry must load a non-empty value, otherwise the start fails before anything is
// spawned. A secret overwrites a plain env entry of the same name.
runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> McpConnector::start_stdio() {
    const auto& stdio = std::get<mcp::StdioTransport>(m_server.transport);
    StringMap env = stdio.env;
    for (const auto& name : stdio.secret_env) {
        auto loading = m_secrets->load(mcp_env_key(m_server.id, name));
        auto loaded = co_await std::move(loading);
        auto secret = required_secret(loaded);
        if (!secret) co_return std::unexpected(std::move(secret.error()));
        env[name] = std::move(*secret);
    }

    auto searching = command_path::search_path();
    auto searched = co_await std::move(searching);
    command_path::SearchList list = std::move(searched.first);
    auto resolved = command_path::resolve_command(stdio.command, list);
    auto* missing = std::get_if<command_path::CommandPathError>(&resolved);
    // Retries once with a recaptured search path, only for not_found and only when search_path's
    // second value is false.
    if (missing && missing->kind == command_path::CommandPathError::Kind::not_found && !searched.second) {
        // The user's shell may have gained the folder since the list was captured.
        auto recapturing = command_path::recapture_search_path();
        list = co_await std::move(recapturing);
        resolved = command_path::resolve_command(stdio.command, list);
    }
    if (auto* error = std::get_if<command_path::CommandPathError>(&resolved))
        co_return std::unexpected(ToolError::unreachable(m_id + ": " + error->message()));
    // By this point resolved can only hold the path alternative.
    std::string program = std::get<std::filesystem::path>(resolved).string();

    // The command is prepared on a blocking worker.
    auto preparing = runtime::run_blocking([program] { return child_process::tool_command_with_env(program); });
    child_process::ToolCommand command = co_await std::move(preparing);
    for (const auto& arg : stdio.args) command.args.push_back(arg);
    // The server's own variables go last, so one named PATH replaces the search
    // path.
    StringMap variables{{"PATH", command_path::join_search_path(list)}};
    // Merged into a map first, so a name that appears in both sources is set once, with the
    // server's value.
    for (const auto& [name, value] : env) variables[name] = value;
    for (const auto& [name, value] : variables) command.set_env(name, value);

    auto spawned = StdioTransport::spawn(std::move(command), m_options.message_cap);
    if (!spawned)
        co_return std::unexpected(
            ToolError::unreachable(m_id + ": failed to start server: " + spawned.error().message));
    std::shared_ptr<StdioTransport> transport = std::move(*spawned);
    // The server's stderr goes to a reader tagged with the connector id.
    spawn_stderr_reader(m_id, transport->take_stderr());
    // Recorded before the handshake, so session_process_group reports the child while initialise
    // runs; it is reset to -1 if the handshake fails.
    m_session_group = transport->pid();
    auto initialising = initialise(transport);
    auto initialised = co_await std::move(initialising);
    if (!initialised) m_session_group = -1;
    co_return initialised;
}

runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> McpConnector::start_http() {
    const auto& http = std::get<mcp::HttpTransport>(m_server.transport);
    if (std::holds_alternative<OAuthAuth>(http.auth)) {
        auto starting = start_oauth_http();
        co_return co_await std::move(starting);
    }

    std::optional<std::string> authorization;
    if (auto* token = std::get_if<TokenAuth>(&http.auth)) {
        // The token comes first: a server without one fails as not authenticated, whatever its
        // request headers.
        auto loading = m_secrets->load(mcp_token_key(m_server.id));
        auto loaded = co_await std::move(loading);
        auto secret = required_secret(loaded);
        if (!secret) co_return std::unexpected(std::move(secret.error()));
        // For example, scheme "Bearer" and secret "abc" give "Bearer abc".
        std::string value = token->scheme + " " + *secret;
        if (auto problem = header_value_problem(value))
            co_return std::unexpected(ToolError::execution_failed("invalid Authorization header: " + *problem));
        authorization = std::move(value);
    }
    auto headers = build_mcp_request_headers(http.request_headers);
    if (!headers) co_return std::unexpected(std::move(headers.error()));
    // The token's Authorization replaces any configured request header of that name. HeadersAuth
    // secrets likewise replace request headers that share their name.
    if (authorization) {
        put_header(*headers, "Authorization", std::move(*authorization));
    } else if (auto* custom = std::get_if<HeadersAuth>(&http.auth)) {
        for (const auto& header : custom->headers) {
            auto loading = m_secrets->load(mcp_header_key(m_server.id, header.name));
            auto loaded = co_await std::move(loading);
            auto secret = required_secret(loaded);
            if (!secret) co_return std::unexpected(std::move(secret.error()));
            // The name is validated only after its secret has loaded, so a missing secret reports
            // not_authenticated first.
            if (auto problem = header_name_problem(header.name))
                co_return std::unexpected(
                    ToolError::execution_failed("invalid header name '" + header.name + "': " + *problem));
            // The prefix is joined with no separator: prefix "Token " and secret "abc" give "Token
            // abc".
            std::string value = header.prefix + *secret;
            if (auto problem = header_value_problem(value))
                co_return std::unexpected(
                    ToolError::execution_failed("invalid value for header '" + header.name + "': " + *problem));
            put_header(*headers, header.name, std::move(value));
        }
    }
    // Only url, headers, the message cap and the no-answer limit are set here; the connect
    // timeout, retry delay, resume count, close limit and answer grace keep their defaults.
    HttpTransportOptions options;
    options.url = http.url;
    options.headers = std::move(*headers);
    options.message_cap = m_options.message_cap;
    options.no_answer_timeout = m_options.no_answer_timeout;
    std::shared_ptr<Transport> transport = HttpTransport::create(std::move(options));
    auto initialising = initialise(transport);
    co_return co_await std::move(initialising);
}

// Runs in order: discover, load the stored grant (none means not_authenticated), reject a grant
// made for another authorization server, configure a fixed client id when one is set, then build a
// transport that asks the manager for a bearer before each request.
runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> McpConnector::start_oauth_http() {
    const auto& http = std::get<mcp::HttpTransport>(m_server.transport);
    const auto& auth = std::get<OAuthAuth>(http.auth);
    auto discovering = oauth::discover_mcp_oauth(m_secrets, http.url, m_options.oauth.manager);
    auto discovered = co_await std::move(discovering);
    if (!discovered) co_return std::unexpected(ToolError::execution_failed(discovered.error().message));
    std::shared_ptr<oauth::AuthorizationManager> manager = std::move(*discovered);
    // The resource is set only when it is given and non-empty.
    if (auth.resource && !auth.resource->empty()) manager->set_resource(auth.resource);
    auto loading = manager->initialize_from_store();
    auto loaded = co_await std::move(loading);
    if (!loaded)
        co_return std::unexpected(
            ToolError::execution_failed("OAuth credential load failed: " + loaded.error().message));
    if (!*loaded) co_return std::unexpected(ToolError::not_authenticated());
    if (manager->stored_grant_mismatch()) {
        // The server now sends its clients to another authorization server: the stored grant is
        // refused as a 401 would refuse it, and nothing of it is sent there.
        auto removing = m_secrets->remove(m_id);
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(ToolError::execution_failed(removed.error().message));
        set_credential_status(McpCredentialStatus::NotConnected);
        co_return std::unexpected(ToolError::not_authenticated());
    }
    if (auth.client_id) {
        // The redirect URI uses kSessionRedirectPort.
        auto configuring = oauth::configure_mcp_oauth_client(m_secrets, manager, *auth.client_id, auth.scopes,
                                                             oauth::oauth_redirect_uri(m_server, kSessionRedirectPort));
        auto configured = co_await std::move(configuring);
        if (!configured) co_return std::unexpected(ToolError::execution_failed(configured.error().message));
    }
    auto headers = build_mcp_request_headers(http.request_headers);
    if (!headers) co_return std::unexpected(std::move(headers.error()));
    HttpTransportOptions options;
    options.url = http.url;
    options.headers = std::move(*headers);
    options.message_cap = m_options.message_cap;
    options.no_answer_timeout = m_options.no_answer_timeout;
    // Matches the name "user-agent" at its exact length and in any case. The default is added only
    // when the name is absent, so a configured User-Agent wins.
    bool has_agent = std::any_of(options.headers.begin(), options.headers.end(), [](const auto& header) {
        return header.first.size() == 10 && ::strncasecmp(header.first.c_str(), "user-agent", 10) == 0;
    });
    if (!has_agent) options.headers.emplace_back("User-Agent", "Ovra-Desktop/" + std::string(core::kVersion));
    // The callback shares ownership of the manager, and each call goes through bearer_header,
    // which may refresh the token first.
    options.authorization = [manager] { return bearer_header(manager); };
    std::shared_ptr<Transport> transport = HttpTransport::create(std::move(options));
    // true enables the path that forgets a refused OAuth grant.
    auto initialising = initialise(transport, true);
    co_return co_await std::move(initialising);
}

runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> McpConnector::initialise(
    std::shared_ptr<Transport> transport, bool oauth) {
    // The client's log lines name the server by the connector id.
    auto connecting = McpClient::connect(transport, ClientInfo{}, m_id);
    auto bounded = runtime::with_timeout(m_options.handshake_timeout, std::move(connecting));
    auto outcome = co_await std::move(bounded);
    // On timeout the transport is closed here. The error names the limit, so a 30-second limit
    // ends in "no response within 30s".
    if (!outcome) {
        auto closing = transport->close();
        co_await std::move(closing);
        co_return std::unexpected(
            ToolError::unreachable(m_id + ": no response within " + render_duration(m_options.handshake_timeout)));
    }
    // Only an OAuth session removes its stored record on Unauthorized. Token and header sessions
    // report it as an initialize failure.
    if (!*outcome && oauth && outcome->error().kind == ClientError::Kind::Unauthorized) {
        // The server no longer takes the stored token: forget it so the next connect signs in.
        auto removing = m_secrets->remove(m_id);
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(ToolError::execution_failed(removed.error().message));
        set_credential_status(McpCredentialStatus::NotConnected);
        co_return std::unexpected(ToolError::not_authenticated());
    }
    if (!*outcome)
        co_return std::unexpected(ToolError::unreachable(m_id + ": initialize failed: " + outcome->error().message));
    co_return std::move(**outcome);
}

// --- tool calls
// ---------------------------------------------------------------------------------

runtime::Task<ToolResult> McpConnector::run_tool_call(std::string tool_name, json::Json input) {
    // The session lock is held for the whole call, so calls on one connector run one at a time and
    // close cannot take the session mid-call.
    auto self = shared_from_this();
    auto locking = m_session_lock.acquire();
    auto guard = co_await std::move(locking);
    if (!m_session) co_return std::unexpected(ToolError::unreachable(m_id + ": no session"));
    std::optional<json::Json> arguments;
    // A non-object input sends no arguments field at all.
    if (input.is_object()) arguments = std::move(input);
    // The limit counts from here: waiting for the lock is not part of the call.
    auto calling = m_session->call_tool(tool_name, std::move(arguments));
    auto bounded = runtime::with_timeout(m_options.call_timeout, std::move(calling));
    auto outcome = co_await std::move(bounded);
    // A timeout is reported as the tool failing, not as the server being unreachable.
    if (!outcome)
        co_return std::unexpected(ToolError::execution_failed("MCP tool '" + tool_name + "' timed out after " +
                                                              render_duration(m_options.call_timeout)));
    if (!*outcome) {
        const ClientError& error = outcome->error();
        // Transport failures, including a refused token, become unreachable. Every other client
        // error becomes execution_failed.
        if (is_transport_failure(error)) co_return std::unexpected(ToolError::unreachable(m_id + ": " + error.message));
        co_return std::unexpected(ToolError::execution_failed("MCP tool call failed: " + error.message));
    }
    co_return std::move(**outcome);
}

// --- credentials
// --------------------------------------------------------------------------------

runtime::Task<std::expected<bool, AuthFailure>> McpConnector::connect(std::optional<json::Json> credentials,
                                                                      bool warm_up) {
    // Null or absent credentials count as none given. Writes are gathered first and then stored in
    // order; the first failed store returns its error and keeps the writes that succeeded. The
    // store is then probed again. Ready returns whether a transport secret was written. Otherwise
    // a non-OAuth server, or any warm-up, reports not_configured, and an OAuth server runs the
    // sign-in flow.
    auto self = shared_from_this();
    std::optional<json::Json> given;
    if (credentials && !credentials->is_null()) given = std::move(credentials);
    auto input = mcp_credential_input_from_json(given);
    if (!input) co_return std::unexpected(AuthFailure::failed("invalid MCP credentials: " + input.error().message));

    const std::string& sid = m_server.id;
    std::vector<std::pair<std::string, std::string>> writes;  // (key, secret) in order
    bool changes = false;
    if (!input->empty()) {
        // The client secret is stored but does not count as a change.
        if (input->client_secret && !input->client_secret->empty())
            writes.emplace_back(mcp_client_secret_key(sid), *input->client_secret);
        if (auto* stdio = std::get_if<mcp::StdioTransport>(&m_server.transport)) {
            for (const auto& name : stdio->secret_env) {
                auto it = input->env.find(name);
                if (it != input->env.end() && !it->second.empty()) {
                    writes.emplace_back(mcp_env_key(sid, name), it->second);
                    changes = true;
                }
            }
        } else {
            const auto& http = std::get<mcp::HttpTransport>(m_server.transport);
            // A token counts only for TokenAuth, and header values only for the configured
            // HeadersAuth names.
            if (std::holds_alternative<TokenAuth>(http.auth) && input->token && !input->token->empty()) {
                writes.emplace_back(mcp_token_key(sid), *input->token);
                changes = true;
            } else if (auto* custom = std::get_if<HeadersAuth>(&http.auth)) {
                for (const auto& header : custom->headers) {
                    auto it = input->headers.find(header.name);
                    if (it != input->headers.end() && !it->second.empty()) {
                        writes.emplace_back(mcp_header_key(sid, header.name), it->second);
                        changes = true;
                    }
                }
            }
        }
    }
    // Secrets leave this frame as soon as they are written.
    *input = McpCredentialInput{};
    bool stored = false;
    for (auto& [key, secret] : writes) {
        auto storing = m_secrets->store(key, std::move(secret));
        auto done = co_await std::move(storing);
        if (!done) co_return std::unexpected(AuthFailure::failed(done.error().message));
        stored = true;
    }
    // Every store failure returns early, so stored means all writes succeeded. For example, a
    // client secret given alone gives stored true but changes false, so changed is false.
    bool changed = stored && changes;

    auto probing = probe_mcp_credentials(m_server, m_secrets);
    auto status = co_await std::move(probing);
    set_credential_status(status);
    if (status == McpCredentialStatus::StorageUnavailable)
        co_return std::unexpected(
            AuthFailure::failed("secure storage is unavailable, so stored "
                                "credentials could not be read"));
    if (status == McpCredentialStatus::Ready) co_return changed;
    const auto* http = std::get_if<mcp::HttpTransport>(&m_server.transport);
    const auto* auth = http ? std::get_if<OAuthAuth>(&http->auth) : nullptr;
    // Warm-up never starts the interactive sign-in.
    if (!auth || warm_up) co_return std::unexpected(AuthFailure::not_configured());
    auto signing_in =
        oauth::run_oauth_flow(m_secrets, m_server, http->url, auth->scopes, auth->client_id, m_options.oauth);
    auto signed_in = co_await std::move(signing_in);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    // A finished sign-in returns true whatever changed was.
    set_credential_status(McpCredentialStatus::Ready);
    co_return true;
}

// Stdio removes its env keys. HTTP removes the prefix record, the token key and the keys of any
// HeadersAuth names, whatever the auth kind. The first failed removal returns and leaves the
// status as it was; only full success sets NotConnected.
runtime::Task<Result<void>> McpConnector::forget() {
    auto self = shared_from_this();
    std::vector<std::string> keys;
    const std::string& sid = m_server.id;
    if (auto* stdio = std::get_if<mcp::StdioTransport>(&m_server.transport)) {
        for (const auto& name : stdio->secret_env) keys.push_back(mcp_env_key(sid, name));
    } else {
        keys.push_back(mcp_key_prefix(sid));
        keys.push_back(mcp_token_key(sid));
        if (auto* custom = std::get_if<HeadersAuth>(&std::get<mcp::HttpTransport>(m_server.transport).auth))
            for (const auto& header : custom->headers) keys.push_back(mcp_header_key(sid, header.name));
    }
    for (auto& key : keys) {
        auto removing = m_secrets->remove(std::move(key));
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    set_credential_status(McpCredentialStatus::NotConnected);
    co_return Result<void>{};
}

}  // namespace ovra::tools::connectors::mcp::client
