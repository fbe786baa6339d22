// ovra-bench-mcp: `tools/call` round trips of "echo" against server-everything, our client side
// by side with the official TypeScript SDK client and a minimal raw JSON-RPC client (the
// server's own floor), over stdio and over streamable HTTP, all in one run on one machine.
// Rounds alternate between the clients so a busy machine slows them alike.
// Usage: ovra-bench-mcp [calls per round, default 1000] [rounds, default 3] [stdio|http, default both]

#include "runtime/task.hpp"
#include "tools/child_process/child.hpp"
#include "tools/connectors/mcp/client/http_transport.hpp"
#include "tools/connectors/mcp/client/mcp_client.hpp"
#include "tools/connectors/mcp/client/stdio_transport.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mcp = ovra::tools::connectors::mcp::client;
namespace cp = ovra::tools::child_process;
using ovra::json::Json;
using Clock = std::chrono::steady_clock;

const std::string kPeers = std::string(OVRA_SOURCE_DIR) + "/tests/peers";
const std::string kEverything = kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The first 50 calls of every client's round are not timed, so each round makes calls + 50 calls.
constexpr int kWarmUp = 50;

// Upper middle of a sorted copy (index size/2); 0 for an empty list.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A command that runs `node` with `args`, every other field left at its default.
cp::ToolCommand node(std::vector<std::string> args) {
    cp::ToolCommand command;
    command.program = "node";
    command.args = std::move(args);
    return command;
}

// --- ours ---------------------------------------------------------------------------------

ovra::runtime::Task<double> ours(std::shared_ptr<mcp::Transport> transport, int calls) {
    // The client's initialize handshake happens inside connect. Each timed call runs from issuing
    // call_tool to the answer arriving, and any failure throws out to main.
    auto connecting = mcp::McpClient::connect(transport);
    auto connected = co_await std::move(connecting);
    if (!connected) throw std::runtime_error("connect: " + connected.error().message);
    auto client = *connected;
    std::vector<double> times;
    // With the default 1000 calls this makes 1050 calls and takes the median of the last 1000.
    for (int i = 0; i < calls + kWarmUp; ++i) {
        auto start = Clock::now();
        auto calling = client->call_tool("echo", Json{{"message", "ping"}});
        auto answer = co_await std::move(calling);
        if (!answer) throw std::runtime_error("call: " + answer.error().message);
        if (i >= kWarmUp) times.push_back(us_since(start));
    }
    // The client is closed before the median is returned, so the server is done with before the
    // next client starts.
    auto closing = client->close();
    co_await std::move(closing);
    co_return median(std::move(times));
}

double ours_stdio(int calls) {
    // Starts server-everything over stdio, a new process for each round.
    auto transport = mcp::StdioTransport::spawn(node({kEverything, "stdio"}));
    if (!transport) throw std::runtime_error(transport.error().message);
    ::close((*transport)->take_stderr());
    // block_on drives the coroutine to completion on this thread.
    return ovra::runtime::block_on(ours(*transport, calls));
}

double ours_http(const std::string& url, int calls) {
    return ovra::runtime::block_on(ours(mcp::HttpTransport::create({.url = url}), calls));
}

// --- raw: write a line, read lines until the one with our id -----------------------------------

class RawStdio {
public:
    // The server gets piped stdin and stdout, discarded stderr and its own process group, and is
    // killed when the child object is dropped. The initialize request waits for its answer; the
    // initialized notification gets none.
    RawStdio() {
        auto command = node({kEverything, "stdio"});
        command.stdin_mode = command.stdout_mode = cp::Stdio::piped;
        command.stderr_mode = cp::Stdio::null;
        command.process_group = command.kill_on_drop = true;
        auto child = cp::spawn_child(command);
        if (!child) throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
        m_in = m_child->release_stdin();
        m_out = m_child->release_stdout();
        request(
            R"("method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"raw","version":"1"}})");
        write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    ~RawStdio() {
        ::close(m_in);
        ::close(m_out);
    }
    // Ids count up from 1. Lines are read and skipped until one holds "id":N not followed by a
    // digit, so a wait for id 1 does not stop at "id":12. The answer's content is not checked.
    void request(const std::string& body) {
        int id = ++m_id;
        write_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + body + "}");
        std::string needle = "\"id\":" + std::to_string(id);
        for (;;) {
            std::string line = read_line();
            auto at = line.find(needle);
            // If the id ends the line, line[at + size] is the string's terminating '\0', which is
            // not a digit, so that still matches.
            if (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(line[at + needle.size()]))) return;
        }
    }

