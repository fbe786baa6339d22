/*
 * A TCP connection, optionally wrapped in client TLS, and an IPv4 listener, both on Asio.
 * `connect` and `NetListener::accept` are the only paths to a NetStream; after `start_tls`
 * succeeds, reads and writes go through the TLS stream, otherwise straight to the socket. Each
 * async operation hands back its error code as a value: cancellation is rethrown as an exception,
 * and other errors become failure text. The listener is set up with plain socket calls and only
 * then handed to an Asio acceptor that is used for waiting.
 */
#include "runtime/net_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>

#include "runtime/io_executor.hpp"

namespace asio = boost::asio;

namespace ovra::runtime {

struct NetStream::Impl {
    asio::ip::tcp::socket socket;
    // Declared after the socket so they go first: the TLS stream only borrows the socket.
    std::optional<asio::ssl::context> tls_context;
    // Holds a reference to `socket`; whether it has a value is what decides between TLS and plain
    // I/O.
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;

    explicit Impl(asio::ip::tcp::socket s) : socket(std::move(s)) {}
};

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) {
    return ec.message();
}

// A cancelled operation ends its coroutine the way every other runtime wait does, by the
// cancellation exception: a lost race must not look like an answer.
void throw_if_cancelled(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    // A peer that closes without a TLS close message is treated as a normal end of stream.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

NetStream::NetStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

NetStream::~NetStream() {
    if (!m_impl) return;
    boost::system::error_code ignored;
    m_impl->socket.close(ignored);
}

Task<Result<std::unique_ptr<NetStream>>> NetStream::connect(std::string address, std::uint16_t port) {
    boost::system::error_code ec;
    // Only a literal address is parsed, with no name lookup, so "localhost" fails here.
    auto ip = asio::ip::make_address(address, ec);
    if (ec) co_return fail(error_text(ec));
    // The socket runs on the executor of the coroutine that calls `connect`.
    auto impl = std::make_unique<Impl>(asio::ip::tcp::socket(co_await asio::this_coro::executor));
    auto [connect_error] = co_await impl->socket.async_connect(asio::ip::tcp::endpoint(ip, port), kTuple);
    throw_if_cancelled(connect_error);
    if (connect_error) co_return fail(error_text(connect_error));
    // A failure to set no-delay is not checked; the stream is still returned.
    impl->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::unique_ptr<NetStream>(new NetStream(std::move(impl)));
}

Task<Result<std::size_t>> NetStream::read_some(std::span<char> into) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (m_impl->tls) {
        std::tie(ec, n) = co_await m_impl->tls->async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    } else {
        std::tie(ec, n) = co_await m_impl->socket.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    }
    throw_if_cancelled(ec);
    // End of stream with no bytes read becomes 0, the caller's end marker; if bytes did arrive
    // with an error, they are returned and the error shows up on the next read.
    if (ec && is_end_of_stream(ec) && n == 0) co_return std::size_t{0};
    // The error text is returned only when no bytes were read.
    if (ec && n == 0) co_return fail(error_text(ec));
    co_return n;
}

// The string is taken by value, so the coroutine frame owns the bytes for the whole write.
Task<Result<void>> NetStream::write_all(std::string bytes) {
    boost::system::error_code ec;
    if (m_impl->tls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*m_impl->tls, asio::buffer(bytes), kTuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(m_impl->socket, asio::buffer(bytes), kTuple);
    }
    throw_if_cancelled(ec);
    if (ec) co_return fail(error_text(ec));
    co_return Result<void>();
}

