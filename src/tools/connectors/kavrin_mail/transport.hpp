#pragma once

// Everything that touches the network on the way to the local mail bridge: its settings, the
// certificate rule, the authenticated IMAP session, the SMTP transport and the set-up check.
// Nothing here keeps state; every operation opens its own connection and hands it over.

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/kavrin_mail/imap_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace ovra::tools::connectors::kavrin_mail {

enum class MailSecurity : std::uint8_t {
    StartTls,  // "start_tls": plain TCP upgraded with STARTTLS before anything else is sent
    Tls,       // "tls": TLS from the first byte
};

std::string_view mail_security_text(MailSecurity security);
// "start_tls" or "tls", or the one-key object form {"tls": null}; anything else fails with the
// reader's unknown-variant error.
Result<MailSecurity> mail_security_from_json(const json::Json& value);

struct KavrinMailConfig {
    std::uint16_t imap_port = 0;
    std::uint16_t smtp_port = 0;
    std::string username;  // login name for both protocols and the sender of outgoing mail
    MailSecurity imap_security = MailSecurity::StartTls;
    MailSecurity smtp_security = MailSecurity::StartTls;

    bool operator==(const KavrinMailConfig&) const = default;
};

// The stored file's and the page's form: the five keys in their fixed order.
json::OrderedJson kavrin_mail_config_to_json(const KavrinMailConfig& config);

inline constexpr const char* kBridgeHost = "127.0.0.1";
inline constexpr std::chrono::seconds kBridgeStepTimeout{30};

// The limit of each network step, and the bridge's address. Tests pass a short limit, and a
// second loopback address where the IMAP server refuses a login in the clear.
struct BridgeOptions {
    std::chrono::steady_clock::duration step = kBridgeStepTimeout;
    std::string host = kBridgeHost;
    // What one IMAP command's reply may bring in all; tests pass a small one.
    std::size_t reply_cap = imap::kMaxReplyBytes;
};

// "Bridge username is required", "IMAP and SMTP ports must be between 1 and 65535".
Result<void> validate_kavrin_mail_config(const KavrinMailConfig& config);

// "{what} connection was refused. Make sure…" when the cause says connection refused (in any
// case), else "{what} connection failed: {cause}".
std::string bridge_io_error_text(std::string_view what, std::string_view cause);

// A new TLS client context for one bridge connection: TLS 1.2 and 1.3, no client certificate,
// and the bridge certificate rule in place of chain validation. Owned by the caller
// (SSL_CTX_free).
Result<SSL_CTX*> bridge_tls_config();

// The bridge certificate rule on a context: the leaf must be an X.509 v3 certificate with an IP
// subject-alternative name 127.0.0.1. Signer, chain, dates and the common name are ignored.
void accept_bridge_certificate(SSL_CTX* context);

// TCP, TLS or STARTTLS, greeting and LOGIN, each step under its own limit.
runtime::Task<Result<std::unique_ptr<imap::Client>>> connect_bridge_imap(KavrinMailConfig config, std::string password,
                                                                         BridgeOptions options);
// With the standard options. Not a coroutine: g++ 12 destroys a coroutine's defaulted argument
// twice.
inline runtime::Task<Result<std::unique_ptr<imap::Client>>> connect_bridge_imap(KavrinMailConfig config,
                                                                                std::string password) {
    BridgeOptions options;
    return connect_bridge_imap(std::move(config), std::move(password), options);
}

// A built message ready for submission: the envelope and the bytes (CRLF line ends).
struct OutgoingEmail {
    std::string sender;
    std::vector<std::string> recipients;
    std::string bytes;
};

// The SMTP transport: settings only; it connects when used, once.
struct SmtpTransport {
    KavrinMailConfig config;
    std::string password;
    BridgeOptions timings;
};

// Validates; no network traffic.
Result<SmtpTransport> connect_bridge_smtp(const KavrinMailConfig& config, std::string password,
                                          BridgeOptions timings = {});

// Connect, TLS or STARTTLS, EHLO, AUTH, NOOP, QUIT under one limit. Success tells whether the
// NOOP answer was positive. Errors are the SMTP client's texts.
runtime::Task<std::expected<bool, std::string>> smtp_connection_test(SmtpTransport transport);
// The whole submission; the final reply code. Errors are the SMTP client's texts. Neither has a
// limit of its own beyond the client's backstop: callers race them against theirs, and a
// dropped wait makes the exchange stop.
runtime::Task<std::expected<long, std::string>> smtp_submit(SmtpTransport transport, OutgoingEmail email);

// IMAP session, NOOP, LOGOUT (outcome ignored), then the SMTP connection test.
runtime::Task<Result<void>> test_bridge_connection(KavrinMailConfig config, std::string password,
                                                   BridgeOptions options);
inline runtime::Task<Result<void>> test_bridge_connection(KavrinMailConfig config, std::string password) {
    BridgeOptions options;
    return test_bridge_connection(std::move(config), std::move(password), options);
}

}  // namespace ovra::tools::connectors::kavrin_mail