private:
    // Loops over partial writes until the whole line plus newline is sent; a failed write throws.
    void write_line(std::string line) {
        line.push_back('\n');
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::write(m_in, line.data() + done, line.size() - done);
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<std::size_t>(n);
        }
    }
    // Returns the next line from the buffer without its '\n', reading 64 KiB chunks as needed; end
    // of file or an error throws.
    std::string read_line() {
        for (;;) {
            auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("server ended");
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Declared after the constructor's start, so it is empty until spawn succeeds. The destructor
    // body closes the pipe ends before this member, and with it the server, is destroyed.
    std::optional<cp::Child> m_child;
    int m_in = -1, m_out = -1, m_id = 0;
    std::string m_buffer;
};

// Each round gets a fresh RawStdio and so a fresh server. Each request is timed from the write
// until its matching answer line.
double raw_stdio(int calls) {
    RawStdio raw;
    std::vector<double> times;
    for (int i = 0; i < calls + kWarmUp; ++i) {
        auto start = Clock::now();
        raw.request(R"("method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"}})");
        if (i >= kWarmUp) times.push_back(us_since(start));
    }
    return median(std::move(times));
}

// --- raw over HTTP: one libcurl handle, blocking -----------------------------------------------

size_t collect(char* data, size_t size, size_t count, void* out) {
    // libcurl's write callback: append the chunk and report all of it consumed.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
// Called once per header line. The name is matched case-insensitively, and the value is trimmed of
// leading spaces and trailing CR, LF and spaces, so "mcp-session-id: abc\r\n" stores "abc". Any
// other header leaves the session unchanged.
size_t session_header(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    if (line.size() > 15 && strncasecmp(line.c_str(), "mcp-session-id:", 15) == 0) {
        auto value = line.substr(15);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n ") + 1);
        *static_cast<std::string*>(out) = value;
    }
    return size * count;
}

// One easy handle is reused for every post, so libcurl can keep the connection open between calls.
double raw_http(const std::string& url, int calls) {
    CURL* handle = curl_easy_init();
    std::string session, body;
    // The header list is rebuilt for each post. The session id and protocol version are sent only
    // once the server has issued a session id, which the initialize answer does. An empty
    // "Expect:" stops libcurl from sending Expect: 100-continue.
    auto post = [&](const std::string& message) {
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
        headers = curl_slist_append(headers, "Expect:");
        std::string sid = "Mcp-Session-Id: " + session;
        if (!session.empty()) headers = curl_slist_append(headers, sid.c_str());
        if (!session.empty()) headers = curl_slist_append(headers, "MCP-Protocol-Version: 2025-11-25");
        // The body is cleared each time, so only this post's answer is searched.
        body.clear();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, message.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, session_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &session);
        CURLcode code = curl_easy_perform(handle);
        curl_slist_free_all(headers);
        if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
    };
    // Initialize uses id 0; the tool calls use ids from 1.
    post(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})");
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    std::vector<double> times;
    for (int i = 1; i <= calls + kWarmUp; ++i) {
        auto start = Clock::now();
        post(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"}}})");
        // The answer is found by its text alone, whether the body comes as JSON or as an event
        // stream.
        if (body.find("Echo: ping") == std::string::npos) throw std::runtime_error("raw http: no answer");
        // `i` starts at 1, so calls 51 to calls+50 are timed.
        if (i > kWarmUp) times.push_back(us_since(start));
    }
    curl_easy_cleanup(handle);
    return median(std::move(times));
}

// --- the SDK client, in node ---------------------------------------------------------------------

