#pragma once

// A pipe end driven by the runtime's reactor: reads wait without holding a worker, writes never
// block their caller. Used for the standard streams of long-running children.

#include "common/error.hpp"
#include "runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace ovra::runtime {

class PipeStream {
public:
    // Takes ownership of the descriptor and makes it non-blocking. Error: the system's text.
    static Result<PipeStream> adopt(int fd);

    PipeStream(PipeStream&&) noexcept;
    PipeStream& operator=(PipeStream&&) noexcept;
    ~PipeStream();

    // Up to `size` bytes; 0 at the end of the stream. Cancellable. One reader at a time.
    Task<Result<std::size_t>> read_some(char* buffer, std::size_t size);
    // Queues the bytes and writes what the pipe takes at once; the rest follows in the
    // background, in order. Any thread. Error: the pipe broke (now or on an earlier write).
    Result<void> write(std::string bytes);
    // Bytes written but not yet taken by the pipe. Any thread.
    std::size_t waiting() const;
    // Closes the descriptor; pending reads end with an error and queued bytes are dropped.
    void close();

    struct State;

private:
    explicit PipeStream(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace ovra::runtime
