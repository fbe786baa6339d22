#include "tools/connectors/kavrin_mail/transport.hpp"

#include "runtime/net_stream.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

namespace ovra::tools::connectors::kavrin_mail {
namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown TLS library error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

// Replaces chain validation. The handshake signature is still checked by TLS itself against the
// leaf's key, so only whoever holds that key can pass.
int verify_bridge_certificate(X509_STORE_CTX* store, void*) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf || X509_get_version(leaf) != X509_VERSION_3) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    // An IP address check never falls back to the common name.
    if (X509_check_ip_asc(leaf, kBridgeHost, 0) != 1) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

std::string io_cause(const Error& e) {
    return "io: " + e.message;
}

// One TLS handshake over the stream under the step limit.
runtime::Task<Result<void>> bridge_handshake(runtime::NetStream& stream, runtime::Duration limit) {
    auto context = bridge_tls_config();
    if (!context) co_return std::unexpected(context.error());
    SslCtxPtr owned(*context);
    auto done = co_await runtime::with_timeout(limit, stream.start_tls(owned.get()));
    if (!done) co_return fail("IMAP TLS handshake timed out");
    if (!*done) co_return fail(bridge_io_error_text("IMAP TLS", io_cause(done->error())));
    co_return Result<void>();
}

runtime::Task<Result<void>> read_greeting(imap::Client& client, runtime::Duration limit) {
    auto greeting = co_await runtime::with_timeout(limit, client.read_response());
    if (!greeting) co_return fail("IMAP greeting timed out");
    if (!*greeting) co_return fail(bridge_io_error_text("IMAP", greeting->error().message));
    // Its content is not examined: OK, PREAUTH and BYE all lead on.
    if (!**greeting) co_return fail("Bridge closed the IMAP connection before its greeting");
    co_return Result<void>();
}

// --- SMTP over libcurl ------------------------------------------------------------------------

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode curl_bridge_ssl_ctx(CURL*, void* ctx, void*) {
    auto* context = static_cast<SSL_CTX*>(ctx);
    accept_bridge_certificate(context);
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 ? CURLE_OK : CURLE_SSL_CIPHER;
}

