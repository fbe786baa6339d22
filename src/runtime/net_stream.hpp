#pragma once

// A client TCP connection on the runtime that can be upgraded to TLS in place (implicit TLS
// right after connecting, or STARTTLS later). Asio stays inside runtime/net_stream.cpp.

#include "common/error.hpp"
#include "runtime/task.hpp"

#include <cstddef>
#include <cstdint>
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

    // Client handshake with the context's settings; the stream keeps its own reference to the
    // context. No server name indication is sent. A certificate the context's verification
    // refused reads "invalid peer certificate: {reason}".
    Task<Result<void>> start_tls(SSL_CTX* context);
    bool is_tls() const;

private:
    explicit NetStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ovra::runtime
