// Both sides of a race finishing at the same instant, on two different workers: the winner
// cancels the loser while the loser is completing. Whether the race runs in a spawned task or
// under block_on must not matter.

#include "runtime/notify.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using namespace ovra::runtime;
using namespace std::chrono_literals;

namespace {

// Rounds run until either limit is reached. Without load the round count is what ends them: an
// unsafe race crashed every run within it, on 8 cores and on 2 (under ThreadSanitizer, where a
// round costs several times as much, a few thousand rounds gave dozens of reports). A loaded
// machine runs fewer rounds in the same time, which keeps the test within a few seconds.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 10000;
constexpr int kTimeoutRounds = 1000;
#else
constexpr int kRounds = 300000;
constexpr int kTimeoutRounds = 20000;
#endif
constexpr auto kTimeSpent = 3s;

struct Budget {
    int rounds;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kTimeSpent;
    bool allows(int round) const { return round <= rounds && std::chrono::steady_clock::now() < until; }
};

// Two threads of their own, each waking one side of the race as soon as a round opens, so both
// sides complete at once from outside the runtime.
class Wakers {
public:
    Wakers() : m_a([this] { fire_rounds(m_side_a); }), m_b([this] { fire_rounds(m_side_b); }) {}
    ~Wakers() {
        m_stop.store(true);
        m_a.join();
        m_b.join();
    }

    Notify& side_a() { return m_side_a; }
    Notify& side_b() { return m_side_b; }

    void open_round(int round) {
        m_fired.store(0);
        m_round.store(round, std::memory_order_release);
    }
    // Both sides of the round were woken; the next round's generations are then fresh.
    void wait_round_fired() const {
        while (m_fired.load() < 2) std::this_thread::yield();
    }

private:
    void fire_rounds(Notify& side) {
        for (int round = 1;; ++round) {
            while (m_round.load(std::memory_order_acquire) < round) {
                if (m_stop.load()) return;
                std::this_thread::yield();
            }
            side.notify_all();
            m_fired.fetch_add(1);
        }
    }

    Notify m_side_a;
    Notify m_side_b;
    std::atomic<int> m_round{0};
    std::atomic<int> m_fired{0};
    std::atomic<bool> m_stop{false};
    std::thread m_a;
    std::thread m_b;
};

Task<void> race_rounds(Wakers* wakers, Budget budget, std::shared_ptr<std::atomic<int>> finished) {
    for (int round = 1; budget.allows(round); ++round) {
        auto seen_a = wakers->side_a().generation();
        auto seen_b = wakers->side_b().generation();
        wakers->open_round(round);
        auto wait_a = wakers->side_a().wait_past(seen_a);
        auto wait_b = wakers->side_b().wait_past(seen_b);
        auto racing = race(std::move(wait_a), std::move(wait_b));
        co_await std::move(racing);
        finished->fetch_add(1);
        wakers->wait_round_fired();
    }
}

// Runs `drive` on a thread of its own and waits for it with a watchdog: a broken race can hang
// as well as crash, and a hung test could only be stopped by killing the process.
void with_watchdog(const char* what, std::function<void()> drive) {
    std::packaged_task<void()> task(std::move(drive));
    auto done = task.get_future();
    std::thread driver(std::move(task));
    if (done.wait_for(120s) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the races stopped making progress\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    driver.join();
    done.get();
}

}  // namespace

TEST(RaceStress, BothSidesFinishingAtOnceUnderBlockOn) {
    Wakers wakers;
    auto finished = std::make_shared<std::atomic<int>>(0);
    with_watchdog("block_on", [&] { block_on(race_rounds(&wakers, Budget{kRounds}, finished)); });
    EXPECT_GT(finished->load(), 0);
}

TEST(RaceStress, BothSidesFinishingAtOnceInASpawnedTask) {
    Wakers wakers;
    auto finished = std::make_shared<std::atomic<int>>(0);
    with_watchdog("spawn", [&] {
        auto handle = spawn(race_rounds(&wakers, Budget{kRounds}, finished));
        block_on(handle.join());
    });
    EXPECT_GT(finished->load(), 0);
}

// The same instant for a timeout: the timer and the task end together.
namespace {
Task<void> timeouts_at_the_edge(Notify* side, Budget budget, std::shared_ptr<std::atomic<int>> finished) {
    for (int round = 1; budget.allows(round); ++round) {
        auto seen = side->generation();
        std::thread waker([side] { side->notify_all(); });
        auto waiting = side->wait_past(seen);
        auto bounded = with_timeout(0ns, std::move(waiting));
        co_await std::move(bounded);
        waker.join();
        finished->fetch_add(1);
    }
}
}  // namespace

TEST(RaceStress, ATimeoutEndingWithItsTaskUnderBlockOn) {
    Notify side;
    auto finished = std::make_shared<std::atomic<int>>(0);
    with_watchdog("with_timeout", [&] { block_on(timeouts_at_the_edge(&side, Budget{kTimeoutRounds}, finished)); });
    EXPECT_GT(finished->load(), 0);
}