int curl_abort_check(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// What the server says back (the reply to the check's NOOP, for one) is the exchange's content
// to libcurl, and its default writes that to standard output, where the app's log goes.
size_t curl_discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

struct Upload {
    std::string_view bytes;
    std::size_t offset = 0;
};

size_t curl_read(char* buffer, size_t size, size_t count, void* data) {
    auto* upload = static_cast<Upload*>(data);
    std::size_t n = std::min(size * count, upload->bytes.size() - upload->offset);
    std::memcpy(buffer, upload->bytes.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// What the SMTP client's failure reads. A refused connection's cause comes from the system's
// error number: libcurl's own text does not say "refused".
std::string smtp_cause(CURLcode code, const char* error_buffer, long os_errno, long reply) {
    std::string detail = error_buffer && *error_buffer ? error_buffer : curl_easy_strerror(code);
    if (code == CURLE_COULDNT_CONNECT && os_errno != 0)
        return "Connection error: " + std::string(std::strerror(os_errno));
    if (reply >= 500) return "permanent error (" + std::to_string(reply) + "): " + detail;
    if (reply >= 400) return "transient error (" + std::to_string(reply) + "): " + detail;
    if (is_tls_failure(code)) return "tls error: " + detail;
    if (code == CURLE_ABORTED_BY_CALLBACK) return "transport has been shut down";
    return "network error: " + detail;
}

// What the exchange has seen so far, read from the protocol trace. Whether mail may go is decided
// from this, never from what the server's EHLO reply seems to promise: libcurl reads only some
// spellings of the AUTH keyword and goes on to MAIL FROM without a login when it finds none.
struct SmtpTrace {
    enum class Auth : std::uint8_t { None, Plain, Login, Other };
    std::string last_verb;   // of the last command sent; never its arguments (AUTH carries secrets)
    Auth auth = Auth::None;  // the mechanism of an AUTH exchange under way
    int auth_lines = 0;      // lines of that exchange that carried credentials
    bool auth_sent = false;  // an AUTH command went out in this connection
    bool logged_in = false;  // an AUTH exchange ended with 235 after all its credentials
    bool refused_for_auth = false;
    long noop_reply = 0;  // the code of the reply to NOOP, once it came
};

// The reply code at the start of a line, or 0. A 334 is the continuation, "250-" is not final.
int reply_code(std::string_view line) {
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string upper_word(std::string_view text) {
    std::string word(text.substr(0, text.find_first_of(" \t\r\n")));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word;
}

void trace_line_out(SmtpTrace& trace, std::string_view line) {
    if (trace.auth != SmtpTrace::Auth::None) {
        // A line inside the exchange: an answer to the server's 334 (the credentials, or "*" to
        // cancel). Only counted, never kept.
        ++trace.auth_lines;
        return;
    }
    trace.last_verb = upper_word(line);
    if (trace.last_verb == "AUTH") {
        std::string_view rest = line.substr(std::min(line.size(), std::size_t{5}));
        std::string mechanism = upper_word(rest);
        trace.auth = mechanism == "PLAIN"   ? SmtpTrace::Auth::Plain
                     : mechanism == "LOGIN" ? SmtpTrace::Auth::Login
                                            : SmtpTrace::Auth::Other;
        trace.auth_sent = true;
        trace.logged_in = false;
        // An initial response on the AUTH line carries the first credentials.
        std::size_t end = rest.find_first_of(" \r\n");
        trace.auth_lines = end != std::string_view::npos && end < rest.size() && rest[end] == ' ' ? 1 : 0;
    } else if (trace.last_verb == "EHLO" || trace.last_verb == "HELO" || trace.last_verb == "STARTTLS") {
        // A new greeting or a new TLS layer starts the session over; a login before it no longer
        // counts.
        trace.logged_in = false;
    }
}

void trace_line_in(SmtpTrace& trace, std::string_view line) {
    int code = reply_code(line);
    if (trace.auth != SmtpTrace::Auth::None) {
        if (code == 334) return;
        // PLAIN sends everything in one line; LOGIN its name, then its password, and only the
        // reply to the password counts.
        int needed = trace.auth == SmtpTrace::Auth::Plain ? 1 : trace.auth == SmtpTrace::Auth::Login ? 2 : -1;
        trace.logged_in = code == 235 && needed > 0 && trace.auth_lines >= needed;
        trace.auth = SmtpTrace::Auth::None;
        return;
    }
    if (trace.last_verb == "NOOP" && code != 0) trace.noop_reply = code;
}

int curl_trace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* trace = static_cast<SmtpTrace*>(user);
    std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) trace_line_out(*trace, text);
    if (type == CURLINFO_HEADER_IN) trace_line_in(*trace, text);
    return 0;
}

// Runs once the connection is set up (TLS, EHLO and AUTH done) and before the first command of
// the transfer (MAIL FROM, or the check's NOOP): nothing goes out on a connection that did not
// log in.
int curl_before_transfer(void* user, char*, char*, int, int) {
    auto* trace = static_cast<SmtpTrace*>(user);
    if (trace->logged_in) return CURL_PREREQFUNC_OK;
    trace->refused_for_auth = true;
    return CURL_PREREQFUNC_ABORT;
}

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One SMTP exchange: with an email, its submission; without, the connection test (NOOP).
// Blocking; `abort` ends it early.
std::expected<long, std::string> smtp_exchange_blocking(const SmtpTransport& transport,
                                                        const std::optional<OutgoingEmail>& email,
                                                        std::atomic<bool>* abort) {
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("internal client error: could not create the SMTP client"));
    CURL* c = curl.get();
    bool implicit_tls = transport.config.smtp_security == MailSecurity::Tls;
    // The path is the EHLO name: the address literal of the bridge.
    std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + transport.timings.host + ":" +
                      std::to_string(transport.config.smtp_port) + "/%5B127.0.0.1%5D";
    char error_buffer[CURL_ERROR_SIZE] = {0};
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(transport.timings.step);
    // The client's own limit is a backstop just past the caller's, so the caller's step text wins.
    long backstop_ms = static_cast<long>(limit.count()) + 1000;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Chain and host checks are replaced by the bridge rule in the context callback (libcurl's
    // own host check would accept a certificate that names 127.0.0.1 only in its common name).
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, curl_bridge_ssl_ctx);
    curl_easy_setopt(c, CURLOPT_USERNAME, transport.config.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, transport.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, backstop_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, backstop_ms);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl_abort_check);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, abort);
    SmtpTrace trace;
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, curl_trace);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // the trace callback runs only in verbose mode
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, curl_before_transfer);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &trace);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_discard);

    std::unique_ptr<curl_slist, SlistFree> recipients;
    Upload upload;
    std::string from;
    if (email) {
        from = "<" + email->sender + ">";
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
        for (const auto& r : email->recipients) {
            std::string rcpt = "<" + r + ">";
            curl_slist* grown = curl_slist_append(recipients.get(), rcpt.c_str());
            if (!grown) return std::unexpected(std::string("internal client error: out of memory"));
            (void)recipients.release();
            recipients.reset(grown);
        }
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
        upload.bytes = email->bytes;
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, curl_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &upload);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(email->bytes.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
    }

    CURLcode code = curl_easy_perform(c);
    long reply = 0;
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    // libcurl gives up by itself, before the transfer, when none of the offered mechanisms is one
    // it may use.
    if (!trace.auth_sent && (trace.refused_for_auth || code == CURLE_LOGIN_DENIED))
        return std::unexpected(
            std::string("response error: no login took place: the server offers neither PLAIN nor "
                        "LOGIN authentication in a form the client uses"));
    if (trace.refused_for_auth)
        return std::unexpected(std::string("response error: the server did not accept the login"));
    // The connection test's NOOP was answered, only not positively: that is its outcome, not a
    // failure of the connection.
    if (code != CURLE_OK && !email && trace.noop_reply >= 300) return trace.noop_reply;
    if (code != CURLE_OK) return std::unexpected(smtp_cause(code, error_buffer, os_errno, reply));
    return reply;
}