Task<Result<void>> NetStream::start_tls(SSL_CTX* context) {
    // TLS can be started only once per stream.
    if (m_impl->tls) co_return fail("the connection already uses TLS");
    // asio's context takes ownership of the handle it is given.
    SSL_CTX_up_ref(context);
    m_impl->tls_context.emplace(context);
    m_impl->tls.emplace(m_impl->socket, *m_impl->tls_context);
    auto [ec] = co_await m_impl->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    throw_if_cancelled(ec);
    if (ec) {
        // A rejected certificate is reported as such rather than as the bare handshake error.
        long verify = SSL_get_verify_result(m_impl->tls->native_handle());
        std::string text = verify != X509_V_OK
                               ? std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify)
                               : error_text(ec);
        // After a failed handshake the stream goes back to plain mode, so `is_tls` answers false
        // again.
        m_impl->tls.reset();
        co_return fail(std::move(text));
    }
    co_return Result<void>();
}

bool NetStream::is_tls() const {
    return m_impl->tls.has_value();
}

// Acts on the TCP socket beneath any TLS layer.
void NetStream::shutdown_send() {
    boost::system::error_code ignored;
    m_impl->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// --- listener -------------------------------------------------------------------------------

struct NetListener::Impl {
    // Only waited on for readability; the accept itself is accept4 with SOCK_CLOEXEC, which asio
    // does not offer.
    asio::ip::tcp::acceptor acceptor;
    // Read back from `getsockname`, so binding to port 0 reports the port the kernel picked.
    std::uint16_t port = 0;
    explicit Impl(asio::ip::tcp::acceptor a) : acceptor(std::move(a)) {}
};

NetListener::NetListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

NetListener::~NetListener() {
    if (!m_impl) return;
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
}

std::uint16_t NetListener::port() const {
    return m_impl->port;
}

std::expected<std::unique_ptr<NetListener>, NetListener::BindError> NetListener::bind(std::string address,
                                                                                      std::uint16_t port, int backlog) {
    // The flag in BindError is true only for EADDRINUSE.
    auto system_failure = [](int code) { return std::unexpected(BindError{code == EADDRINUSE, std::strerror(code)}); };
    in_addr ip{};
    // Accepts only an IPv4 dotted address.
    if (::inet_pton(AF_INET, address.c_str(), &ip) != 1) return std::unexpected(BindError{false, "invalid address"});
    // Non-blocking, so `accept4` answers EAGAIN instead of holding a runtime worker.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return system_failure(errno);
    // Closes the socket and passes the code through; `errno` is read as the argument before
    // `close` runs, so `close` cannot overwrite it.
    auto close_with = [fd](int code) {
        ::close(fd);
        return code;
    };
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return system_failure(close_with(errno));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr = ip;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return system_failure(close_with(errno));
    if (::listen(fd, backlog) != 0) return system_failure(close_with(errno));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return system_failure(close_with(errno));
    // Bound to the runtime's I/O executor, since `bind` is not a coroutine and has no executor of
    // its own.
    asio::ip::tcp::acceptor acceptor(detail::io_executor());
    boost::system::error_code ec;
    acceptor.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(BindError{false, error_text(ec)});
    }
    auto impl = std::make_unique<Impl>(std::move(acceptor));
    impl->port = ntohs(bound.sin_port);
    return std::unique_ptr<NetListener>(new NetListener(std::move(impl)));
}

Task<Result<std::unique_ptr<NetStream>>> NetListener::accept() {
    for (;;) {
        int fd = ::accept4(m_impl->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
            boost::system::error_code ec;
            socket.assign(asio::ip::tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                co_return fail(error_text(ec));
            }
            co_return std::unique_ptr<NetStream>(new NetStream(std::make_unique<NetStream::Impl>(std::move(socket))));
        }
        int code = errno;
        // Interrupted calls and connections aborted before they were taken are retried at once.
        if (code == EINTR || code == ECONNABORTED) continue;
        if (code != EAGAIN && code != EWOULDBLOCK) co_return fail(std::strerror(code));
        // Waits until the listening socket is readable, then loops to `accept4`, which may find
        // nothing again and wait once more.
        auto [ec] = co_await m_impl->acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, kTuple);
        throw_if_cancelled(ec);
        if (ec) co_return fail(error_text(ec));
    }
}

}  // namespace ovra::runtime
