// The mail connector against real peers on loopback: dovecot over seeded Maildir folders,
// aiosmtpd recording what it receives, the real keyring, and raw stubs only for silence, an
// immediate close and a BYE greeting.

#include "mail_peers.hpp"

#include "account/active_account.hpp"
#include "common/utf8.hpp"
#include "core/paths.hpp"
#include "runtime/net_stream.hpp"
#include "runtime/task.hpp"
#include "tools/commands/commands.hpp"
#include "tools/connectors/kavrin_mail/imap_client.hpp"
#include "tools/connectors/kavrin_mail/kavrin_mail_connector.hpp"
#include "tools/connectors/kavrin_mail/transport.hpp"
#include "tools/keychain/keychain_secret_store.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"
#include "tools/rebuild/rebuild.hpp"
#include "tools/registry/connect.hpp"
#include "unit/tools/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

namespace ovra::tools::connectors::kavrin_mail {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace peers = ovra::test::mail;
namespace fs = std::filesystem;

// Runs a task on its own strand, as tool calls run in the app, and waits for it.
template <class T>
runtime::Task<void> store_into(runtime::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    // The shared slot outlives this coroutine, so the caller can read the value after the spawned
    // strand ends; emplace is reached only once the awaited task has produced its value.
    out->emplace(co_await std::move(task));
}
template <class T>
T run(runtime::Task<T> task) {
    // The result is boxed in a shared optional because the spawned coroutine and this caller both
    // hold it; the caller reads it only after join returns.
    auto out = std::make_shared<std::optional<T>>();
    auto handle = runtime::spawn(store_into(std::move(task), out));
    runtime::block_on(handle.join());
    // block_on(join) waits for the strand to finish before the optional is read.
    return std::move(**out);
}

// In-memory secret store for connectors built directly by the tests; each operation takes the
// mutex, and tests seed `values` directly before the store is handed to a connector.
class MemorySecrets final : public keychain::SecretStore {
public:
    runtime::Task<Result<void>> store(std::string key, std::string secret) override {
        std::lock_guard lock(m_mutex);
        values[key] = secret;
        co_return Result<void>();
    }
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override {
        std::lock_guard lock(m_mutex);
        auto it = values.find(key);
        // A missing key is a successful load of an empty optional, not an error.
        if (it == values.end()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(it->second);
    }
    runtime::Task<Result<void>> remove(std::string key) override {
        std::lock_guard lock(m_mutex);
        // Erasing a key that was never stored is a no-op and still reports success.
        values.erase(key);
        co_return Result<void>();
    }
    std::map<std::string, std::string> values;

private:
    std::mutex m_mutex;
};

// Builds a CRLF message: fixed To and Date headers, optional extra headers inserted before the
// blank line that ends the header block, then the body. The Message-ID is a hash of the subject,
// so two messages with the same subject share one ID.
std::string plain_message(const std::string& from, const std::string& subject, const std::string& body,
                          const std::string& extra_headers = "") {
    return "From: " + from + "\r\nTo: bridge@example.com\r\nSubject: " + subject +
           "\r\nDate: Thu, 05 Mar 2026 10:00:00 +0000\r\nMessage-ID: <" +
           std::to_string(std::hash<std::string>{}(subject)) + "@example.com>\r\n" + extra_headers + "\r\n" + body;
}

// INBOX: four messages (UIDs 1-4), "Bulk": 120 messages whose dates are shuffled against their
// UIDs, with UIDs 105 and 110 sharing one date.
struct Fixture {
    // Taken once, so every seeded time below is an offset from the same instant.
    std::time_t now = std::time(nullptr);
    std::map<std::uint32_t, std::time_t> bulk_dates;
    std::vector<peers::MaildirMessage> messages;

    // Each entry is folder ("" for the inbox), Maildir file name, Maildir info flags ("S" marks a
    // message seen), raw content and the time the message was received.
    Fixture() {
        messages.push_back({"", "1000000001.M1.fx", "S",
                            plain_message("Alice <alice@example.com>", "Invoice March", "Please pay.\r\n"),
                            now - 2 * 86400});
        // No "S" flag, so this is the only unread inbox message; the unread search and the
        // read-peeks check depend on that. Its encoded-word subject and multipart/alternative body
        // exercise header decoding and the text/HTML split.
        messages.push_back(
            {"", "1000000002.M1.fx", "",
             plain_message("Bob <bob@example.com>", "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=",
                           "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo Welt\r\n--b\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hallo <b>Welt</b></p>\r\n--b--\r\n",
                           "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n"),
             now - 1 * 86400});
        // Built past 3 MiB so reading it must truncate the raw source, the text body and the HTML
        // body.
        std::string big;
        while (big.size() < 3 * 1024 * 1024) big += "All work and no play makes a long message.\r\n";
        messages.push_back(
            {"", "1000000003.M1.fx", "S", plain_message("Carol <carol@example.com>", "Big one", big), now - 3 * 86400});
        // 400 days old: outside both the 30-day default window and the 365-day window, but still
        // found by a search with no date limit.
        messages.push_back({"", "1000000004.M1.fx", "S", plain_message("Dan <dan@example.com>", "Old news", "old\r\n"),
                            now - 400 * 86400});
        // UIDs 1 to 120 of "Bulk"; all dates fall about 100 days back, inside 365 days and outside
        // 30.
        for (std::uint32_t uid = 1; uid <= 120; ++uid) {
            // 37 and 120 share no factor, so (uid*37) % 120 visits every hour from 0 to 119
            // exactly once, shuffling dates against UIDs. For example, uid 1 gets 37 h, uid 4 gets
            // 148 % 120 = 28 h and uid 120 gets 0 h, the oldest.
            std::time_t date = now - 100 * 86400 + static_cast<std::time_t>((uid * 37) % 120) * 3600;
            bulk_dates[uid] = date;
        }
        // 105 would get 3885 % 120 = 45 h and 110 would get 4070 % 120 = 110 h; copying 105's date
        // gives the pair a tie at 45 h, so the listing's tie-break by UID is tested.
        bulk_dates[110] = bulk_dates[105];
        // The map iterates in ascending UID, and file names 2000000001 onward sort the same way;
        // the tests rely on the folder's UID n being the message made for key n.
        for (auto [uid, date] : bulk_dates)
            messages.push_back({"Bulk", std::to_string(2000000000 + uid) + ".M1.fx", "S",
                                plain_message("bulk@example.com", "Bulk " + std::to_string(uid), "x\r\n"), date});
        // Each hostile message is seeded in vector order, so the Hostile folder's UID i + 1 is
        // hostile()[i].
        for (std::size_t i = 0; i < hostile().size(); ++i)
            messages.push_back({"Hostile", std::to_string(3000000001 + i) + ".M1.fx", "S", hostile()[i].content, now});
    }