struct AbortOnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~AbortOnDrop() { flag->store(true); }
};

runtime::Task<std::expected<long, std::string>> smtp_exchange(SmtpTransport transport,
                                                              std::optional<OutgoingEmail> email) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // A caller that stops waiting (its limit passed, the call was dropped) ends the exchange.
    AbortOnDrop guard{flag};
    auto job = [transport = std::move(transport), email = std::move(email), flag]() {
        return smtp_exchange_blocking(transport, email, flag.get());
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

std::string_view mail_security_text(MailSecurity security) {
    return security == MailSecurity::Tls ? "tls" : "start_tls";
}

Result<MailSecurity> mail_security_from_json(const json::Json& value) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return fail(json::invalid_type(value, "enum MailSecurity"));
    }
    if (name == "start_tls") return MailSecurity::StartTls;
    if (name == "tls") return MailSecurity::Tls;
    return fail(json::unknown_variant(name, {"start_tls", "tls"}));
}

json::OrderedJson kavrin_mail_config_to_json(const KavrinMailConfig& config) {
    json::OrderedJson out = json::OrderedJson::object();
    out["imap_port"] = config.imap_port;
    out["smtp_port"] = config.smtp_port;
    out["username"] = config.username;
    out["imap_security"] = std::string(mail_security_text(config.imap_security));
    out["smtp_security"] = std::string(mail_security_text(config.smtp_security));
    return out;
}

Result<void> validate_kavrin_mail_config(const KavrinMailConfig& config) {
    if (config.username.empty()) return fail("Bridge username is required");
    if (config.imap_port == 0 || config.smtp_port == 0) return fail("IMAP and SMTP ports must be between 1 and 65535");
    return {};
}

std::string bridge_io_error_text(std::string_view what, std::string_view cause) {
    if (lower_ascii(cause).find("connection refused") != std::string::npos)
        return std::string(what) +
               " connection was refused. Make sure Kavrin Mail Bridge is running and the displayed port is correct.";
    return std::string(what) + " connection failed: " + std::string(cause);
}

void accept_bridge_certificate(SSL_CTX* context) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify_bridge_certificate, nullptr);
}

Result<SSL_CTX*> bridge_tls_config() {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) return fail("could not initialize TLS protocol versions: " + openssl_error_text());
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1)
        return fail("could not initialize TLS protocol versions: " + openssl_error_text());
    accept_bridge_certificate(context.get());
    return context.release();
}

