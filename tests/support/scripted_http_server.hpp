#pragma once

// A loopback HTTP/1.1 server whose answers the test scripts per request, for what no real peer
// does on demand: redirects, oversized bodies, streams held open. It records every request with
// the connection it came on, so a test can tell what reached it and whether connections were
// reused. Ends with the fixture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovra::test {

struct ScriptedRequest {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int connection = 0;  // numbered from 1 in the order connections were accepted

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::string path() const { return target.substr(0, target.find('?')); }
};

struct ScriptedReply {
    // Written as given: status line, headers and as much body as the script wants.
    std::string raw;
    // Keep the connection open after writing, until the client closes it; for streams that
    // never end on their own.
    bool hold_open = false;
    // Written after `raw`, each after its pause: a body that comes in pieces.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> later = {};
    // Written `times` times after `raw`, before `later`: a long body that the server never holds
    // whole.
    std::string repeated = {};
    std::size_t times = 0;

    // A complete answer with a Content-Length.
    static ScriptedReply with(int status, std::vector<std::pair<std::string, std::string>> headers,
                              std::string body = {}) {
        std::string raw = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
        for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return {std::move(raw), false};
    }
    static ScriptedReply json(int status, std::string body) {
        return with(status, {{"Content-Type", "application/json"}}, std::move(body));
    }
    static ScriptedReply redirect(int status, std::string location) {
        return with(status, {{"Location", std::move(location)}});
    }
    // An event stream without a length, held open after the given events.
    static ScriptedReply events(std::string stream) {
        return {
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n" + std::move(stream),
            true};
    }
};

class ScriptedHttpServer {
public:
    using Script = std::function<ScriptedReply(const ScriptedRequest&)>;

    explicit ScriptedHttpServer(Script script = {}) : m_script(std::move(script)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Room for a burst of connections while the accept loop starts a thread for each.
        ::listen(m_listen, 128);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }
    ~ScriptedHttpServer() {
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : m_connections) t.join();
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    void set_script(Script script) {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }
    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return origin() + path; }
    std::vector<ScriptedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Whether a connection the server held open was closed by the client; waits for it with a
    // watchdog's patience.
    bool wait_for_hang_up() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_hung_up > 0; });
    }

private:
    void accept_loop() {
        int number = 0;
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (m_stopping) {
                ::close(fd);
                return;
            }
            std::lock_guard lock(m_mutex);
            m_open.push_back(fd);
            m_connections.emplace_back([this, fd, n = ++number] { serve(fd, n); });
        }
    }

    static bool read_more(int fd, std::string& buffer) {
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void serve(int fd, int connection) {
        std::string buffer;
        for (bool open = true; open;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!read_more(fd, buffer)) return finish(fd);
            ScriptedRequest request;
            request.connection = connection;
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            std::size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            request.method = first.substr(0, first.find(' '));
            request.target = first.substr(first.find(' ') + 1);
            request.target = request.target.substr(0, request.target.rfind(' '));
            for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
                std::size_t next = head.find("\r\n", at + 2);
                std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    request.headers[name] = value;
                }
                at = next;
            }
            std::size_t length =
                request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
            while (buffer.size() < length)
                if (!read_more(fd, buffer)) return finish(fd);
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            Script script;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
                script = m_script;
            }
            ScriptedReply reply = script ? script(request) : ScriptedReply::with(404, {});
            if (!send_all(fd, reply.raw)) return finish(fd);
            for (std::size_t i = 0; i < reply.times; ++i)
                if (!send_all(fd, reply.repeated)) return finish(fd);
            for (const auto& [pause, piece] : reply.later) {
                std::this_thread::sleep_for(pause);
                if (!send_all(fd, piece)) return finish(fd);
            }
            if (reply.hold_open) {
                while (read_more(fd, buffer)) buffer.clear();
                {
                    std::lock_guard lock(m_mutex);
                    ++m_hung_up;
                }
                m_changed.notify_all();
                open = false;
            }
        }
        finish(fd);
    }

    static bool send_all(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void finish(int fd) {
        std::lock_guard lock(m_mutex);
        std::erase(m_open, fd);
        ::close(fd);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Script m_script;
    std::vector<ScriptedRequest> m_requests;
    std::vector<int> m_open;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
    int m_hung_up = 0;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
};

}  // namespace ovra::test
