/*
 * Runs an MCP client session on top of a Transport. Each request gets an increasing integer id and
 * waits on a one-shot channel whose sender sits in the shared Core's pending map. The transport's
 * inbound handlers route each answer back to that sender by id. The handlers hold only a weak
 * pointer to Core, so messages arriving after the client is gone are ignored. Server requests are
 * answered through a bounded pool of senders. Once the connection ends or is closed, Core keeps
 * the error: every waiting request receives it and later requests and notifications fail with it
 * at once.
 */
#include "tools/connectors/mcp/client/mcp_client.hpp"

#include "common/log.hpp"
#include "runtime/oneshot.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

namespace ovra::tools::connectors::mcp::client {

namespace {
constexpr std::string_view kLogTarget = "ovra_lib::tools::connectors::mcp";
// JSON-RPC error code put into the answer to every server request other than ping.
constexpr int kMethodNotFound = -32601;
// Answers to the server's own requests go out this many at a time (over HTTP each is a POST
// that holds a transfer until the server takes it), with a short line behind them; a server
// that asks faster than it takes the answers loses those beyond the line.
constexpr std::size_t kAnswersAtOnce = 4;
// With 4 answers being sent and 16 queued, the 21st answer outstanding at the same moment is
// dropped.
constexpr std::size_t kAnswersWaiting = 16;
}  // namespace

using Reply = ClientResult<json::Json>;

// State shared by the client, its inbound handlers and its running answer loops. Apart from
// transport, name and next_id, every field is read and written under mutex.
struct McpClient::Core {
    std::shared_ptr<Transport> transport;
    std::string name;  // the server as log lines name it
    // Pre-incremented by request_on, so the first request carries id 1.
    std::atomic<std::int64_t> next_id{0};
    std::mutex mutex;
    // One sender per request still awaiting its answer, keyed by the id it was sent with. An entry
    // leaves when its answer arrives, when its caller stops waiting, or when fail_all takes them
    // all.
    std::unordered_map<std::int64_t, runtime::OneShot<Reply>::Sender> pending;
    std::optional<ClientError> ended;  // set once the connection is gone or closed
    // Number of send_answers loops running, kept at or below kAnswersAtOnce.
    std::size_t answers_sending = 0;
    std::deque<json::Json> answers_waiting;
    bool dropping_answers = false;  // since the line was last empty
};

namespace {

// Only integer ids count. A string, fractional or absent id yields nullopt, so such an answer
// matches no pending request; the ids this client sends are always integers.
std::optional<std::int64_t> id_of(const json::Json& message) {
    auto it = message.find("id");
    if (it == message.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

// For example, {"code":-32602,"message":"bad"} gives "Mcp error: -32602: bad". A non-object error
// is rendered whole in compact form. When message is missing or not a string, the whole object is
// rendered after the code.
std::string server_error_text(const json::Json& error) {
    std::string text = "Mcp error: ";
    if (!error.is_object()) return text + json::to_compact(error);
    auto code = error.find("code");
    if (code != error.end() && code->is_number_integer()) text += std::to_string(code->get<std::int64_t>()) + ": ";
    auto message = error.find("message");
    if (message != error.end() && message->is_string())
        text += message->get<std::string>();
    else
        text += json::to_compact(error);
    return text;
}

// An unnamed server adds no prefix, so its log lines start directly with their text.
std::string log_prefix(const McpClient::Core& core) {
    return core.name.empty() ? std::string() : core.name + ": ";
}

// Sends answers one after another while any wait, then gives its place up.
runtime::Task<void> send_answers(std::shared_ptr<McpClient::Core> core, json::Json answer) {
    // Each pass sends one answer. The slot counted in answers_sending is given back only when the
    // queue is found empty or the session has ended.
    for (;;) {
        auto send = core->transport->send(std::move(answer));
        auto sent = co_await std::move(send);
        if (!sent)
            log::get(kLogTarget)
                ->debug("{}could not answer a server request: {}", log_prefix(*core), sent.error().message);
        // This check and the queueing in send_answer happen under the same mutex, so an answer is
        // queued only while this loop still holds its slot and will pick it up.
        std::lock_guard lock(core->mutex);
        if (core->ended || core->answers_waiting.empty()) {
            --core->answers_sending;
            // Any loop that finishes clears the flag, so the next overflow logs its warning again.
            core->dropping_answers = false;
            co_return;
        }
        answer = std::move(core->answers_waiting.front());
        core->answers_waiting.pop_front();
    }
}

// Takes a free sending slot and spawns a loop for this answer, or queues it behind the running
// loops, or drops it when the queue is full. After the session has ended, answers are discarded
// without a log line.
void send_answer(const std::shared_ptr<McpClient::Core>& core, json::Json answer) {
    bool start = false;
    bool first_dropped = false;
    {
        std::lock_guard lock(core->mutex);
        if (core->ended) return;
        if (core->answers_sending < kAnswersAtOnce) {
            ++core->answers_sending;
            start = true;
        } else if (core->answers_waiting.size() < kAnswersWaiting) {
            core->answers_waiting.push_back(std::move(answer));
        } else {
            // Only the first drop since the flag was last cleared logs, so a flood of requests
            // writes one warning.
            first_dropped = !core->dropping_answers;
            core->dropping_answers = true;
        }
    }
    // The loop is spawned after the lock is released, because send_answers takes the same mutex
    // itself.
    if (start) runtime::spawn(send_answers(core, std::move(answer)));
    if (first_dropped)
        log::get(kLogTarget)
            ->warn("{}the server asks faster than it takes the answers; answers beyond {} waiting are dropped",
                   log_prefix(*core), kAnswersWaiting);
}

// Only the first reason is kept, so a later close does not overwrite an earlier connection error.
// The pending senders are taken and the answer queue is emptied under the lock. The senders are
// completed only after the lock is released.
void fail_all(McpClient::Core& core, const ClientError& why) {
    std::unordered_map<std::int64_t, runtime::OneShot<Reply>::Sender> pending;
    {
        std::lock_guard lock(core.mutex);
        if (!core.ended) core.ended = why;
        pending.swap(core.pending);
        core.answers_waiting.clear();
    }
    for (auto& [id, sender] : pending) sender.send(std::unexpected(why));
}

// A message with a method field is a server request or a notification. Any other object is treated
// as an answer and matched by its id. Non-objects are ignored.
void on_one_message(const std::shared_ptr<McpClient::Core>& core, json::Json message) {
    if (!message.is_object()) return;
    auto method = message.find("method");
    if (method != message.end()) {
        auto id = message.find("id");
        if (id == message.end()) return;  // a notification: nothing of ours depends on them
        // The server's id is echoed unchanged, whatever its type.
        json::Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
        if (method->is_string() && *method == "ping")
            reply["result"] = json::Json::object();
        else
            reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
        send_answer(core, std::move(reply));
        return;
    }
    auto id = id_of(message);
    if (!id) return;
    std::optional<runtime::OneShot<Reply>::Sender> sender;
    {
        std::lock_guard lock(core->mutex);
        auto it = core->pending.find(*id);
        if (it == core->pending.end()) return;  // late answer to an abandoned request
        sender.emplace(std::move(it->second));
        core->pending.erase(it);
    }
    // When both error and result are present, error wins. When neither is present, the waiter gets
    // unexpected_response.
    if (auto error = message.find("error"); error != message.end()) {
        sender->send(std::unexpected(ClientError{ClientError::Kind::Server, server_error_text(*error)}));
    } else if (auto result = message.find("result"); result != message.end()) {
        sender->send(std::move(*result));
    } else {
        sender->send(std::unexpected(ClientError::unexpected_response()));
    }
}

// Every handler captures only a weak pointer, so the transport that holds the handlers does not
// keep Core alive. Once the client is destroyed, the handlers do nothing.
InboundHandlers handlers_for(std::weak_ptr<McpClient::Core> weak) {
    InboundHandlers handlers;
    handlers.on_message = [weak](json::Json message) {
        auto core = weak.lock();
        if (!core) return;
        // A JSON-RPC batch: each element is handled as a message of its own.
        if (message.is_array()) {
            for (auto& one : message) on_one_message(core, std::move(one));
        } else {
            on_one_message(core, std::move(message));
        }
    };
    handlers.on_closed = [weak](ClientError why) {
        if (auto core = weak.lock()) fail_all(*core, why);
    };
    // The transport reports the id of an answer it could not read. That request then fails at once
    // with unreadable_answer; an unknown or non-integer id is ignored.
    handlers.on_unreadable = [weak](json::Json id) {
        auto core = weak.lock();
        if (!core) return;
        // The id is wrapped in an object so id_of applies the same integer rules as it does to
        // parsed answers.
        auto number = id_of(json::Json{{"id", std::move(id)}});
        if (!number) return;
        std::optional<runtime::OneShot<Reply>::Sender> sender;
        {
            std::lock_guard lock(core->mutex);
            auto it = core->pending.find(*number);
            if (it == core->pending.end()) return;
            sender.emplace(std::move(it->second));
            core->pending.erase(it);
        }
        sender->send(std::unexpected(ClientError::unreadable_answer()));
    };
    return handlers;
}

// Removes a request from the pending map when its caller stops waiting for any reason.
struct PendingGuard {
    std::shared_ptr<McpClient::Core> core;
    std::int64_t id;
    // Erasing an id that is already gone does nothing, so this is harmless after the answer or
    // fail_all removed the entry.
    ~PendingGuard() {
        std::lock_guard lock(core->mutex);
        core->pending.erase(id);
    }
};

// The sender is registered before the message is sent, so even an immediate answer finds it. If
// the session has already ended, that error is returned and nothing is sent.
runtime::Task<Reply> request_on(std::shared_ptr<McpClient::Core> core, std::string method,
                                std::optional<json::Json> params) {
    std::int64_t id = ++core->next_id;
    // No structured bindings in coroutines: g++ 12 does not keep them in the frame.
    auto channel = runtime::OneShot<Reply>::channel();
    std::optional<ClientError> ended;
    {
        std::lock_guard lock(core->mutex);
        if (core->ended)
            ended = core->ended;
        else
            core->pending.emplace(id, std::move(channel.first));
    }
    if (ended) co_return std::unexpected(std::move(*ended));
    // From here on, every exit removes the pending entry, including cancellation of the caller.
    PendingGuard guard{core, id};
    json::Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
    if (params) message["params"] = std::move(*params);
    // Tasks are made in their own statement: g++ 12 destroys temporaries that share a full
    // expression with co_await twice.
    auto send = core->transport->send(std::move(message));
    auto sent = co_await std::move(send);
    // A failed send returns the transport's error; the guard then drops the entry.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto receive = channel.second.recv();
    auto reply = co_await std::move(receive);
    // A failure of the channel itself, as opposed to an error reply, is reported as closed.
    if (!reply) co_return std::unexpected(ClientError::closed());
    co_return std::move(*reply);
}

}  // namespace

runtime::Task<ClientResult<std::shared_ptr<McpClient>>> McpClient::connect(std::shared_ptr<Transport> transport,
                                                                           ClientInfo info, std::string name) {
    // The Core exists before the transport starts, so the handlers can reach it from the first
    // inbound message.
    std::shared_ptr<McpClient> client(new McpClient());
    client->m_core = std::make_shared<Core>();
    client->m_core->transport = transport;
    client->m_core->name = std::move(name);
    auto handlers = handlers_for(client->m_core);
    auto start = transport->start(std::move(handlers));
    auto started = co_await std::move(start);
    // A transport that failed to start is still closed before its error is returned.
    if (!started) {
        auto closing = transport->close();
        co_await std::move(closing);
        co_return std::unexpected(std::move(started.error()));
    }
    json::Json params = {{"protocolVersion", std::string(kProtocolVersion)},
                         {"capabilities", json::Json::object()},
                         {"clientInfo", {{"name", info.name}, {"version", info.version}}}};
    auto initialize = request_on(client->m_core, "initialize", std::move(params));
    auto result = co_await std::move(initialize);
    std::optional<ClientError> failure;
    if (!result) {
        failure = std::move(result.error());
    } else if (!result->is_object() || !result->contains("protocolVersion") ||
               !(*result)["protocolVersion"].is_string()) {
        failure = ClientError::unexpected_response();
    } else {
        std::string version = (*result)["protocolVersion"].get<std::string>();
        if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), version) ==
            kSupportedProtocolVersions.end()) {
            failure = ClientError::other("unsupported protocol version: " + version);
        } else {
            client->m_protocol_version = version;
            client->m_initialize_result = std::move(*result);
            transport->set_protocol_version(version);
        }
    }
    // notifications/initialized goes out only after a successful initialize. A failure to send it
    // also fails connect.
    if (!failure) {
        auto initialized = client->notify("notifications/initialized", std::nullopt);
        auto sent = co_await std::move(initialized);
        if (!sent) failure = std::move(sent.error());
    }
    // Failures after the transport started go through client->close, which fails any waiting
    // request before the transport closes.
    if (failure) {
        auto closing = client->close();
        co_await std::move(closing);
        co_return std::unexpected(std::move(*failure));
    }
    co_return client;
}

