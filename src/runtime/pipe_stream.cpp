/*
 * A pipe descriptor is made non-blocking and wrapped in a State that the PipeStream and any
 * running drain coroutine share. write() appends to the queue and flushes what the pipe accepts at
 * once. When the pipe is full, it marks the state as draining and spawns drain(), which waits for
 * writability and flushes again until the queue empties, the stream closes or an error occurs. The
 * first write error is kept and fails every later write. close() drops the queue and cancels the
 * waits of pending reads and the drain.
 */
#include "runtime/pipe_stream.hpp"

#include "runtime/io_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace asio = boost::asio;

namespace ovra::runtime {

namespace {

// For EBADF on Linux this reads "Bad file descriptor (os error 9)".
std::string system_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

struct PipeStream::State {
    explicit State(int descriptor) : stream(detail::io_executor(), descriptor) {}
    asio::posix::stream_descriptor stream;
    std::mutex mutex;  // guards everything below and the descriptor's lifetime
    std::deque<std::string> queue;
    std::size_t queue_offset = 0;  // bytes of queue.front() already written
    // Example: queue "abc","de" with offset 2 gives queued_bytes 5, and waiting() reports 5 − 2 =
    // 3.
    std::size_t queued_bytes = 0;  // in queue, written ones included
    bool draining = false;
    bool closed = false;
    int write_error = 0;

    void clear() {
        queue.clear();
        queue_offset = 0;
        queued_bytes = 0;
    }

    // Writes as much of the queue as the pipe takes now. Caller holds the mutex.
    bool flush_locked() {
        int fd = stream.native_handle();
        while (!queue.empty()) {
            const std::string& front = queue.front();
            // A partial write advances the offset: a 10-byte front with 4 written resumes at
            // offset 4 on the next pass.
            ssize_t n = ::write(fd, front.data() + queue_offset, front.size() - queue_offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return false;
                write_error = errno;
                // Once a write fails, later bytes can no longer follow in order, so the whole
                // queue is dropped.
                clear();
                return true;
            }
            queue_offset += static_cast<std::size_t>(n);
            if (queue_offset == front.size()) {
                queued_bytes -= front.size();
                queue.pop_front();
                queue_offset = 0;
            }
        }
        return true;
    }
};

namespace {

Task<void> drain(std::shared_ptr<PipeStream::State> state) {
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            // Checking `closed` first matters because close() has already cleared the queue and
            // the descriptor may be closed.
            if (state->closed || state->flush_locked()) {
                state->draining = false;
                co_return;
            }
        }
        boost::system::error_code ec;
        co_await state->stream.async_wait(asio::posix::descriptor_base::wait_write,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            std::lock_guard lock(state->mutex);
            state->draining = false;
            // After close(), the cancelled wait ends with operation_aborted; that is not recorded
            // as a write error.
            if (!state->closed) state->write_error = ec.value();
            state->clear();
            co_return;
        }
    }
}

}  // namespace

PipeStream::PipeStream(std::shared_ptr<State> state) : m_state(std::move(state)) {}
PipeStream::PipeStream(PipeStream&&) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}
PipeStream::~PipeStream() {
    close();
}

Result<PipeStream> PipeStream::adopt(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    // The descriptor is closed on every failure because adopt() owns it from the moment of the
    // call.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int e = errno;
        ::close(fd);
        return fail(system_text(e));
    }
    try {
        return PipeStream(std::make_shared<State>(fd));
    } catch (const boost::system::system_error& e) {
        ::close(fd);
        return fail(e.code().message());
    }
}

Task<Result<std::size_t>> PipeStream::read_some(char* buffer, std::size_t size) {
    // The local copy keeps State alive if close() moves m_state away while the read is suspended.
    auto state = m_state;
    if (!state) co_return fail(system_text(EBADF));
    boost::system::error_code ec;
    std::size_t n = co_await state->stream.async_read_some(asio::buffer(buffer, size),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec == asio::error::operation_aborted) {
        // A close() from elsewhere ends the read; a cancelled caller never gets here.
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return fail(system_text(EBADF));
    }
    if (ec) co_return fail(ec.message());
    co_return n;
}

Result<void> PipeStream::write(std::string bytes) {
    auto state = m_state;
    if (!state) return fail(system_text(EBADF));
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) return fail(system_text(EBADF));
        if (state->write_error) return fail(system_text(state->write_error));
        state->queued_bytes += bytes.size();
        state->queue.push_back(std::move(bytes));
        // The running drain writes the new bytes after the older ones; spawning a second drain
        // would add a second waiter on the same descriptor.
        if (state->draining) return {};
        if (state->flush_locked()) {
            // flush_locked() also returns true after an error, so write_error tells an emptied
            // queue from a broken pipe.
            if (state->write_error) return fail(system_text(state->write_error));
            return {};
        }
        state->draining = true;
    }
    // Outside the lock: on a runtime worker the drain starts at once, on this very thread, and
    // takes the lock itself.
    asio::co_spawn(state->stream.get_executor(), drain(state), asio::detached);
    return {};
}

std::size_t PipeStream::waiting() const {
    if (!m_state) return 0;
    std::lock_guard lock(m_state->mutex);
    return m_state->queued_bytes - m_state->queue_offset;
}

void PipeStream::close() {
    // Moving m_state out makes a second close(), and the destructor after close(), return at once.
    auto state = std::move(m_state);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (state->closed) return;
    state->closed = true;
    state->clear();
    boost::system::error_code ignored;
    // Cancelling ends a pending read with operation_aborted, which read_some() turns into EBADF
    // once it sees `closed`.
    state->stream.cancel(ignored);
    state->stream.close(ignored);
}

}  // namespace ovra::runtime
