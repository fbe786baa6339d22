#pragma once

// A client TCP connection on the runtime that can be upgraded to TLS in place (implicit TLS
// right after connecting, or STARTTLS later). Asio stays inside runtime/net_stream.cpp.

#include "common/error.hpp"
#include "runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace ovra::runtime {

// One operation at a time. Dropping the stream closes the connection at once, without a TLS
// close_notify. Errors carry the system's text ("Connection refused") or the TLS library's.
// A cancelled operation (a lost race, a time limit) leaves the stream unusable: drop it.
class NetStream {
public:
    struct Impl;
    ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // Connects to a numeric address; no name resolution takes place.
    static Task<Result<std::unique_ptr<NetStream>>> connect(std::string address, std::uint16_t port);

    // Bytes read into `into`; 0 when the peer closed the connection.
    Task<Result<std::size_t>> read_some(std::span<char> into);
    Task<Result<void>> write_all(std::string bytes);
    // Ends our sending side (the peer reads end of stream); reading stays possible.
    void shutdown_send();

    // Client handshake with the context's settings; the stream keeps its own reference to the
    // context. No server name indication is sent. A certificate the context's verification
    // refused reads "invalid peer certificate: {reason}".
    Task<Result<void>> start_tls(SSL_CTX* context);
    bool is_tls() const;

private:
    friend class NetListener;
    explicit NetStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// A TCP listener on one IPv4 address. Its descriptor and every accepted one are close-on-exec,
// so a child started meanwhile never holds the port.
class NetListener {
public:
    struct Impl;
    struct BindError {
        bool address_in_use = false;
        std::string message;  // the system's text
    };
    ~NetListener();
    NetListener(const NetListener&) = delete;
    NetListener& operator=(const NetListener&) = delete;

    // socket, SO_REUSEADDR, bind, listen(backlog). Port 0 picks a free one.
    static std::expected<std::unique_ptr<NetListener>, BindError> bind(std::string address, std::uint16_t port,
                                                                       int backlog = 128);
    std::uint16_t port() const;
    // The next connection; the error carries the system's text. Cancellable.
    Task<Result<std::unique_ptr<NetStream>>> accept();

private:
    explicit NetListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ovra::runtime
