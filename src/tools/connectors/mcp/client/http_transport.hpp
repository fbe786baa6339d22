#pragma once

// JSON-RPC over streamable HTTP: every message is a POST to the server's URL, answered with
// JSON, with an event stream, or with 202 for notifications and answers. The session id the
// server hands out and the negotiated protocol version ride along on later requests; a stream
// that ends before the answer arrived is resumed with GET and Last-Event-ID after the server's
// retry delay. Requests run through the app's HTTP client.

#include "runtime/task.hpp"
#include "tools/connectors/mcp/client/transport.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovra::tools::connectors::mcp::client {

struct HttpTransportOptions {
    std::string url;
    // Sent on every request, after ours; a name given twice is sent twice.
    std::vector<std::pair<std::string, std::string>> headers;
    runtime::Duration connect_timeout = std::chrono::seconds(30);
    // Wait before resuming a stream that named no retry delay.
    runtime::Duration default_retry = std::chrono::seconds(1);
    int max_resumes = 3;
    // Limit of the DELETE that ends the server's session on close.
    runtime::Duration close_timeout = std::chrono::seconds(5);
    // The most one message may take: a JSON body, or the data of one event. Past it the
    // connection fails for good.
    std::size_t message_cap = kDefaultMessageCap;
    // Once a request's answer arrived its caller goes on; the stream then has this long to end
    // by itself, which keeps its connection for the next request, and is cut after it.
    runtime::Duration answer_grace = std::chrono::milliseconds(100);
    // Limit of a POST that awaits no answer (a notification, an answer to the server's own
    // request): the server normally takes it with 202 at once.
    runtime::Duration no_answer_timeout = std::chrono::seconds(10);
    // The value of the Authorization header, asked for before every request (an OAuth token
    // that may need a refresh first). Its error ends the request.
    std::function<runtime::Task<ClientResult<std::string>>()> authorization;
};

class HttpTransport : public Transport {
public:
    static std::shared_ptr<HttpTransport> create(HttpTransportOptions options);
    ~HttpTransport() override;

    runtime::Task<ClientResult<void>> start(InboundHandlers handlers) override;
    runtime::Task<ClientResult<void>> send(json::Json message) override;
    void set_protocol_version(std::string version) override;
    // Ends the server's session with DELETE when it gave one, and aborts running requests.
    runtime::Task<void> close() override;

    // The session id the server handed out, if any.
    std::string session_id() const;

    struct State;

private:
    explicit HttpTransport(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// Checks of header names and values before they go on the wire; nothing when valid, else the
// reason.
std::optional<std::string> header_name_problem(std::string_view name);
std::optional<std::string> header_value_problem(std::string_view value);

}  // namespace ovra::tools::connectors::mcp::client
