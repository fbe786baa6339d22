#pragma once

#include "http/http_client.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace ovra::test {

// Requests to a loopback server one after another, `interval` apart, on a thread of their own, from
// construction until stop(): how long the slowest waited, and how many failed, tell whether
// something held the transfer loop up meanwhile.
class Pings {
public:
    explicit Pings(std::string url, std::chrono::milliseconds interval = std::chrono::milliseconds(20))
        : m_interval(interval), m_thread([this, url = std::move(url)] { run(url); }) {}
    ~Pings() { stop(); }
    Pings(const Pings&) = delete;
    Pings& operator=(const Pings&) = delete;

    void stop() {
        m_going.store(false);
        if (m_thread.joinable()) m_thread.join();
    }
    std::chrono::milliseconds longest() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(m_longest.load()));
    }
    int failed() const { return m_failed.load(); }

private:
    using Clock = std::chrono::steady_clock;

    void run(const std::string& url) {
        while (m_going.load()) {
            auto started = Clock::now();
            http::Request request;
            request.url = url;
            auto answer =
                runtime::block_on(runtime::with_timeout(std::chrono::seconds(20), http::send(std::move(request))));
            if (!answer || !*answer) m_failed.fetch_add(1);
            m_longest.store(std::max(m_longest.load(), (Clock::now() - started).count()));
            std::this_thread::sleep_for(m_interval);
        }
    }

    std::chrono::milliseconds m_interval;
    std::atomic<bool> m_going{true};
    std::atomic<Clock::duration::rep> m_longest{0};
    std::atomic<int> m_failed{0};
    // Last: it starts once the counts exist.
    std::thread m_thread;
};

}  // namespace ovra::test