    // Mail written to hurt a reader, in UID order of the "Hostile" folder (UID = index + 1).
    struct HostileMail {
        // Label shown in SCOPED_TRACE when a case fails.
        const char* name;
        // Full raw message, headers included.
        std::string content;
        std::string body_has;  // what the text body must hold
    };
    // Built once on first use and shared by the seeding and the reading test, which must agree on
    // the order.
    static const std::vector<HostileMail>& hostile() {
        static const std::vector<HostileMail> all = [] {
            // Each level opens a multipart/mixed whose first part is the next level, giving 10,000
            // nested levels.
            std::string deep = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
            for (int i = 0; i < 10000; ++i)
                deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                        std::to_string(i) + "\r\n";
            // The innermost part, at the bottom of the nesting.
            deep += "Content-Type: text/plain\r\n\r\ndeep\r\n";
            // Closes levels 9999 down to 1 but not 0, so level 0 can still gain a second part.
            for (int i = 9999; i >= 1; --i) deep += "--b" + std::to_string(i) + "--\r\n";
            // A sibling part after the deep one, followed by the close of level 0; the expected
            // "the rest" proves the reader gets past the whole nesting.
            deep += "--b0\r\nContent-Type: text/plain\r\n\r\nthe rest\r\n--b0--\r\n";
            // Each case pairs a damaged message with a fragment its text body must still contain.
            return std::vector<HostileMail>{
                {"unknown charset",
                 "From: a@example.com\r\nContent-Type: text/plain; charset=x-no-such-set\r\n\r\nplain w\xe9rds\r\n",
                 "plain w"},
                {"broken boundary",
                 "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
                 "--zz\r\nContent-Type: text/plain\r\n\r\nbefore the break\r\n--zz-not-closed\r\ntail\r\n",
                 "before the break"},
                {"invalid UTF-8 in headers",
                 "From: \"\xc3\x28\" <a@example.com>\r\nSubject: caf\xe9 \xff\xfe\r\nTo: "
                 "\xf0\x28\x8c\x28@example.com\r\n\r\n"
                 "body\r\n",
                 "body"},
                {"10,000-deep multipart", deep, "the rest"},
                {"1 MiB of & in an HTML-only mail",
                 "From: a@example.com\r\nContent-Type: text/html\r\n\r\n" + std::string(1024 * 1024, '&'),
                 std::string(1000, '&')},
                {"oversized header",
                 "From: a@example.com\r\nX-Filler: " + std::string(900 * 1024, 'h') + "\r\n\r\nafter the header\r\n",
                 "after the header"},
            };
        }();
        return all;
    }
};

// Starts one set of real peers per suite: dovecot with the fixture messages, and SMTP peers in
// STARTTLS and implicit TLS modes, all sharing one certificate and one user and password. The
// pointers are plain statics so every test and the helpers can reach them.
class MailPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps parallel runs apart; remove_all clears what an earlier run with the
        // same id left behind.
        dir = new fs::path(fs::temp_directory_path() / ("ovra-mail-peers-" + std::to_string(::getpid())));
        fs::remove_all(*dir);
        fixture = new Fixture();
        // The expired certificate with an IP SAN is what the connector must accept in every test
        // but the certificate one.
        cert = new peers::CertFiles(peers::make_certificate(*dir / "certs", peers::CertKind::IpSanExpired, "bridge"));
        dovecot = new peers::Dovecot();
        // Seeds the Maildir folders before dovecot starts serving them.
        dovecot->start(*dir / "dovecot", *cert, fixture->messages);
        smtp_starttls = new peers::SmtpPeer();
        // Both SMTP peers take dovecot's user and password, so one password passes both halves of
        // a check.
        smtp_starttls->start(*dir / "smtp", *cert, "starttls", dovecot->user, dovecot->password);
        smtp_tls = new peers::SmtpPeer();
        smtp_tls->start(*dir / "smtp", *cert, "tls", dovecot->user, dovecot->password);
    }
    // Stops the peers before removing their directory, which holds their files.
    static void TearDownTestSuite() {
        smtp_starttls->stop();
        smtp_tls->stop();
        dovecot->stop();
        // Removes the certificates, Maildir files and peer state under the suite's directory.
        fs::remove_all(*dir);
    }

    // Picks each port by security mode, since dovecot and the SMTP peers listen on a separate port
    // for each.
    static KavrinMailConfig config(MailSecurity imap = MailSecurity::StartTls,
                                   MailSecurity smtp = MailSecurity::StartTls) {
        KavrinMailConfig c;
        c.imap_port = static_cast<std::uint16_t>(imap == MailSecurity::Tls ? dovecot->tls_port : dovecot->port);
        c.smtp_port = static_cast<std::uint16_t>(smtp == MailSecurity::Tls ? smtp_tls->port : smtp_starttls->port);
        c.username = dovecot->user;
        c.imap_security = imap;
        c.smtp_security = smtp;
        return c;
    }

    // Each connector gets its own in-memory secrets, seeded with dovecot's password under the
    // connector's key and marked Ready, so no test touches the real keyring.
    std::shared_ptr<KavrinMailConnector> connector(KavrinMailConfig c, BridgeOptions options = {}) {
        auto secrets = std::make_shared<MemorySecrets>();
        secrets->values[std::string(kPasswordKey)] = dovecot->password;
        return std::make_shared<KavrinMailConnector>(secrets, make_file_config_store_at(*dir / "unused.json"), c,
                                                     CredentialStatus::Ready, options);
    }

    // Runs the tool call on its own strand and waits for it.
    static ToolResult call(KavrinMailConnector& c, std::string tool, Json input) {
        return run(c.call(std::move(tool), std::move(input)));
    }

    // An error result gives an empty list, so a test that expects UIDs also fails when the call
    // failed.
    static std::vector<std::uint32_t> uids_of(const ToolResult& listing) {
        std::vector<std::uint32_t> out;
        if (!listing) return out;
        for (const auto& m : (*listing)["messages"]) out.push_back(m["uid"].get<std::uint32_t>());
        return out;
    }

    // Set in SetUpTestSuite and shared by every test in the suite and in MailSetup.
    static inline fs::path* dir = nullptr;
    static inline Fixture* fixture = nullptr;
    static inline peers::CertFiles* cert = nullptr;
    static inline peers::Dovecot* dovecot = nullptr;
    static inline peers::SmtpPeer* smtp_starttls = nullptr;
    static inline peers::SmtpPeer* smtp_tls = nullptr;
};

// --- transport ----------------------------------------------------------------------------------

TEST_F(MailPeers, BothSecurityModesPassTheCheck) {
    // Only matching pairs are tried; mixed modes are not covered here.
    for (auto [imap, smtp] :
         {std::pair{MailSecurity::StartTls, MailSecurity::StartTls}, std::pair{MailSecurity::Tls, MailSecurity::Tls}}) {
        SCOPED_TRACE(std::string(mail_security_text(imap)));
        // The full set-up check: IMAP then SMTP, with the password given separately from the
        // config.
        auto checked = run(test_bridge_connection(config(imap, smtp), dovecot->password));
        EXPECT_TRUE(checked.has_value()) << checked.error().message;
    }
    // On 127.0.0.2 dovecot refuses a login in the clear: passing there proves STARTTLS came first.
    BridgeOptions strict;
    strict.host = "127.0.0.2";
    auto c = config();
    c.imap_port = static_cast<std::uint16_t>(dovecot->strict_port);
    // Only the IMAP half is checked against the strict peer.
    auto session = run(connect_bridge_imap(c, dovecot->password, strict));
    EXPECT_TRUE(session.has_value()) << session.error().message;
}