// Destroying the client fails waiting requests with cancelled("session dropped"). This destructor
// does not call the transport's close.
McpClient::~McpClient() {
    if (m_core) fail_all(*m_core, ClientError::cancelled("session dropped"));
}

runtime::Task<ClientResult<json::Json>> McpClient::request(std::string method, std::optional<json::Json> params) {
    // The Core pointer is passed by value into the coroutine, so the request holds Core for as
    // long as it runs.
    return request_on(m_core, std::move(method), std::move(params));
}

// The ended state is checked only before sending. A notification has no id, so nothing waits for
// an answer.
runtime::Task<ClientResult<void>> McpClient::notify(std::string method, std::optional<json::Json> params) {
    auto core = m_core;
    std::optional<ClientError> ended;
    {
        std::lock_guard lock(core->mutex);
        ended = core->ended;
    }
    if (ended) co_return std::unexpected(std::move(*ended));
    json::Json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
    if (params) message["params"] = std::move(*params);
    auto send = core->transport->send(std::move(message));
    co_return co_await std::move(send);
}

// Follows nextCursor until it is absent or null, appending each page's tools in order. A
// non-object page, a missing tools array, a non-string cursor or a repeated cursor fails the whole
// listing, and the pages gathered so far are discarded.
runtime::Task<ClientResult<std::vector<json::Json>>> McpClient::list_tools() {
    std::vector<json::Json> tools;
    std::optional<std::string> cursor;
    std::set<std::string> seen_cursors;
    for (;;) {
        std::optional<json::Json> params;
        if (cursor) params = json::Json{{"cursor", *cursor}};
        auto ask = request("tools/list", std::move(params));
        auto page = co_await std::move(ask);
        if (!page) co_return std::unexpected(std::move(page.error()));
        if (!page->is_object()) co_return std::unexpected(ClientError::unexpected_response());
        auto list = page->find("tools");
        if (list == page->end() || !list->is_array()) co_return std::unexpected(ClientError::unexpected_response());
        for (auto& tool : *list) tools.push_back(std::move(tool));
        auto next = page->find("nextCursor");
        if (next == page->end() || next->is_null()) break;
        if (!next->is_string()) co_return std::unexpected(ClientError::unexpected_response());
        cursor = next->get<std::string>();
        // A server that hands out a cursor it gave before would page forever.
        if (!seen_cursors.insert(*cursor).second)
            co_return std::unexpected(ClientError::other("tools/list repeated the cursor " + *cursor));
    }
    co_return tools;
}

runtime::Task<ClientResult<json::Json>> McpClient::call_tool(std::string name, std::optional<json::Json> arguments) {
    // The arguments field is left out entirely when none are given.
    json::Json params = {{"name", std::move(name)}};
    if (arguments) params["arguments"] = std::move(*arguments);
    auto ask = request("tools/call", std::move(params));
    auto result = co_await std::move(ask);
    if (!result) co_return std::unexpected(std::move(result.error()));
    // Only an object result is passed on; anything else becomes unexpected_response.
    if (!result->is_object()) co_return std::unexpected(ClientError::unexpected_response());
    co_return std::move(*result);
}

runtime::Task<void> McpClient::close() {
    auto core = m_core;
    // Waiting requests are failed before the transport closes, so none of them is left waiting on
    // a closing connection.
    fail_all(*core, ClientError::cancelled("session closed"));
    auto closing = core->transport->close();
    co_await std::move(closing);
}

}  // namespace ovra::tools::connectors::mcp::client
