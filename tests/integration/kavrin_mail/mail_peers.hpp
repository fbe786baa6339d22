/*
 * Starts real and scripted mail servers for integration tests and gives each test the ports to
 * reach them. make_certificate writes a self-signed P-256 certificate and key whose validity and
 * SAN depend on CertKind. Dovecot, SmtpPeer and ScriptedImap take those files and launch outside
 * servers through Child. Child forks each server into its own process group and waits until it is
 * ready, either by open ports or by a "ready" line on its stdout. RawStub runs an in-process
 * listener thread that acts out one misbehaviour instead. A peer's start must return before its
 * port is read, and stop either kills the process group or joins the thread.
 */
#pragma once

// Real mail peers for the mail connector's tests: certificates made on the spot, dovecot over
// seeded Maildir folders, aiosmtpd recording what it receives, and raw TCP stubs for what no
// real server does on purpose (silence, an immediate close, a BYE greeting).

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ovra::test::mail {

namespace fs = std::filesystem;

// --- certificates -----------------------------------------------------------------------------

enum class CertKind {
    IpSanExpired,  // IP SAN 127.0.0.1, validity long past: the bridge's kind, accepted
    IpSan,         // IP SAN 127.0.0.1, currently valid
    DnsOnly,       // DNS SAN localhost only: refused
    CnOnly,        // no SAN, CN 127.0.0.1: refused
};

// Paths of the PEM certificate and private key that make_certificate wrote, passed unchanged to
// every server peer's start.
struct CertFiles {
    fs::path cert;
    fs::path key;
};

// Builds a self-signed certificate: the subject is copied in as issuer and the certificate's own
// key signs it. The files are named after `name` inside `dir`, so two calls with the same name in
// the same directory overwrite each other. IpSan and IpSanExpired get an IP SAN, DnsOnly gets a
// DNS SAN, and CnOnly gets no SAN at all and carries the address in its CN instead.
inline CertFiles make_certificate(const fs::path& dir, CertKind kind, const std::string& name) {
    fs::create_directories(dir);
    // EVP_EC_gen makes a fresh key pair on every call, so no two certificates from this helper
    // share a key.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
    // The expired kind runs from 3 × 365 × 86400 = 94,608,000 s ago to 63,072,000 s ago, so its
    // notAfter already lies about two years in the past when it is written.
    if (kind == CertKind::IpSanExpired) {
        X509_gmtime_adj(X509_getm_notBefore(x), -3L * 365 * 86400);
        X509_gmtime_adj(X509_getm_notAfter(x), -2L * 365 * 86400);
    } else {
        // Every other kind starts one day (86400 s) back and ends 365 days ahead, so it is inside
        // its validity period for the whole test run.
        X509_gmtime_adj(X509_getm_notBefore(x), -86400);
        X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
    }
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    const char* cn = kind == CertKind::CnOnly ? "127.0.0.1" : "Test Bridge";
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Issuer equals subject, which is what makes the certificate self-signed.
    X509_set_issuer_name(x, subject);
    const char* san = nullptr;
    if (kind == CertKind::IpSan || kind == CertKind::IpSanExpired) san = "IP:127.0.0.1";
    if (kind == CertKind::DnsOnly) san = "DNS:localhost";
    if (san) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension change, because the signature covers the whole
    // to-be-signed certificate.
    X509_sign(x, key, EVP_sha256());
    // Example: dir "/tmp/x" and name "bridge" give /tmp/x/bridge.crt and /tmp/x/bridge.key.
    CertFiles files{dir / (name + ".crt"), dir / (name + ".key")};
    FILE* f = std::fopen(files.cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(files.key.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    ::chmod(files.key.c_str(), 0644);
    // The certificate and key exist only in the files from here on; the in-memory objects are
    // released.
    X509_free(x);
    EVP_PKEY_free(key);
    return files;
}

// --- ports and processes --------------------------------------------------------------------

// A port the kernel just handed out on the address; free again when this returns.
inline int free_port(const char* address = "127.0.0.1") {
    // Binding to port 0 with sin_port left zero makes the kernel choose an unused port, and
    // getsockname then reads back which one it chose.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    // The port is converted from network to host byte order before it is returned.
    return ntohs(sa.sin_port);
}

// Returns true only when a TCP connect to address:port succeeds, and false when the connection is
// refused. Dovecot::start polls it as its readiness check while the server comes up.
inline bool port_open(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    // The connection is closed again at once, so the probe leaves nothing open on the peer.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// The non-empty lines of a file a peer writes; none while it has written nothing.
inline std::vector<std::string> file_lines(const fs::path& path) {
    // Lines are read by getline, so a file the peer is still writing yields only the lines that
    // are complete so far, plus any partial last line.
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    // A file that does not exist leaves the stream failed, so the loop runs zero times and the
    // result is an empty vector.
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// A child in its own process group; its stdin is a pipe that closes with us.
struct Child {
    // pid -1 marks a Child that was never started or has already been stopped, and stop returns at
    // once on it.
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;

    // Forks and runs args[0] by absolute path, since execv does no PATH search, with one pipe
    // feeding the child's stdin and another carrying its stdout back. Both pipes are O_CLOEXEC so
    // later children never inherit them; dup2 onto fds 0 and 1 clears that flag for the child's
    // own copies. If exec fails, the child exits with status 127.
    static Child start(const std::vector<std::string>& args) {
        int in[2], out[2];
        // EXPECT rather than ASSERT: a failed pipe is recorded, but start still returns a Child.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<char*> argv;
        // argv points into the strings held by `args`, which stay alive in the caller until start
        // returns, after the exec has happened.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        Child c;
        // Both parent and child call setpgid, so the child leads its own group whichever of them
        // runs first. stop relies on this to signal the whole group through -pid.
        c.pid = ::fork();
        if (c.pid == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(c.pid, c.pid);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only the write end of stdin and the read end of stdout. Its copies of
        // the other ends were closed above, so the child's exit shows up as EOF in read_line
        // instead of a hang.
        c.stdin_fd = in[1];
        c.stdout_fd = out[0];
        return c;
    }

    // The first line it prints, within `limit`.
    std::string read_line(std::chrono::milliseconds limit) const {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls in 100 ms slices so the deadline is checked at least that often. Bytes are read
        // one at a time, so nothing after the newline is taken from the pipe.
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char ch;
            // EOF or a read error ends the wait early and returns whatever partial line has been
            // gathered.
            if (::read(stdout_fd, &ch, 1) != 1) break;
            if (ch == '\n') return line;
            line.push_back(ch);
        }
        // On timeout the partial line, possibly empty, comes back, and the callers' ASSERT_EQ
        // against "ready" turns that into a test failure.
        return line;
    }

    // Closes the child's stdin first, then sends `signal` to the whole group. It waits up to 500 ×
    // 10 ms = 5 s to reap the leader and sends SIGKILL to the group at try 400, 4 s in. A final
    // SIGKILL reaches any group members that outlived the leader. The fields are then reset, so a
    // second stop does nothing.
    void stop(int signal = SIGTERM) {
        if (pid <= 0) return;
        if (stdin_fd >= 0) ::close(stdin_fd);
        ::kill(-pid, signal);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            // WNOHANG keeps each check from blocking, so the loop can escalate on schedule.
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            if (i == 400) ::kill(-pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid, SIGKILL);  // anything left in the group
        if (stdout_fd >= 0) ::close(stdout_fd);
        pid = -1;
        stdin_fd = stdout_fd = -1;
    }
};

// --- dovecot ----------------------------------------------------------------------------------

struct MaildirMessage {
    std::string folder;  // "" for INBOX, else the Maildir++ folder name without the dot
    std::string file;    // unique; the digits before the first dot order the UIDs
    std::string flags;   // "S" for seen
    std::string content;
    std::time_t received = 0;  // INTERNALDATE is the file's mtime
};

// Runs one dovecot instance in the foreground from a config written under `dir`. Its single
// passwd-file user has a Maildir seeded from the given messages. The port fields hold zero until
// start has picked them.
class Dovecot {
public:
    std::string user = "bridge@example.com";
    // The password holds a double quote and a backslash. It is written into the passwd file
    // exactly as it stands, using the PLAIN scheme.
    std::string password = "br\"idge\\pass";
    int port = 0;         // 127.0.0.1: plain IMAP with STARTTLS
    int tls_port = 0;     // 127.0.0.1: implicit TLS
    int strict_port = 0;  // 127.0.0.2: plain login refused until STARTTLS

    void start(const fs::path& dir, const CertFiles& cert, const std::vector<MaildirMessage>& messages) {
        m_dir = dir;
        fs::create_directories(dir / "run");
        fs::create_directories(dir / "state");
        fs::path home = dir / "home" / user;
        // Each message is stored in cur/ under `file:2,flags`, the Maildir info suffix, so dovecot
        // treats it as already delivered and reads its flags from the name.
        for (const auto& m : messages) {
            fs::path box = home / "Maildir";
            // Example: folder "Archive" becomes the Maildir++ directory ".Archive" next to INBOX's
            // own cur, new and tmp.
            if (!m.folder.empty()) box /= "." + m.folder;
            for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub);
            fs::path file = box / "cur" / (m.file + ":2," + m.flags);
            std::ofstream(file, std::ios::binary) << m.content;
            // Zero keeps the time the file was written. Otherwise both the access and modification
            // times are set to `received`.
            if (m.received) {
                timeval times[2] = {{m.received, 0}, {m.received, 0}};
                ::utimes(file.c_str(), times);
            }
        }
        // INBOX's directories are created even when there are no messages, so the user always has
        // a mailbox.
        fs::create_directories(home / "Maildir" / "cur");
        for (const char* sub : {"new", "tmp"}) fs::create_directories(home / "Maildir" / sub);
        // Every path under home, and home itself, goes to uid/gid 65534, the same ids the static
        // userdb below gives the mail user.
        for (auto& entry : fs::recursive_directory_iterator(dir / "home")) ::chown(entry.path().c_str(), 65534, 65534);
        ::chown((dir / "home").c_str(), 65534, 65534);
        // One passwd-file line: the user, then {PLAIN} and the password, then six empty fields.
        std::ofstream(dir / "passwd") << user << ":{PLAIN}" << password << "::::::\n";

        port = free_port();
        tls_port = free_port();
        strict_port = free_port("127.0.0.2");
        std::ofstream conf(dir / "dovecot.conf");
        // All state, runtime sockets and the log live under `dir`, so separate instances never
        // share files. The three inet_listeners map the port fields onto their addresses and TLS
        // settings.
        conf << "base_dir = " << (dir / "run").string() << "\n"
             << "state_dir = " << (dir / "state").string() << "\n"
             << "log_path = " << (dir / "dovecot.log").string() << "\n"
             << "protocols = imap\n"
             << "listen = 127.0.0.1\n"
             << "ssl = yes\nssl_cert = <" << cert.cert.string() << "\nssl_key = <" << cert.key.string() << "\n"
             << "ssl_min_protocol = TLSv1.2\n"
             << "disable_plaintext_auth = yes\nauth_mechanisms = plain login\n"
             << "mail_location = maildir:~/Maildir\n"
             << "default_login_user = dovenull\ndefault_internal_user = dovecot\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << (dir / "passwd").string() << "\n}\n"
             << "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" << (dir / "home").string()
             << "/%u\n}\n"
             << "service imap-login {\n"
             << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << port << "\n  }\n"
             << "  inet_listener strict {\n    address = 127.0.0.2\n    port = " << strict_port << "\n  }\n"
             << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << tls_port << "\n    ssl = yes\n  }\n"
             << "}\n";
        conf.close();
        // -F keeps dovecot in the foreground, so the Child's pid is dovecot's master process and
        // stop's group kill reaches its workers.
        m_process = Child::start({"/usr/sbin/dovecot", "-F", "-c", (dir / "dovecot.conf").string()});
        // Waits up to 300 × 20 ms = 6 s for all three listeners to accept connections before
        // giving up.
        for (int i = 0; i < 300; ++i) {
            if (port_open("127.0.0.1", port) && port_open("127.0.0.1", tls_port) && port_open("127.0.0.2", strict_port))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream log(dir / "dovecot.log");
        std::stringstream text;
        text << log.rdbuf();
        // FAIL returns from start with the log text in the message. The process keeps running
        // until stop is called.
        FAIL() << "dovecot did not start: " << text.str();
    }

    void stop() { m_process.stop(); }

private:
    fs::path m_dir;
    Child m_process;
};

// --- aiosmtpd -----------------------------------------------------------------------------------

class SmtpPeer {
public:
    int port = 0;
    // A JSON-lines file where the Python peer records what it receives. The command list sits
    // beside it under the same name plus ".commands".
    fs::path record;

    // mode: "tls", "starttls", "nostarttls", "refuse-data", "noauth", "refuse-noop", and the AUTH
    // line variants "auth-equals", "auth-lower", "auth-tab", "auth-cram", "auth-login" (smtp_peer.py).
    void start(const fs::path& dir, const CertFiles& cert, const std::string& mode, const std::string& user,
               const std::string& password) {
        fs::create_directories(dir);
        port = free_port();
        // The record is named after the mode, for example mode "tls" gives smtp-tls.jsonl. Both
        // files are removed first so lines from an earlier run never show up.
        record = dir / ("smtp-" + mode + ".jsonl");
        fs::remove(record);
        fs::remove(commands_file());
        m_process = Child::start(
            {"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/integration/kavrin_mail/smtp_peer.py",
             std::to_string(port), cert.cert.string(), cert.key.string(), record.string(), mode, user, password});
        // Blocks up to 20 s for the script's "ready" line. ASSERT returns from start if anything
        // else arrives, including an empty line on timeout.
        ASSERT_EQ(m_process.read_line(std::chrono::seconds(20)), "ready");
    }

    // Parses each non-empty record line as one JSON value. No file yet gives an empty list.
    std::vector<json::Json> received() const {
        std::vector<json::Json> out;
        for (const auto& line : file_lines(record)) out.push_back(json::Json::parse(line));
        return out;
    }

    // The commands that reached the peer after EHLO, in order: "AUTH PLAIN accepted", "MAIL",
    // "RCPT", "DATA", "NOOP"...
    std::vector<std::string> commands() const { return file_lines(commands_file()); }

    void stop() { m_process.stop(); }

private:
    // Derived from `record`, so it is only meaningful after start has set that path.
    fs::path commands_file() const { return fs::path(record.string() + ".commands"); }

    Child m_process;
};

// --- the scripted IMAP server ---------------------------------------------------------------------

// Answers the connector's commands except `stall`, which it leaves unanswered (imap_stub.py).
// With `uids`, its SEARCH matches UIDs 1 to `uids` in one line and it records every FETCH.
class ScriptedImap {
public:
    int port = 0;

    // `security` and `stall` are passed to the script as given. With uids > 0 it also passes the
    // count and a record path for FETCH lines; without it, m_record stays empty and fetches()
    // reads nothing.
    void start(const CertFiles& cert, const std::string& security, const std::string& stall, std::size_t uids = 0) {
        port = free_port();
        std::vector<std::string> args{"/usr/bin/python3",
                                      std::string(OVRA_SOURCE_DIR) + "/tests/integration/kavrin_mail/imap_stub.py",
                                      std::to_string(port),
                                      cert.cert.string(),
                                      cert.key.string(),
                                      security,
                                      stall};
        if (uids > 0) {
            // Named after the port, so two stubs in one run write different files. It is removed
            // first so fetches() starts empty.
            m_record = fs::temp_directory_path() / ("ovra-imap-stub-" + std::to_string(port) + ".fetches");
            fs::remove(m_record);
            args.push_back(std::to_string(uids));
            args.push_back(m_record.string());
        }
        m_process = Child::start(args);
        ASSERT_EQ(m_process.read_line(std::chrono::seconds(20)), "ready");
    }

    // The FETCH command lines it received, tags included, in order.
    std::vector<std::string> fetches() const { return file_lines(m_record); }

    // A second call finds pid -1 and an already-removed record, so the destructor's call after an
    // explicit stop does no more.
    void stop() {
        m_process.stop();
        if (!m_record.empty()) fs::remove(m_record);
    }
    ~ScriptedImap() { stop(); }

private:
    Child m_process;
    fs::path m_record;
};

// --- raw stubs ----------------------------------------------------------------------------------

enum class StubBehaviour { Silent, CloseAtOnce, ByeGreeting, CannedReply };

// Accepts connections on 127.0.0.1 and acts out one misbehaviour; a BYE greeting is followed by
// "NO" to everything. A canned reply greets, then answers the first command with `canned` and
// its tagged OK.
class RawStub {
public:
    int port = 0;
    // Set before start for CannedReply. The thread reads it once for each connection it answers.
    std::string canned;

    // Binds a loopback port chosen by the kernel and reads it back before starting the thread, so
    // `port` is valid when start returns. The thread handles one connection at a time, fully,
    // before it accepts the next.
    void start(StubBehaviour behaviour) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_listen, 8);
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        // Polls the listener in 50 ms slices so a stop request is seen within about that long when
        // no connection is being handled.
        m_thread = std::thread([this, behaviour] {
            // Connections left open on purpose (Silent and CannedReply) stay here until the thread
            // ends, so the client never sees them close early.
            std::vector<int> held;
            while (!m_stop) {
                pollfd p{m_listen, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                if (behaviour == StubBehaviour::CloseAtOnce) {
                    ::close(fd);
                } else if (behaviour == StubBehaviour::CannedReply) {
                    // Greets, then reads one byte at a time until CRLF and answers with `canned`
                    // followed by the command's tag. Example: "a1 CAPABILITY\r\n" gets canned +
                    // "a1 OK done\r\n".
                    write_all(fd, "* OK ready\r\n");
                    std::string line;
                    char ch;
                    while (line.find("\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) line.push_back(ch);
                    // The tag is everything before the first space. `canned` is sent exactly as
                    // given and directly followed by the tag, so it needs its own trailing CRLF to
                    // form a separate line.
                    write_all(fd, canned + line.substr(0, line.find(' ')) + " OK done\r\n");
                    held.push_back(fd);
                } else if (behaviour == StubBehaviour::ByeGreeting) {
                    // sizeof bye - 1 leaves out the array's terminating NUL.
                    const char bye[] = "* BYE going away\r\n";
                    (void)!::write(fd, bye, sizeof bye - 1);
                    // Read commands and refuse each with a tagged NO.
                    std::string buffer;
                    char chunk[512];
                    // Ends after 2 s without input or when the client closes. Because this runs on
                    // the accept thread, no further connection is handled until it returns.
                    for (;;) {
                        pollfd q{fd, POLLIN, 0};
                        if (::poll(&q, 1, 2000) <= 0) break;
                        ssize_t n = ::read(fd, chunk, sizeof chunk);
                        if (n <= 0) break;
                        buffer.append(chunk, static_cast<std::size_t>(n));
                        std::size_t nl;
                        // Splits on CRLF and keeps any partial line in buffer for the next read.
                        // Example: "t1 LOGIN x y\r\n" is answered "t1 NO not today\r\n".
                        while ((nl = buffer.find("\r\n")) != std::string::npos) {
                            std::string line = buffer.substr(0, nl);
                            buffer.erase(0, nl + 2);
                            // Appended from the stub thread, so the test may read it only after
                            // stop has joined that thread.
                            commands.push_back(line);
                            std::string reply = line.substr(0, line.find(' ')) + " NO not today\r\n";
                            (void)!::write(fd, reply.data(), reply.size());
                        }
                    }
                    ::close(fd);
                } else {
                    // Silent: the connection is held with nothing written and nothing read.
                    held.push_back(fd);
                }
            }
            // Held connections close only when the loop ends, that is, after stop has been called.
            for (int fd : held) ::close(fd);
        });
    }

    // Sets the flag, joins the thread, and only then closes the listener, so the thread never
    // polls a closed descriptor. The join can wait out a ByeGreeting connection's 2 s idle limit.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
    }
    ~RawStub() { stop(); }

    std::vector<std::string> commands;  // what the client sent (BYE stub); read after stop()

private:
    // Blocking writes; a client that gave up and closed ends them.
    static void write_all(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE in the test process.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // -1 before start and after stop, so stop closes the listener at most once.
    int m_listen = -1;
    // Written by stop on the test thread and read by the accept loop, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace ovra::test::mail