runtime::Task<Result<std::unique_ptr<imap::Client>>> connect_bridge_imap(KavrinMailConfig config, std::string password,
                                                                         BridgeOptions timings) {
    auto valid = validate_kavrin_mail_config(config);
    if (!valid) co_return std::unexpected(valid.error());
    const auto limit = timings.step;

    auto connected = co_await runtime::with_timeout(limit, runtime::NetStream::connect(timings.host, config.imap_port));
    if (!connected) co_return fail("IMAP connection timed out; make sure Kavrin Mail Bridge is running");
    if (!*connected) co_return fail(bridge_io_error_text("IMAP", io_cause(connected->error())));
    std::unique_ptr<runtime::NetStream> stream = std::move(**connected);

    std::unique_ptr<imap::Client> client;
    if (config.imap_security == MailSecurity::Tls) {
        auto secured = co_await bridge_handshake(*stream, limit);
        if (!secured) co_return std::unexpected(secured.error());
        client = std::make_unique<imap::Client>(std::move(stream), timings.reply_cap);
        auto greeted = co_await read_greeting(*client, limit);
        if (!greeted) co_return std::unexpected(greeted.error());
    } else {
        client = std::make_unique<imap::Client>(std::move(stream), timings.reply_cap);
        auto greeted = co_await read_greeting(*client, limit);
        if (!greeted) co_return std::unexpected(greeted.error());
        auto upgraded = co_await runtime::with_timeout(limit, client->run("STARTTLS"));
        if (!upgraded) co_return fail("IMAP STARTTLS timed out");
        if (!*upgraded) co_return fail(bridge_io_error_text("IMAP STARTTLS", upgraded->error().message));
        // No second greeting and no CAPABILITY: LOGIN follows the handshake directly.
        stream = client->take_stream();
        auto secured = co_await bridge_handshake(*stream, limit);
        if (!secured) co_return std::unexpected(secured.error());
        client = std::make_unique<imap::Client>(std::move(stream), timings.reply_cap);
    }

    auto logged_in = co_await runtime::with_timeout(limit, client->login(config.username, std::move(password)));
    if (!logged_in) co_return fail("IMAP login timed out");
    if (!*logged_in) co_return fail(bridge_io_error_text("IMAP login", logged_in->error().message));
    co_return std::move(client);
}

Result<SmtpTransport> connect_bridge_smtp(const KavrinMailConfig& config, std::string password, BridgeOptions timings) {
    auto valid = validate_kavrin_mail_config(config);
    if (!valid) return std::unexpected(valid.error());
    return SmtpTransport{config, std::move(password), timings};
}

runtime::Task<std::expected<bool, std::string>> smtp_connection_test(SmtpTransport transport) {
    auto reply = co_await smtp_exchange(std::move(transport), std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return *reply >= 200 && *reply < 300;
}

runtime::Task<std::expected<long, std::string>> smtp_submit(SmtpTransport transport, OutgoingEmail email) {
    co_return co_await smtp_exchange(std::move(transport), std::optional<OutgoingEmail>(std::move(email)));
}

runtime::Task<Result<void>> test_bridge_connection(KavrinMailConfig config, std::string password,
                                                   BridgeOptions timings) {
    auto session = co_await connect_bridge_imap(config, password, timings);
    if (!session) co_return std::unexpected(session.error());
    imap::Client& client = **session;
    auto noop = co_await runtime::with_timeout(timings.step, client.run("NOOP"));
    if (!noop) co_return fail("IMAP validation timed out");
    if (!*noop) co_return fail(bridge_io_error_text("IMAP", noop->error().message));
    // Whatever LOGOUT gives, the check has already passed its IMAP half.
    co_await runtime::with_timeout(timings.step, client.run("LOGOUT"));
    session->reset();

    auto transport = connect_bridge_smtp(config, std::move(password), timings);
    if (!transport) co_return std::unexpected(transport.error());
    auto tested = co_await runtime::with_timeout(timings.step, smtp_connection_test(std::move(*transport)));
    if (!tested) co_return fail("SMTP validation timed out");
    if (!*tested) co_return fail(bridge_io_error_text("SMTP", tested->error()));
    if (!**tested) co_return fail("SMTP connection did not respond successfully");
    co_return Result<void>();
}

}  // namespace ovra::tools::connectors::kavrin_mail