// The app's log goes to standard output: a server's replies (the NOOP's "250 OK" is what the
// SMTP client reads as the check's content) must never land there.
TEST_F(MailPeers, NothingTheServerSaysReachesStandardOutput) {
    // IMAP stays STARTTLS; only the SMTP mode changes between rounds.
    for (auto smtp : {MailSecurity::StartTls, MailSecurity::Tls}) {
        SCOPED_TRACE(std::string(mail_security_text(smtp)));
        ::testing::internal::CaptureStdout();
        auto checked = run(test_bridge_connection(config(MailSecurity::StartTls, smtp), dovecot->password));
        std::string written = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(checked.has_value()) << checked.error().message;
        // "250" is the marker: any SMTP success reply echoed to standard output would contain it.
        EXPECT_EQ(written.find("250"), std::string::npos) << written;
    }
    ::testing::internal::CaptureStdout();
    // Sending is checked too, since it runs its own SMTP exchange.
    auto sent = call(*connector(config()), "send_email",
                     Json::parse(R"({"to": ["a@example.com"], "subject": "s", "body": "b"})"));
    std::string written = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sent.has_value()) << write_tool_error(sent.error());
    EXPECT_EQ(written.find("250"), std::string::npos) << written;
}

TEST_F(MailPeers, LoginFailuresAndRefusedPorts) {
    // A wrong password reaches dovecot and is refused, so the message carries the server's "no
    // response" text.
    auto wrong = run(connect_bridge_imap(config(), "wrong"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().message.starts_with("IMAP login connection failed: no response: "))
        << wrong.error().message;

    // A password with CRLF would smuggle a second IMAP command; it is refused before anything is
    // sent, with a fixed message.
    auto line_break = run(connect_bridge_imap(config(), "pass\r\nA2 LOGOUT"));
    ASSERT_FALSE(line_break.has_value());
    EXPECT_EQ(line_break.error().message,
              "IMAP login connection failed: validate: the password cannot contain line breaks");

    auto closed = config();
    // free_port gives a port nothing listens on, so the connect is refused outright.
    closed.imap_port = static_cast<std::uint16_t>(peers::free_port());
    EXPECT_EQ(
        run(test_bridge_connection(closed, dovecot->password)).error().message,
        "IMAP connection was refused. Make sure Kavrin Mail Bridge is running and the displayed port is correct.");
    // IMAP passes here, so the refused SMTP port produces the SMTP text; this also shows IMAP is
    // checked first.
    auto no_smtp = config();
    no_smtp.smtp_port = static_cast<std::uint16_t>(peers::free_port());
    EXPECT_EQ(
        run(test_bridge_connection(no_smtp, dovecot->password)).error().message,
        "SMTP connection was refused. Make sure Kavrin Mail Bridge is running and the displayed port is correct.");
    // The wrong password fails at IMAP before SMTP is tried, so the error names the IMAP login.
    auto smtp_wrong = run(test_bridge_connection(config(), dovecot->password + "x"));
    EXPECT_TRUE(smtp_wrong.error().message.starts_with("IMAP login connection failed: ")) << smtp_wrong.error().message;
}

// Each certificate kind gets its own dovecot and two SMTP peers; only an IP SAN certificate is
// accepted, over both IMAP and both SMTP modes.
TEST_F(MailPeers, CertificateRule) {
    struct Case {
        const char* name;
        peers::CertKind kind;
        bool accepted;
    };
    const Case cases[] = {
        {"IP SAN, valid", peers::CertKind::IpSan, true},
        {"DNS name only", peers::CertKind::DnsOnly, false},
        {"common name only", peers::CertKind::CnOnly, false},
    };
    // The shared dovecot's certificate is the expired IP SAN one, accepted in every other test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Certificates are written under the suite's certs directory, named after the case.
        auto certificate = peers::make_certificate(*dir / "certs", c.kind, c.name);
        peers::Dovecot imap;
        // An empty message list is enough, since only the handshake matters.
        imap.start(*dir / (std::string("dovecot-") + c.name), certificate, {});
        peers::SmtpPeer smtp;
        smtp.start(*dir / "smtp", certificate, "tls", imap.user, imap.password);
        peers::SmtpPeer smtp_upgraded;
        smtp_upgraded.start(*dir / "smtp", certificate, "starttls", imap.user, imap.password);

        for (auto security : {MailSecurity::Tls, MailSecurity::StartTls}) {
            SCOPED_TRACE(std::string(mail_security_text(security)));
            // Fields in order: IMAP port, SMTP port, username, IMAP security, SMTP security.
            KavrinMailConfig cfg{static_cast<std::uint16_t>(security == MailSecurity::Tls ? imap.tls_port : imap.port),
                                 static_cast<std::uint16_t>(smtp.port), imap.user, security, MailSecurity::Tls};
            // Only the IMAP half is tried; the SMTP port is unused here.
            auto session = run(connect_bridge_imap(cfg, imap.password));
            if (c.accepted) {
                EXPECT_TRUE(session.has_value()) << session.error().message;
            } else {
                ASSERT_FALSE(session.has_value());
                // A refused certificate fails at the TLS step, before login, in both modes.
                EXPECT_TRUE(session.error().message.starts_with("IMAP TLS connection failed: "))
                    << session.error().message;
            }
        }
        for (auto [security, port] :
             {std::pair{MailSecurity::Tls, smtp.port}, std::pair{MailSecurity::StartTls, smtp_upgraded.port}}) {
            SCOPED_TRACE("SMTP " + std::string(mail_security_text(security)));
            // Port 1 for IMAP is never contacted: only the SMTP transport is built and tested.
            auto transport = connect_bridge_smtp(
                KavrinMailConfig{1, static_cast<std::uint16_t>(port), imap.user, MailSecurity::Tls, security},
                imap.password);
            // The result holds either a bool, true when the server answered well, or an error
            // string.
            auto tested = run(smtp_connection_test(*transport));
            if (c.accepted) {
                // Success needs both a value and true; a false value would mean the server
                // answered but not well.
                EXPECT_TRUE(tested.has_value() && *tested) << (tested ? "" : tested.error());
            } else {
                ASSERT_FALSE(tested.has_value());
                EXPECT_TRUE(tested.error().starts_with("tls error: ")) << tested.error();
            }
        }
        // Stopped in reverse order of starting.
        smtp_upgraded.stop();
        smtp.stop();
        imap.stop();
    }
}

