// A pipe end on the runtime's reactor: what does not fit the pipe now is written later, in
// order, whichever thread wrote it.

#include "runtime/pipe_stream.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

using namespace ovra::runtime;
using namespace std::chrono_literals;

namespace {

// Writes `chunks` of `size` bytes each, numbered, from a runtime worker.
Task<void> write_chunks(PipeStream* stream, int chunks, std::size_t size) {
    for (int i = 0; i < chunks; ++i) {
        auto written = stream->write(std::string(size, static_cast<char>('a' + i % 26)));
        EXPECT_TRUE(written) << written.error().message;
    }
    co_return;
}

}  // namespace

// More than the pipe holds, written from a runtime worker while nobody reads yet: the writes
// return at once and the bytes follow in order once the other end reads.
TEST(PipeStream, WritesPastWhatThePipeHoldsFollowInOrder) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto adopted = PipeStream::adopt(ends[1]);
    ASSERT_TRUE(adopted) << adopted.error().message;
    PipeStream stream = std::move(*adopted);
    constexpr int kChunks = 64;
    constexpr std::size_t kSize = 16 * 1024;  // 1 MiB in all; a pipe holds 64 KiB

    std::packaged_task<void()> writing([&] { block_on(write_chunks(&stream, kChunks, kSize)); });
    auto written = writing.get_future();
    std::thread writer(std::move(writing));
    if (written.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "a write blocked its worker\n");
        std::_Exit(1);
    }
    writer.join();

    std::string read;
    char buffer[65536];
    while (read.size() < kChunks * kSize) {
        ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        read.append(buffer, static_cast<std::size_t>(n));
    }
    for (int i = 0; i < kChunks; ++i)
        ASSERT_EQ(read.substr(i * kSize, kSize), std::string(kSize, static_cast<char>('a' + i % 26))) << "chunk " << i;
    stream.close();
    ::close(ends[0]);
}

// A reader that is gone makes the write fail as a value; the process goes on.
TEST(PipeStream, WritingToAReaderThatIsGoneFails) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto adopted = PipeStream::adopt(ends[1]);
    ASSERT_TRUE(adopted) << adopted.error().message;
    ::close(ends[0]);
    auto written = adopted->write("to nobody\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
}