double sdk(const std::string& transport, const std::string& target, int calls) {
    // Arguments are wrapped in single quotes for the shell. All of the script's stdout is read and
    // taken as one JSON object with a "median_us" field.
    std::string command = "node '" + std::string(OVRA_SOURCE_DIR) + "/bench/mcp_sdk_client.mjs' '" + kPeers + "' " +
                          transport + " '" + target + "' " + std::to_string(calls);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run node");
    char line[256] = {};
    std::string out;
    while (std::fgets(line, sizeof line, pipe)) out += line;
    ::pclose(pipe);
    return Json::parse(out).at("median_us").get<double>();
}

// --- an HTTP server-everything on an ephemeral loopback port -------------------------------------

class HttpEverything {
public:
    // Reads stderr until a complete "OVRA_PEER_PORT=<port>" line has arrived, and builds the URL
    // from it. A detached thread then drains the rest of stderr so the server's writes never fill
    // the pipe.
    HttpEverything() {
        auto command = node({"--require", kPeers + "/listen_loopback.cjs", kEverything, "streamableHttp"});
        command.stdout_mode = cp::Stdio::null;
        command.stderr_mode = cp::Stdio::piped;
        command.process_group = command.kill_on_drop = true;
        auto child = cp::spawn_child(command);
        if (!child) throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
        int fd = m_child->release_stderr();
        std::string seen;
        while (seen.find("OVRA_PEER_PORT=") == std::string::npos ||
               seen.find('\n', seen.find("OVRA_PEER_PORT=")) == std::string::npos) {
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("http peer did not start: " + seen);
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        auto at = seen.find("OVRA_PEER_PORT=") + 15;
        url = "http://127.0.0.1:" + seen.substr(at, seen.find('\n', at) - at) + "/mcp";
        std::thread([fd] {
            char chunk[4096];
            while (::read(fd, chunk, sizeof chunk) > 0) {
            }
            ::close(fd);
        }).detach();
    }
    std::string url;

private:
    // kill_on_drop ends the server when this object goes out of scope at the end of each HTTP
    // round.
    std::optional<cp::Child> m_child;
};

// Prints the median of the rounds' medians, then each round's value.
void row(const char* what, const std::vector<double>& rounds) {
    std::printf("  %-34s median %8.1f us   (rounds:", what, median(rounds));
    for (double r : rounds) std::printf(" %.1f", r);
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The third argument "http" or "stdio" runs only that transport; anything else runs both.
    int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string only = argc > 3 ? argv[3] : "";
    // libcurl's global set-up comes before any handle is made.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        if (only != "http") {
            std::vector<double> o, r, s;
            // Within a round the order is raw, ours, SDK. Over stdio each client starts its own
            // server; over HTTP the three share one fresh server per round.
            for (int i = 0; i < rounds; ++i) {
                r.push_back(raw_stdio(calls));
                o.push_back(ours_stdio(calls));
                s.push_back(sdk("stdio", kEverything, calls));
            }
            std::printf("tools/call round trip over stdio, %d calls a round:\n", calls);
            row("raw JSON-RPC client (floor)", r);
            row("ours", o);
            row("TypeScript SDK client", s);
            // Ratio of the medians of the round medians.
            std::printf("  ours / floor: %.3f (goal <= 1.05)\n\n", median(o) / median(r));
        }
        if (only != "stdio") {
            std::vector<double> ho, hr, hs;
            for (int i = 0; i < rounds; ++i) {
                HttpEverything server;
                hr.push_back(raw_http(server.url, calls));
                ho.push_back(ours_http(server.url, calls));
                hs.push_back(sdk("http", server.url, calls));
            }
            std::printf("tools/call round trip over streamable HTTP, %d calls a round:\n", calls);
            row("raw libcurl client (floor)", hr);
            row("ours", ho);
            row("TypeScript SDK client", hs);
            // Over HTTP the goal is an absolute difference in microseconds, not a ratio.
            std::printf("  ours - floor: %+.1f us (goal <= +300 us)\n", median(ho) - median(hr));
        }
    } catch (const std::exception& e) {
        // Any failure in any client ends the whole run with exit code 1.
        std::fprintf(stderr, "ovra-bench-mcp: %s\n", e.what());
        return 1;
    }
    // The runtime is shut down only on the normal path.
    ovra::runtime::shutdown();
    return 0;
}
