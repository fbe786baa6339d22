#pragma once

// What carries JSON-RPC messages between the client and one server. The client above it sees
// whole messages only; framing, processes and HTTP stay below.

#include "common/json.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace ovra::tools::connectors::mcp::client {

// A failure of the client. `message` is the whole text callers show ("Transport closed",
// "Mcp error: -32601: Method not found"...); `kind` is what they branch on.
struct ClientError {
    enum class Kind : std::uint8_t {
        TransportSend,       // "Transport send error: {}"
        TransportClosed,     // "Transport closed"
        Cancelled,           // "task cancelled for reason {}"
        Server,              // "Mcp error: {code}: {message}"
        UnexpectedResponse,  // "Unexpected response type"
        Unauthorized,        // the server demanded authorization (HTTP 401)
        TooLarge,            // "server message exceeds {cap}"; the connection was ended
        Other,
    };
    Kind kind = Kind::Other;
    std::string message;

    static ClientError send_failed(std::string why) { return {Kind::TransportSend, "Transport send error: " + why}; }
    static ClientError closed() { return {Kind::TransportClosed, "Transport closed"}; }
    static ClientError cancelled(std::string reason) {
        return {Kind::Cancelled, "task cancelled for reason " + (reason.empty() ? "<unknown>" : reason)};
    }
    static ClientError unexpected_response() { return {Kind::UnexpectedResponse, "Unexpected response type"}; }
    static ClientError other(std::string text) { return {Kind::Other, std::move(text)}; }
    static ClientError too_large(std::size_t cap) {
        return {Kind::TooLarge, "server message exceeds " + message_size_text(cap)};
    }
    static ClientError unreadable_answer() { return other("the server's answer is not valid UTF-8"); }

    // The connection is gone or never carried the message, as opposed to an answer the server gave.
    bool is_transport_failure() const {
        return kind == Kind::TransportSend || kind == Kind::TransportClosed || kind == Kind::Cancelled ||
               kind == Kind::TooLarge;
    }

    // "64 MiB", "512 KiB", "100 bytes".
    static std::string message_size_text(std::size_t bytes) {
        if (bytes > 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
        if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
        return std::to_string(bytes) + " bytes";
    }
};

// The most one message from a server may take, whatever carries it (a stdio line, the data of
// one event, a JSON body). Past it the connection is ended: a server that never ends its
// message would otherwise take all memory.
inline constexpr std::size_t kDefaultMessageCap = 64 * 1024 * 1024;

template <class T>
using ClientResult = std::expected<T, ClientError>;

// Where a transport delivers what the server sends. Called on a runtime or blocking-pool
// thread, one message at a time per stream; must not block.
struct InboundHandlers {
    std::function<void(json::Json message)> on_message;
    // The connection ended for good; the text says why. Called at most once.
    std::function<void(ClientError why)> on_closed;
    // An answer that is not valid UTF-8: the id read from it with the invalid bytes replaced.
    // The request with that id fails at once.
    std::function<void(json::Json id)> on_unreadable;
};

// Hands one received JSON text to the handlers. Text that is not JSON is ignored (servers print
// banners); text that is JSON only once its invalid UTF-8 is replaced fails the request it
// answers, when it names one. Answers whether a message was delivered.
bool deliver_message_text(const InboundHandlers& handlers, std::string_view text);

class Transport {
public:
    virtual ~Transport() = default;

    // Starts delivering server messages. Called once, before the first send.
    virtual runtime::Task<ClientResult<void>> start(InboundHandlers handlers) = 0;
    // Sends one message. Over HTTP the server's answers to it are delivered to on_message
    // before this ends. Safe to call from several tasks at once.
    virtual runtime::Task<ClientResult<void>> send(json::Json message) = 0;
    // The protocol version both sides settled on, for transports that must repeat it.
    virtual void set_protocol_version(std::string version) { (void)version; }
    // Ends the connection (and the server process, for stdio) and waits until it is gone.
    virtual runtime::Task<void> close() = 0;
};

}  // namespace ovra::tools::connectors::mcp::client