// A short step limit keeps each stalled case brief; every case must fail with its own text, and
// fast.
TEST_F(MailPeers, StepLimitsAndMisbehavingPeers) {
    BridgeOptions quick;
    quick.step = 300ms;
    struct Case {
        const char* name;
        peers::StubBehaviour behaviour;
        MailSecurity security;
        std::string want_starts;
    };
    const Case cases[] = {
        {"silent, start_tls", peers::StubBehaviour::Silent, MailSecurity::StartTls, "IMAP greeting timed out"},
        {"silent, tls", peers::StubBehaviour::Silent, MailSecurity::Tls, "IMAP TLS handshake timed out"},
        {"closed at once", peers::StubBehaviour::CloseAtOnce, MailSecurity::StartTls,
         "Bridge closed the IMAP connection before its greeting"},
        // A BYE greeting is not examined: STARTTLS follows, and the stub refuses it.
        {"BYE greeting", peers::StubBehaviour::ByeGreeting, MailSecurity::StartTls,
         "IMAP STARTTLS connection failed: no response: code: none, info: not today"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::RawStub stub;
        stub.start(c.behaviour);
        // SMTP port 1 is never reached, since every IMAP case fails first.
        KavrinMailConfig cfg{static_cast<std::uint16_t>(stub.port), 1, "u@example.com", c.security, c.security};
        auto started = std::chrono::steady_clock::now();
        auto session = run(connect_bridge_imap(cfg, "pw", quick));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error().message, c.want_starts);
        // Five seconds is far above the 300 ms step, so a wait that ignored the limit would fail
        // this.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        stub.stop();
        // The stub records what it read: STARTTLS alone shows that nothing, the login above all,
        // was sent after the refusal.
        if (c.behaviour == peers::StubBehaviour::ByeGreeting)
            EXPECT_EQ(stub.commands, (std::vector<std::string>{"A1 STARTTLS"}));
    }

    // Sending into a server that never answers: one limit over the whole exchange.
    peers::RawStub silent;
    silent.start(peers::StubBehaviour::Silent);
    // A good IMAP config; only the SMTP port points at the silent stub.
    auto c = config();
    c.smtp_port = static_cast<std::uint16_t>(silent.port);
    auto mail = connector(c, quick);
    auto sent = call(*mail, "send_email", Json::parse(R"({"to": ["a@example.com"], "subject": "s", "body": "b"})"));
    ASSERT_FALSE(sent.has_value());
    // The whole send fails with one timeout text, not a per-step one.
    EXPECT_EQ(sent.error(), ToolError::execution_failed("sending email timed out"));
    silent.stop();
}

// --- the reading tools ------------------------------------------------------------------------

TEST_F(MailPeers, ListingAndSearchingAgainstDovecot) {
    auto mail = connector(config());
    // Takes an empty object: the tool needs no arguments.
    auto boxes = call(*mail, "list_mailboxes", Json::object());
    ASSERT_TRUE(boxes.has_value()) << write_tool_error(boxes.error());
    auto names = (*boxes)["mailboxes"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(names.begin(), names.end(), "INBOX"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Bulk"), names.end());

    // The last 30 days, newest first; the 400-day-old message is left out. Counts that are no
    // whole number of zero or more read as their defaults.
    for (const char* input : {"{}", R"({"limit": -3})", R"({"limit": 2.5, "days": "7"})", R"("not an object")"}) {
        SCOPED_TRACE(input);
        auto listed = call(*mail, "list_messages", Json::parse(input));
        ASSERT_TRUE(listed.has_value()) << write_tool_error(listed.error());
        EXPECT_EQ((*listed)["mailbox"], "INBOX");
        // Inside 30 days are UIDs 2 (1 day old), 1 (2 days) and 3 (3 days). All share one Date
        // header, so the order comes from the seeded times, newest first.
        EXPECT_EQ(uids_of(listed), (std::vector<std::uint32_t>{2, 1, 3}));
    }
    // An empty mailbox name reads as INBOX; UID 4, at 400 days, is still outside 365.
    auto year = call(*mail, "list_messages", Json::parse(R"({"days": 365, "mailbox": ""})"));
    EXPECT_EQ(uids_of(year), (std::vector<std::uint32_t>{2, 1, 3}));
    // The newest of the listing; a limit keeps the highest UIDs, not the newest dates.
    auto first = (*call(*mail, "list_messages", Json::object()))["messages"][0];
    EXPECT_EQ(first["subject"], "Grüße aus Köln");
    EXPECT_EQ(first["from"], Json::parse(R"([{"name": "Bob", "address": "bob@example.com"}])"));
    // An empty array, since UID 2 has no Seen flag.
    EXPECT_EQ(first["flags"], Json::array());
    // The date comes from the Date header in UTC; received_at is a separate field.
    EXPECT_EQ(first["date"], "2026-03-05T10:00:00Z");
    EXPECT_TRUE(first["received_at"].is_string());

    // 120 matches, limit 20: the 20 highest UIDs, by date, equal dates by UID.
    auto bulk = call(*mail, "list_messages", Json::parse(R"({"mailbox": "Bulk", "days": 365})"));
    ASSERT_TRUE(bulk.has_value()) << write_tool_error(bulk.error());
    std::vector<std::uint32_t> want;
    // The 20 highest UIDs are kept first, then ordered by date.
    for (std::uint32_t uid = 101; uid <= 120; ++uid) want.push_back(uid);
    // Newest first, ties by higher UID. UID 101 sits at 3737 % 120 = 17 h and UID 120 at 0 h, so
    // 120 comes last.
    std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) {
        auto da = fixture->bulk_dates[a], db = fixture->bulk_dates[b];
        return da != db ? da > db : a > b;
    });
    EXPECT_EQ(uids_of(bulk), want);
    // 105 and 110 share 45 h, so the tie-break puts 110 just before 105.
    auto where_105 = std::find(want.begin(), want.end(), 105u);
    ASSERT_NE(where_105, want.begin());
    EXPECT_EQ(*(where_105 - 1), 110u);

    struct Case {
        const char* input;
        std::vector<std::uint32_t> want;
    };
    // Each search runs over the whole inbox, without the listing's date window, so UID 4 can
    // match.
    const Case searches[] = {
        {R"({"unread": true})", {2}},
        {R"({"subject": "Grüße"})", {2}},
        {R"({"from": "alice"})", {1}},
        {R"({"text": "pay"})", {1}},
        {R"({"subject": "nothing like this"})", {}},
        {R"({"limit": 2})", {3, 4}},  // the two highest UIDs of all four, newest first
    };
    for (const auto& c : searches) {
        SCOPED_TRACE(c.input);
        auto found = call(*mail, "search_messages", Json::parse(c.input));
        ASSERT_TRUE(found.has_value()) << write_tool_error(found.error());
        EXPECT_EQ(uids_of(found), c.want);
    }

    // A missing mailbox fails at SELECT, and the server's refusal is passed on.
    auto missing = call(*mail, "list_messages", Json::parse(R"({"mailbox": "No Such Box"})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(
        write_tool_error(missing.error()).starts_with("execution failed: could not select mailbox: no response: "))
        << write_tool_error(missing.error());
}

TEST_F(MailPeers, ReadingMessages) {
    // Read over implicit TLS, to cover that mode on the reading path.
    auto mail = connector(config(MailSecurity::Tls));
    // "both" asks for the text part and the HTML part of the multipart/alternative.
    auto both = call(*mail, "read_message", Json::parse(R"({"uid": 2, "format": "both"})"));
    ASSERT_TRUE(both.has_value()) << write_tool_error(both.error());
    EXPECT_EQ((*both)["body_text"], "Hallo Welt");
    EXPECT_EQ((*both)["body_html"], "<p>Hallo <b>Welt</b></p>");
    EXPECT_EQ((*both)["uid"], 2);
    EXPECT_EQ((*both)["raw_truncated"], false);
    // Reading peeks: the unread message stays unread.
    auto unread = call(*mail, "search_messages", Json::parse(R"({"unread": true})"));
    EXPECT_EQ(uids_of(unread), (std::vector<std::uint32_t>{2}));

    // UID 3 is the message of more than 3 MiB.
    auto big = call(*mail, "read_message", Json::parse(R"({"uid": 3, "format": "both"})"));
    ASSERT_TRUE(big.has_value()) << write_tool_error(big.error());
    EXPECT_EQ((*big)["raw_truncated"], true);
    EXPECT_EQ((*big)["text_truncated"], true);
    EXPECT_EQ((*big)["html_truncated"], true);
    // The text body is cut at 100,000 characters, counted as UTF-8 characters, not bytes.
    EXPECT_EQ(utf8::char_count((*big)["body_text"].get<std::string>()), 100000u);
    // size still reports the whole message, not the truncated part.
    EXPECT_GT((*big)["size"].get<std::uint64_t>(), 3u * 1024 * 1024);

    auto none = call(*mail, "read_message", Json::parse(R"({"uid": 999})"));
    ASSERT_FALSE(none.has_value());
    // A UID that does not exist gives the same text as one that cannot be parsed.
    EXPECT_EQ(none.error(), ToolError::execution_failed("message not found or could not be parsed"));
}

TEST_F(MailPeers, HostileMailIsReadWithoutHarm) {
    auto mail = connector(config(MailSecurity::Tls));
    const auto& all = Fixture::hostile();
    // Hostile UIDs are index + 1, matching the seeding order.
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        // Every read asks for both bodies, so each damaged message goes through both the text path
        // and the HTML path.
        auto read = call(*mail, "read_message", Json{{"mailbox", "Hostile"}, {"uid", i + 1}, {"format", "both"}});
        ASSERT_TRUE(read.has_value()) << write_tool_error(read.error());
        EXPECT_NE((*read)["body_text"].get<std::string>().find(all[i].body_has), std::string::npos);
        // Serialising the result exercises every string in it, including the header fields.
        EXPECT_NO_THROW((void)read->dump());  // every text in it is valid UTF-8
    }
    // The headers of all of them in one listing.
    auto listed = call(*mail, "list_messages", Json{{"mailbox", "Hostile"}});
    ASSERT_TRUE(listed.has_value()) << write_tool_error(listed.error());
    EXPECT_EQ((*listed)["messages"].size(), all.size());
    EXPECT_NO_THROW((void)listed->dump());
}

