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

#include <optional>

namespace asio = boost::asio;

namespace ovra::runtime {

struct NetStream::Impl {
    asio::ip::tcp::socket socket;
    // Declared after the socket so they go first: the TLS stream only borrows the socket.
    std::optional<asio::ssl::context> tls_context;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;

    explicit Impl(asio::ip::tcp::socket s) : socket(std::move(s)) {}
};

namespace {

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
    auto ip = asio::ip::make_address(address, ec);
    if (ec) co_return fail(error_text(ec));
    auto impl = std::make_unique<Impl>(asio::ip::tcp::socket(co_await asio::this_coro::executor));
    auto [connect_error] = co_await impl->socket.async_connect(asio::ip::tcp::endpoint(ip, port), kTuple);
    throw_if_cancelled(connect_error);
    if (connect_error) co_return fail(error_text(connect_error));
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
    if (ec && is_end_of_stream(ec) && n == 0) co_return std::size_t{0};
    if (ec && n == 0) co_return fail(error_text(ec));
    co_return n;
}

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
    if (m_impl->tls) co_return fail("the connection already uses TLS");
    // asio's context takes ownership of the handle it is given.
    SSL_CTX_up_ref(context);
    m_impl->tls_context.emplace(context);
    m_impl->tls.emplace(m_impl->socket, *m_impl->tls_context);
    auto [ec] = co_await m_impl->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    throw_if_cancelled(ec);
    if (ec) {
        long verify = SSL_get_verify_result(m_impl->tls->native_handle());
        std::string text = verify != X509_V_OK
                               ? std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify)
                               : error_text(ec);
        m_impl->tls.reset();
        co_return fail(std::move(text));
    }
    co_return Result<void>();
}

bool NetStream::is_tls() const {
    return m_impl->tls.has_value();
}

}  // namespace ovra::runtime
