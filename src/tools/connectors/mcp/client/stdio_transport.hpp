#pragma once

// JSON-RPC over a child's standard streams: one message per line each way. The child runs as
// the leader of its own process group; the group is killed when the transport closes, when the
// transport is dropped, and when the application exits.

#include "common/error.hpp"
#include "tools/child_process/tool_command.hpp"
#include "tools/connectors/mcp/client/transport.hpp"

#include <memory>
#include <string>

namespace ovra::tools::connectors::mcp::client {

class StdioTransport : public Transport {
public:
    // Starts the command with piped streams as a new process group. A line longer than
    // `message_cap` ends the server and the connection; a message sent while that much still
    // waits for the server to read it fails. Error: the system's text.
    static Result<std::shared_ptr<StdioTransport>> spawn(child_process::ToolCommand command,
                                                         std::size_t message_cap = kDefaultMessageCap);
    ~StdioTransport() override;

    // Our end of the child's standard error, for the caller to read and close; -1 after the
    // first call.
    int take_stderr();
    int pid() const;

    runtime::Task<ClientResult<void>> start(InboundHandlers handlers) override;
    runtime::Task<ClientResult<void>> send(json::Json message) override;
    runtime::Task<void> close() override;

    struct State;

private:
    explicit StdioTransport(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// Reads a server's standard error to its end and logs each line at debug level as
// "[{label}] {line}" under ovra_lib::tools::connectors::mcp, at most `line_cap` bytes of each
// (cut at a character boundary). Takes the descriptor; detached.
inline constexpr std::size_t kStderrLineCap = 8192;
void spawn_stderr_reader(std::string label, int fd, std::size_t line_cap = kStderrLineCap);

// Whether a process of the group is still running (zombies count as gone).
bool process_group_running(int group);

// Kills the process group of every stdio server still running. Also runs at exit and when the
// app is ended by SIGTERM, SIGINT or SIGHUP (unless someone else handles those).
void kill_all_stdio_servers();

}  // namespace ovra::tools::connectors::mcp::client
