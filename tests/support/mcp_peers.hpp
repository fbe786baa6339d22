#pragma once

// The real MCP peers of tests/peers (installed from its lock file by scripts/install-deps.sh
// --tests), started for one test and killed with it.

#include "common/json.hpp"
#include "http/http_client.hpp"
#include "runtime/task.hpp"
#include "tools/child_process/child.hpp"
#include "tools/child_process/tool_command.hpp"

#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovra::test {

inline std::string peers_dir() {
    return std::string(OVRA_SOURCE_DIR) + "/tests/peers";
}
inline std::string everything_script() {
    return peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string sdk_example(const std::string& name) {
    return peers_dir() + "/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/" + name + ".js";
}
inline std::string stub_script() {
    return peers_dir() + "/stub_server.mjs";
}

// `node <args>` with the test's own environment.
inline tools::child_process::ToolCommand node_command(std::vector<std::string> args) {
    tools::child_process::ToolCommand command;
    command.program = "node";
    command.args = std::move(args);
    return command;
}

// An HTTP peer on an ephemeral loopback port. Throws when it does not come up.
class HttpPeer {
public:
    explicit HttpPeer(std::vector<std::string> script_and_args,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> args = {"--require", peers_dir() + "/listen_loopback.cjs"};
        args.insert(args.end(), script_and_args.begin(), script_and_args.end());
        auto command = node_command(std::move(args));
        for (auto& [name, value] : env) command.set_env(std::move(name), std::move(value));
        command.stdout_mode = tools::child_process::Stdio::null;
        command.stderr_mode = tools::child_process::Stdio::piped;
        command.process_group = true;
        command.kill_on_drop = true;
        auto child = tools::child_process::spawn_child(command);
        if (!child) throw std::runtime_error("cannot start peer: " + child.error().message);
        m_child.emplace(std::move(*child));
        int fd = m_child->release_stderr();
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!m_port && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
            auto at = seen.find("OVRA_PEER_PORT=");
            auto end = at == std::string::npos ? at : seen.find('\n', at);
            if (end != std::string::npos) m_port = std::stoi(seen.substr(at + 15, end - at - 15));
        }
        // Keep draining so a chatty peer never stalls on a full pipe; ends when the peer dies.
        std::thread([fd] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        }).detach();
        if (!m_port) throw std::runtime_error("peer did not announce its port: " + seen);
    }

    int port() const { return *m_port; }
    int pid() const { return m_child->pid(); }
    std::string url(const std::string& path = "/mcp") const {
        return "http://127.0.0.1:" + std::to_string(*m_port) + path;
    }

private:
    std::optional<tools::child_process::Child> m_child;
    std::optional<int> m_port;
};

// What the hostile HTTP peer holds (the answers of its ping-flood mode, the listings of its
// hold-list mode): {held, received, most}; with a wait, "at-most=K" or "at-least=K", once it
// holds that many (it waits up to 30 s).
inline json::Json held_by(const HttpPeer& peer, const std::string& wait = {}) {
    http::Request request;
    request.url = peer.url("/test/held") + (wait.empty() ? "" : "?" + wait);
    request.policy.timeout = std::chrono::seconds(60);
    auto answer = runtime::block_on(http::send(std::move(request)));
    if (!answer) return json::Json{{"error", answer.error().text}};
    return json::Json::parse(answer->body, nullptr, false);
}

inline json::Json answers_held(const HttpPeer& peer, std::optional<int> at_most = std::nullopt) {
    return held_by(peer, at_most ? "at-most=" + std::to_string(*at_most) : std::string());
}

}  // namespace ovra::test