TEST_F(MailPeers, OneCommandsReplyIsCappedAsAWhole) {
    // Twenty header sections of a few hundred bytes each: every response is small, together they
    // pass the cap, which SELECT's and SEARCH's replies stay under.
    BridgeOptions capped;
    // 8192 bytes is small enough that twenty Bulk header sections together pass it.
    capped.reply_cap = 8192;
    auto mail = connector(config(), capped);
    // SELECT and SEARCH pass under the cap; the header FETCH fails.
    auto listed = call(*mail, "list_messages", Json::parse(R"({"mailbox": "Bulk", "days": 365})"));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(write_tool_error(listed.error()),
              "execution failed: reading message headers failed: parse: the reply to one command is larger than 8192 "
              "bytes");
    // The same listing fits under the standard cap.
    EXPECT_TRUE(
        call(*connector(config()), "list_messages", Json::parse(R"({"mailbox": "Bulk", "days": 365})")).has_value());
}

// A reply's budget counts what its responses hold once parsed, and a single line may use all of
// it: each row is one command's reply from a canned server.
TEST_F(MailPeers, ReplyBudgetCountsParsedMemoryAndAllowsLongLines) {
    // Builds large canned replies without repeated reallocation.
    auto repeat = [](const std::string& piece, std::size_t times) {
        std::string out;
        out.reserve(piece.size() * times);
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    std::string many_numbers = "* SEARCH";
    // About 1.3 MB on one line: 200,000 numbers of up to six digits, each with a space.
    for (std::uint32_t uid = 1; uid <= 200000; ++uid) many_numbers += " " + std::to_string(uid);
    // 4194304 is the 4 MiB cap given to the client below.
    const std::string too_large = "parse: the reply to one command is larger than 4194304 bytes";
    struct Case {
        const char* name;
        std::string reply;
        std::string want;  // "" for success
    };
    const Case cases[] = {
        // 480 KB on the wire, some 8 MB once parsed.
        {"40,000 tiny responses", repeat("* 1 EXISTS\r\n", 40000), too_large},
        // 200 KB on the wire, a value of some sixty bytes per atom.
        {"100,000 atoms in one line", "* FLAGS (" + repeat("a ", 100000) + ")\r\n", too_large},
        {"a line past the cap", "* OK " + std::string(5 * 1024 * 1024, 'x') + "\r\n", too_large},
        // 1.3 MB in one line, four bytes a number once parsed.
        {"200,000 UIDs in one line", many_numbers + "\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::RawStub server;
        server.canned = c.reply;
        // The stub sends its greeting, then replies to the first command with the canned bytes.
        server.start(peers::StubBehaviour::CannedReply);
        auto stream = run(runtime::NetStream::connect("127.0.0.1", static_cast<std::uint16_t>(server.port)));
        ASSERT_TRUE(stream.has_value()) << stream.error().message;
        // Built directly over the stream, so the cap is set here, not through BridgeOptions.
        imap::Client client(std::move(*stream), 4 * 1024 * 1024);
        // Consumes the greeting so that run() reads only the reply to its own command.
        ASSERT_TRUE(run(client.read_response()).has_value());
        // The command text is irrelevant: the stub replies with its canned bytes whatever it
        // receives.
        auto replies = run(client.run("UID SEARCH ALL"));
        EXPECT_EQ(replies ? "" : replies.error().message, c.want);
        server.stop();
    }
}

// A search that matches a whole large mailbox: its one SEARCH line of a million UIDs is read
// whole, and the listing fetches the highest UIDs.
TEST_F(MailPeers, AMillionMatchesListTheHighestUids) {
    peers::ScriptedImap imap;
    // A scripted TLS peer that stalls on nothing ("none") and holds 1,000,000 messages.
    imap.start(*cert, "tls", "none", 1000000);
    auto cfg = config(MailSecurity::Tls);
    cfg.imap_port = static_cast<std::uint16_t>(imap.port);
    std::string want_set;
    std::vector<std::uint32_t> want_uids;
    // Expected set: 1000000,999999,… down to 999951, 50 UIDs joined by commas, highest first.
    for (std::uint32_t uid = 1000000; uid > 1000000 - 50; --uid) {
        want_set += (want_set.empty() ? "" : ",") + std::to_string(uid);
        want_uids.push_back(uid);
    }
    for (auto [tool, input] : {std::pair{"search_messages", R"({"limit": 50})"},
                               std::pair{"list_messages", R"({"limit": 50, "days": 365})"}}) {
        SCOPED_TRACE(tool);
        // The peer's FETCH log is shared by both rounds, so each round counts only the entries it
        // adds.
        auto before = imap.fetches().size();
        auto listed = call(*connector(cfg), tool, Json::parse(input));
        ASSERT_TRUE(listed.has_value()) << write_tool_error(listed.error());
        // The stub gives every message one date, so the order is the UIDs', highest first.
        EXPECT_EQ(uids_of(listed), want_uids);
        auto fetches = imap.fetches();
        // Exactly one FETCH per call: all 50 headers come in a single command.
        ASSERT_EQ(fetches.size(), before + 1);
        const std::string& fetch = fetches.back();
        // Drops the tag before the first space, then compares the command: the UIDs are listed one
        // by one, highest first, with header fields fetched by peek.
        EXPECT_EQ(fetch.substr(fetch.find(' ') + 1),
                  "UID FETCH " + want_set + " (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])");
    }
    imap.stop();
}

// --- time limits and SMTP checks ------------------------------------------------------------------

TEST_F(MailPeers, EveryStepTimesOutWithItsOwnText) {
    // Every step before the stalled one must end within the limit, on a loaded machine too.
    BridgeOptions quick;
    // One second per step, so several steps before the stalled one can each finish in time.
    quick.step = 1s;
    struct Case {
        const char* stall;
        const char* security;
        const char* tool;  // "" for the set-up check
        std::string want;  // "" for success
    };
    const Case cases[] = {
        {"STARTTLS", "start_tls", "", "IMAP STARTTLS timed out"},
        {"LOGIN", "tls", "", "IMAP login timed out"},
        {"LOGIN", "start_tls", "", "IMAP login timed out"},
        {"NOOP", "tls", "", "IMAP validation timed out"},
        {"LIST", "tls", "list_mailboxes", "execution failed: listing mailboxes timed out"},
        {"SELECT", "tls", "list_messages", "execution failed: selecting mailbox timed out"},
        {"SEARCH", "tls", "search_messages", "execution failed: mail search timed out"},
        {"FETCH", "tls", "list_messages", "execution failed: reading message headers timed out"},
        {"FETCH", "tls", "read_message", "execution failed: reading message timed out"},
        // A LOGOUT that never answers delays the end by one step and changes nothing.
        {"LOGOUT", "start_tls", "", ""},
        {"LOGOUT", "tls", "list_mailboxes", ""},
        {"LOGOUT", "tls", "read_message", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stall) + " " + c.security + " " + c.tool);
        peers::ScriptedImap imap;
        // The scripted peer stalls on the named command and answers every other.
        imap.start(*cert, c.security, c.stall);
        auto cfg = config(std::string(c.security) == "tls" ? MailSecurity::Tls : MailSecurity::StartTls);
        cfg.imap_port = static_cast<std::uint16_t>(imap.port);
        std::string got;
        // An empty tool name selects the set-up check instead of a tool call.
        if (*c.tool == '\0') {
            auto checked = run(test_bridge_connection(cfg, dovecot->password, quick));
            got = checked ? "" : checked.error().message;
        } else {
            // The same input goes to every tool; read_message uses the uid.
            auto result = call(*connector(cfg, quick), c.tool, Json::parse(R"({"uid": 1})"));
            // Tool errors are compared in their written form, prefix included.
            got = result ? "" : write_tool_error(result.error());
        }
        EXPECT_EQ(got, c.want);
        imap.stop();
    }

    // An SMTP port that accepts and never speaks, after a good IMAP half.
    peers::RawStub silent;
    silent.start(peers::StubBehaviour::Silent);
    auto cfg = config();
    cfg.smtp_port = static_cast<std::uint16_t>(silent.port);
    auto checked = run(test_bridge_connection(cfg, dovecot->password, quick));
    ASSERT_FALSE(checked.has_value());
    // The SMTP half's wait has its own text.
    EXPECT_EQ(checked.error().message, "SMTP validation timed out");
    silent.stop();
}

// Each case passes the IMAP half against dovecot and fails the SMTP half against a peer in the
// named mode.
TEST_F(MailPeers, SmtpHalfOfTheCheck) {
    struct Case {
        const char* mode;
        // The password the SMTP peer accepts, which may differ from dovecot's.
        std::string smtp_password;
        std::string want_start;
        bool exact;
    };
    const Case cases[] = {
        // IMAP takes the password, SMTP refuses it: the failure is the SMTP one.
        {"starttls", "only-smtp-knows-this", "SMTP connection failed: permanent error (535)", false},
        {"refuse-noop", dovecot->password, "SMTP connection did not respond successfully", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        peers::SmtpPeer peer;
        peer.start(*dir / "smtp", *cert, c.mode, dovecot->user, c.smtp_password);
        auto cfg = config();
        cfg.smtp_port = static_cast<std::uint16_t>(peer.port);
        auto checked = run(test_bridge_connection(cfg, dovecot->password));
        ASSERT_FALSE(checked.has_value());
        // Only the refuse-noop case is matched exactly; the 535 case checks a prefix.
        if (c.exact)
            EXPECT_EQ(checked.error().message, c.want_start);
        else
            EXPECT_TRUE(checked.error().message.starts_with(c.want_start)) << checked.error().message;
        peer.stop();
    }
}

// --- sending --------------------------------------------------------------------------------------

TEST_F(MailPeers, SendingThroughTheSubmissionPeer) {
    // The subject carries a CRLF and a Bcc line, a header injection the sender must neutralise.
    Json input = Json::parse(R"({
        "to": ["Ann Lee <ann@example.com>"], "cc": ["cc@example.com"], "bcc": ["hidden@example.com"],
        "subject": "Report\r\nBcc: injected@example.com", "body": "plain", "html_body": "<p>rich</p>"})");
    for (auto [security, peer] :
         {std::pair{MailSecurity::StartTls, smtp_starttls}, std::pair{MailSecurity::Tls, smtp_tls}}) {
        SCOPED_TRACE(std::string(mail_security_text(security)));
        auto mail = connector(config(MailSecurity::StartTls, security));
        auto sent = call(*mail, "send_email", input);
        ASSERT_TRUE(sent.has_value()) << write_tool_error(sent.error());
        EXPECT_EQ(*sent, Json::parse(R"({"sent": true})"));
        // What the peer recorded, newest last.
        auto received = peer->received();
        ASSERT_FALSE(received.empty());
        const auto& last = received.back();
        // The envelope sender is the account's username.
        EXPECT_EQ(last["mail_from"], dovecot->user);
        // Bcc addresses reach the envelope while staying out of the headers.
        EXPECT_EQ(last["rcpt_tos"], Json::parse(R"(["ann@example.com", "cc@example.com", "hidden@example.com"])"));
        std::string content = last["content"];
        // The header block ends at the first blank line.
        std::string headers = content.substr(0, content.find("\r\n\r\n"));
        EXPECT_EQ(headers.find("hidden@example.com"), std::string::npos) << headers;
        // The injected line must not appear as a header of its own.
        EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\nTo: Ann Lee <ann@example.com>\r\n"), std::string::npos) << headers;
        // The client greets with its address literal, not a host name.
        EXPECT_EQ(last["ehlo"], "[127.0.0.1]");
        EXPECT_EQ(last["authenticated"], true);
        EXPECT_NE(content.find("multipart/alternative"), std::string::npos);
        // In multipart/alternative the last part is the preferred one, so the HTML part follows
        // the plain one.
        EXPECT_LT(content.find("text/plain"), content.find("text/html"));
    }

    // refuse-data fails at DATA with 554; nostarttls ends the session before login.
    for (auto [mode, want] : {std::pair{"refuse-data", "could not reach SMTP connection failed: permanent error (554)"},
                              std::pair{"nostarttls", "could not reach SMTP connection failed: "}}) {
        SCOPED_TRACE(mode);
        peers::SmtpPeer odd;
        odd.start(*dir / "smtp", *cert, mode, dovecot->user, dovecot->password);
        auto c = config();
        c.smtp_port = static_cast<std::uint16_t>(odd.port);
        auto mail = connector(c);
        auto sent = call(*mail, "send_email", Json::parse(R"({"to": ["a@example.com"], "subject": "s", "body": "b"})"));
        ASSERT_FALSE(sent.has_value());
        // Both failures are reported as Unreachable.
        EXPECT_EQ(sent.error().kind, ToolError::Kind::Unreachable);
        EXPECT_TRUE(write_tool_error(sent.error()).starts_with(want)) << write_tool_error(sent.error());
        // Nothing was delivered in either mode.
        EXPECT_TRUE(odd.received().empty());
        odd.stop();
    }
}

// The peers take mail without a login, so nothing but the client keeps an unauthenticated message
// from leaving; each row names what the EHLO reply offers after STARTTLS.
TEST_F(MailPeers, NoMailLeavesWithoutAnAcceptedLogin) {
    // The shared text for every peer that offers no login mechanism the client uses.
    const std::string no_login =
        "SMTP connection failed: response error: no login took place: the server offers neither PLAIN nor LOGIN "
        "authentication in a form the client uses";
    using Commands = std::vector<std::string>;
    struct Case {
        const char* mode;
        // Expected check error.
        std::string check;  // "" for success
        // Commands the peer logs during the check.
        Commands check_commands;
        std::string send;  // "" for {"sent": true}
        // Commands the peer logs during the send, after the check's.
        Commands send_commands;
    };
    const Case cases[] = {
        {"starttls", "", {"AUTH PLAIN accepted", "NOOP"}, "", {"AUTH PLAIN accepted", "MAIL", "RCPT", "DATA"}},
        {"auth-tab", "", {"AUTH PLAIN accepted", "NOOP"}, "", {"AUTH PLAIN accepted", "MAIL", "RCPT", "DATA"}},
        {"auth-login", "", {"AUTH LOGIN accepted", "NOOP"}, "", {"AUTH LOGIN accepted", "MAIL", "RCPT", "DATA"}},
        {"auth-equals", no_login, {}, "could not reach " + no_login, {}},
        {"auth-lower", no_login, {}, "could not reach " + no_login, {}},
        {"auth-cram", no_login, {}, "could not reach " + no_login, {}},
        {"noauth", no_login, {}, "could not reach " + no_login, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        peers::SmtpPeer peer;
        peer.start(*dir / "smtp", *cert, c.mode, dovecot->user, dovecot->password);
        auto cfg = config();
        cfg.smtp_port = static_cast<std::uint16_t>(peer.port);

        // The set-up check runs first, so its commands are the first the peer logs.
        auto checked = run(test_bridge_connection(cfg, dovecot->password));
        EXPECT_EQ(checked ? "" : checked.error().message, c.check);
        EXPECT_EQ(peer.commands(), c.check_commands);

        // Counts the check's commands, so the send's can be taken from the tail.
        auto before = peer.commands().size();
        auto sent = call(*connector(cfg), "send_email",
                         Json::parse(R"({"to": ["a@example.com"], "subject": "s", "body": "b"})"));
        EXPECT_EQ(
            sent ? (*sent == Json::parse(R"({"sent": true})") ? "" : sent->dump()) : write_tool_error(sent.error()),
            c.send);
        auto commands = peer.commands();
        // min keeps the start inside the list, even when fewer commands than before are logged.
        EXPECT_EQ(
            Commands(commands.begin() + static_cast<std::ptrdiff_t>(std::min(before, commands.size())), commands.end()),
            c.send_commands);
        // Whether each message that arrived came over a logged-in connection.
        std::vector<bool> logged_in;
        // One flag per received message, true only when it came over a logged-in connection.
        for (const auto& message : peer.received()) logged_in.push_back(message["authenticated"] == true);
        // A good send must deliver exactly one message, logged in; a refused one, none.
        EXPECT_EQ(logged_in, c.send.empty() ? std::vector<bool>{true} : std::vector<bool>{});
        peer.stop();
    }
}

// --- set-up through the connection commands ---------------------------------------------------

class MailSetup : public MailPeers {
protected:
    // Each test gets its own app directory and its own account name, since the real keyring is
    // shared by every process.
    void SetUp() override {
        root = fs::path(::testing::TempDir()) / ("ovra-mail-setup-" + std::to_string(::getpid()));
        fs::remove_all(root);
        // Points the app's directories at the test root, so config files land under it.
        core::testing::set_app_dirs_root(root);
        pending_deletes::record_config_dir(root / "config");
        account = "mail" + std::to_string(::getpid());

        // Registers the shared objects with the state registry, where commands look them up.
        states.manage(registry);
        states.manage(active);
        states.manage<shell::EventSink>(sink);
        context->registry = registry;
        context->events = sink;
        // The accounts port reads the account state from the registry.
        context->accounts = account_port_for(&states);
        // The host waits at most 5 s.
        context->host = std::make_shared<AppToolHost>(sink, context->accounts, 5s);
        // Keeps the delay before a connector change is announced short.
        context->connectors_changed_delay = 50ms;
        // Warm-ups stay off until the test wants one, so none holds the connector's permit
        // while a command runs.
        context->sources.secure_storage_available = [this] { return std::optional<bool>(warm_up.load()); };
        // The rebuild builds the mail connector with the app's own builder.
        context->sources.mail_connector = build_kavrin_mail_connector;
        states.manage(context);
        // Gives the account hooks a rebuild step, so reporting the account rebuilds its
        // connectors.
        states.manage(std::make_shared<account::AccountHooks>(account::AccountHooks{{}, {}, rebuild_hook(context)}));
        // The registry must accept the host before any command runs.
        ASSERT_TRUE(registry->install_registry_host(context->host));
    }
    void TearDown() override {
        (void)runtime::block_on(keychain::KeychainSecretStore::create(account)->remove(std::string(kPasswordKey)));
        // The registry saves its connector state in the background: a save that is still
        // writing its temporary file makes a removal fail once.
        std::error_code failed;
        // Up to 50 tries 20 ms apart, about one second for a background save to finish.
        for (int i = 0; i < 50; ++i) {
            fs::remove_all(root, failed);
            if (!failed) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(failed) << failed.message();
    }

    // Looks up a command row by name and runs it as the window would: inline rows directly, task
    // rows on their own strand.
    core::CommandResult command(std::string_view name, Json args) {
        for (const auto& row : command_rows()) {
            if (row.name != name) continue;
            core::CommandContext call{std::string(name), "ovra-window", "ovra-window", "ovra://localhost", &states};
            if (row.run_inline) return row.run_inline(call, args);
            return run(row.run_task(call, std::move(args)));
        }
        // An unknown name fails the test and returns an error, so the caller sees a failure.
        ADD_FAILURE() << "no command " << name;
        return fail("no command");
    }
    // A success is dumped as JSON ("null" for no value); a failure gives its message.
    static std::string text(const core::CommandResult& r) { return r ? r->dump() : r.error().message; }

    // The username is padded with spaces, so connect must trim it before saving.
    Json setup_form(const std::string& password) {
        auto c = config();
        return Json{
            {"imap_port", c.imap_port},     {"smtp_port", c.smtp_port},     {"username", "  " + c.username + " "},
            {"imap_security", "start_tls"}, {"smtp_security", "start_tls"}, {"password", password}};
    }
    // Reads the real keyring; a failed load fails the test and reads as no password.
    std::optional<std::string> stored_password() {
        auto loaded =
            runtime::block_on(keychain::KeychainSecretStore::create(account)->load(std::string(kPasswordKey)));
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : std::nullopt;
    }
    // Where connect saves the per-account mail config.
    fs::path file() { return root / "config" / "accounts" / account / "kavrin_mail.json"; }
    // "unregistered" when the registry holds no entry; otherwise the connector's own status, none
    // when it is connected.
    std::optional<std::string> status() {
        auto entry = *registry->get_connector("kavrin_mail");
        return entry ? (*entry)->connector->status() : std::optional<std::string>("unregistered");
    }

    fs::path root;
    std::string account;
    shell::StateRegistry states;

    // Shared with the context and the state registry.
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
    std::shared_ptr<RebuildContext> context = std::make_shared<RebuildContext>();
    // Read by the storage check from whatever thread runs a rebuild, hence atomic.
    std::atomic<bool> warm_up{false};
};

TEST_F(MailSetup, ConnectStoresOnlyWhatPassedAndForgetRemovesBoth) {
    // Reporting the active account builds the account's connectors; with nothing saved the mail
    // connector is not connected.
    auto reported = run(context->accounts->report_active_account(account));
    ASSERT_TRUE(reported.has_value()) << reported.error().message;
    EXPECT_EQ(status(), "Not connected");

    // A wrong password: nothing stored, nothing changed.
    auto wrong = command("connect_connector", {{"connectorId", "kavrin_mail"}, {"credentials", setup_form("wrong")}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().message.starts_with("authentication failed: IMAP login connection failed: no response: "))
        << wrong.error().message;
    // The failed check left no file and no keyring item.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(stored_password(), std::nullopt);

    // Path A on a connector that was never set up.
    EXPECT_EQ(text(command("connect_connector", {{"connectorId", "kavrin_mail"}})), "credentials not configured");

    // A good one: the file (username trimmed) and the keyring item.
    EXPECT_EQ(text(command("connect_connector",
                           {{"connectorId", "kavrin_mail"}, {"credentials", setup_form(dovecot->password)}})),
              "null");
    EXPECT_EQ(stored_password(), dovecot->password);
    ASSERT_TRUE(fs::exists(file()));
    // The saved config equals config(), so the username was trimmed.
    EXPECT_EQ(*read_kavrin_mail_config(file()), config());
    EXPECT_EQ(status(), std::nullopt);

    // A blank password keeps the stored one.
    auto form = setup_form("");
    form.erase("password");
    EXPECT_EQ(text(command("connect_connector", {{"connectorId", "kavrin_mail"}, {"credentials", form}})), "null");
    EXPECT_EQ(stored_password(), dovecot->password);

    // Path A, as every rebuild's warm-up runs it: the full check against both peers.
    EXPECT_EQ(text(command("connect_connector", {{"connectorId", "kavrin_mail"}})), "null");
    // Enables warm-ups for this rebuild only.
    warm_up = true;
    // Counts earlier announcements, so the wait below sees only a new one.
    std::size_t announced = sink->payloads("connector:changed").size();
    // Rebuilds from the saved file and the keyring item.
    runtime::block_on(rebuild_connectors(context, account));
    EXPECT_EQ(status(), std::nullopt);  // rebuilt from the file and the keyring
    // The rebuild's warm-up passed the full check against both peers.
    EXPECT_EQ(sink->wait_for("connector:changed", announced), "kavrin_mail");
    // Off again, so no warm-up holds the permit while the commands below run.
    warm_up = false;
    // Its announcement can come just before it lets go of the connector.
    for (int i = 0; i < 250 && !begin_connector_operation(*registry, "kavrin_mail"); ++i)
        std::this_thread::sleep_for(20ms);
    auto entry = *registry->get_connector("kavrin_mail");
    ASSERT_TRUE(entry.has_value());
    // The rebuilt connector works against dovecot.
    auto listed = run((*entry)->connector->call("list_mailboxes", Json::object()));
    EXPECT_TRUE(listed.has_value()) << write_tool_error(listed.error());

    // Disconnect removes the file and the keyring item.
    EXPECT_EQ(text(command("disconnect_connector", {{"connectorId", "kavrin_mail"}})), "null");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(stored_password(), std::nullopt);
    EXPECT_EQ(status(), "Not connected");
    // With both gone, connect without credentials fails again.
    EXPECT_EQ(text(command("connect_connector", {{"connectorId", "kavrin_mail"}})), "credentials not configured");
}

}  // namespace
}  // namespace ovra::tools::connectors::kavrin_mail
