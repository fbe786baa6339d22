/*
 * Exercises the runtime's primitives one behaviour at a time: timeouts and races, one-shot and
 * bounded channels, broadcast lag, watch values, permits, the poisoning Guarded lock, thread hops
 * and task abort. Each test builds its own channels or locks and drives coroutines with block_on
 * or spawn, so no state is shared between tests. The helper coroutines above each test exist so
 * that a frame's lifetime or a finish time can be observed from outside.
 */
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/guarded.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/permit.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace ovra::runtime;
using namespace std::chrono_literals;

namespace {

// Finishes after a chosen delay, which lets a test decide which side of a race or timeout ends
// first.
Task<int> answer_after(Duration d, int value) {
    co_await sleep_for(d);
    co_return value;
}

// The frame holds its own copy of `flag`, so the flag's use count shows whether this coroutine's
// frame still exists.
Task<void> set_flag_on(OneShot<int>::Receiver rx, std::shared_ptr<std::atomic<bool>> flag) {
    if (co_await rx.recv()) flag->store(true);
}

Task<std::optional<int>> recv_one(OneShot<int>::Receiver rx) { co_return co_await rx.recv(); }

}  // namespace

// A 1s bound around 1ms of work yields the value 7; a 1ms bound around 10s of work yields nullopt.
TEST(Timeouts, WinnerAndLoser) {
    EXPECT_EQ(block_on(with_timeout(1s, answer_after(1ms, 7))), std::optional<int>(7));
    EXPECT_EQ(block_on(with_timeout(1ms, answer_after(10s, 7))), std::nullopt);
}

// Cancellation reaches a loser only at a suspension point: one already resumed when the winner
// ends runs on to its end, and the race waits for it. What the race promises is that it never
// returns with the loser still running. So the loser here waits on a value that never comes
// unless the race is broken, and the test sees its frame gone the moment the race returns.
TEST(Timeouts, LoserIsCancelledAndNeverFinishesLater) {
    // Repeated 200 times because the ordering being checked depends on timing and a single run can
    // pass by luck.
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = OneShot<int>::channel();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Index 0 must win: the receiver never gets a value while the race runs, so only the 0ms
        // sleeper can finish.
        auto r = block_on(race(answer_after(0ms, 1), set_flag_on(std::move(rx), flag)));
        EXPECT_EQ(r.index(), 0u);
        // A count of 1 means only the test's copy remains, so the loser's frame was destroyed
        // before the race returned.
        EXPECT_EQ(flag.use_count(), 1) << "the loser's frame outlived the race";
        // send returns false once the receiving end is gone, which here proves the loser's
        // receiver was dropped.
        EXPECT_FALSE(tx.send(1)) << "the loser still listens";
        EXPECT_FALSE(flag->load());
    }
}

TEST(OneShot, ValueOrClosed) {
    {
        auto [tx, rx] = OneShot<int>::channel();
        EXPECT_TRUE(tx.send(5));
        EXPECT_EQ(block_on(recv_one(std::move(rx))), std::optional<int>(5));
    }
    {
        auto [tx, rx] = OneShot<int>::channel();
        // The sender is moved into a detached thread and dropped after 5ms, closing the channel
        // while recv is already waiting, which must end it with nullopt.
        std::thread([t = std::move(tx)]() mutable {
            std::this_thread::sleep_for(5ms);
            auto dropped = std::move(t);
        }).detach();
        EXPECT_EQ(block_on(recv_one(std::move(rx))), std::nullopt);
    }
    {
        auto [tx, rx] = OneShot<int>::channel();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
}

namespace {
// Loops until recv yields an empty optional, which happens only after every sender is gone.
Task<std::vector<int>> drain(Channel<int>::Receiver rx) {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
}
Task<void> produce(Channel<int>::Sender tx, int from, int count) {
    for (int i = 0; i < count; ++i) co_await tx.send(from + i);
}
}  // namespace

// A capacity of 2 makes the producer suspend repeatedly across 100 sends; drain still ends because
// produce owns the only sender and drops it when its frame finishes.
TEST(Channel, BoundedKeepsOrderAndEndsWhenSendersGo) {
    auto [tx, rx] = Channel<int>::bounded(2);
    auto producer = spawn(produce(std::move(tx), 0, 100));
    auto got = block_on(drain(std::move(rx)));
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// With one item buffered and the receiver dropped, try_send reports closed rather than full, so a
// closed channel is reported even when it is also full.
TEST(Channel, TrySendReportsFullAndClosed) {
    auto [tx, rx] = Channel<int>::bounded(1);
    EXPECT_EQ(tx.try_send(1), Channel<int>::Sender::TrySend::sent);
    EXPECT_EQ(tx.try_send(2), Channel<int>::Sender::TrySend::full);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(3), Channel<int>::Sender::TrySend::closed);
}

// Capacity 4 with ten sends keeps only 6 to 9, so the first receive reports lagged with 10 - 4 = 6
// skipped, then yields 6, 7, 8, 9 and then nothing.
TEST(Broadcast, LaggingReceiverSkipsToOldestKept) {
    auto tx = Broadcast<int>::channel(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto first = rx.try_recv();
    ASSERT_TRUE(first && !first->has_value());
    EXPECT_EQ(first->error().kind, BroadcastRecvError::Kind::lagged);
    EXPECT_EQ(first->error().skipped, 6u);
    for (int i = 6; i < 10; ++i) {
        auto v = rx.try_recv();
        ASSERT_TRUE(v && v->has_value());
        EXPECT_EQ(**v, i);
    }
    EXPECT_FALSE(rx.try_recv());
}

namespace {
Task<bool> wait_changed(Watch<int>::Receiver rx) { co_return co_await rx.changed(); }
}  // namespace

// The send of 3 completes before waiting, so changed returns true because rx has not seen that
// value; send_if_changed(3) refuses an equal value, and destroying the watch makes changed return
// false for a receiver subscribed afterwards.
TEST(Watch, ChangedWakesAndClosedEnds) {
    auto watch = std::make_unique<Watch<int>>(0);
    auto rx = watch->subscribe();
    std::thread([&] {
        std::this_thread::sleep_for(5ms);
        watch->send(3);
    }).join();
    EXPECT_TRUE(block_on(wait_changed(rx)));
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(watch->send_if_changed(3));
    auto rx2 = watch->subscribe();
    watch.reset();
    EXPECT_FALSE(block_on(wait_changed(rx2)));
}

TEST(Permit, SecondTakerIsRefusedUntilRelease) {
    PermitLock lock;
    auto first = lock.try_acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(lock.try_acquire());
    first.reset();
    EXPECT_TRUE(lock.try_acquire());
}

// Each winner's permit is kept in `held` until every thread has joined, so no winner releases
// early and lets a second thread in; 50 rounds of 8 threads must each give exactly one winner.
TEST(Permit, ConcurrentTakersGetExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        PermitLock lock;
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        std::vector<std::optional<PermitLock::Permit>> held(8);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                held[i] = lock.try_acquire();
                if (held[i]) ++winners;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
    }
}

// An exception thrown while a guard is held poisons the lock, and afterwards both lock and read
// fail with the lock's name in the message.
TEST(Guarded, FailedHolderPoisonsTheLock) {
    Guarded<int> state("state", 1);
    {
        auto g = state.lock();
        ASSERT_TRUE(g);
        **g = 2;
    }
    try {
        auto g = state.lock();
        **g = 3;
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    auto again = state.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "state lock poisoned");
    EXPECT_EQ(state.read().error().message, "state lock poisoned");
}

namespace {
Task<std::thread::id> main_thread_id() {
    co_return co_await on_main([] { return std::this_thread::get_id(); });
}
Task<int> blocking_sum() {
    co_return co_await run_blocking([] { return 40 + 2; });
}
}  // namespace

// on_main runs on a thread other than the test's and on the same thread each time; run_blocking
// hands back its function's result.
TEST(Threads, OnMainAndRunBlockingHopAndReturn) {
    auto id = block_on(main_thread_id());
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(block_on(main_thread_id()), id);  // always the same main thread
    EXPECT_EQ(block_on(blocking_sum()), 42);
}

namespace {
// Occupies its worker the way a slow handler would, until released or for two seconds at most.
Task<void> hold_worker(std::shared_ptr<std::atomic<bool>> released, std::shared_ptr<std::atomic<bool>> was_released) {
    // Polls every 1ms for up to 2000 turns, about two seconds, then records whether the release
    // arrived in time.
    for (int i = 0; i < 2000 && !released->load(); ++i) std::this_thread::sleep_for(1ms);
    was_released->store(released->load());
    co_return;
}
Task<void> release(std::shared_ptr<std::atomic<bool>> released) {
    released->store(true);
    co_return;
}
}  // namespace

// Workers keep what they themselves post, so work from outside the runtime is what another
// worker must pick up while one is busy.
TEST(Threads, WorkFromOutsideRunsWhileAWorkerIsBusy) {
    // The holder occupies one worker; release is posted from outside the runtime, so if no other
    // worker took it the holder would time out and was_released would stay false.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto was_released = std::make_shared<std::atomic<bool>>(false);
    auto holder = spawn(hold_worker(released, was_released));
    block_on(release(released));
    block_on(holder.join());
    EXPECT_TRUE(was_released->load());
}

namespace {
Task<void> wait_forever(std::shared_ptr<std::atomic<bool>> reached_end) {
    co_await sleep_for(1h);
    reached_end->store(true);
}
}  // namespace

// The task sleeps for an hour, so only abort can end it; the flag stays false because the code
// after the sleep never runs.
TEST(Spawn, AbortEndsTheTaskWithoutRunningItsRest) {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn(wait_forever(reached));
    handle.abort();
    block_on(handle.join());
    EXPECT_TRUE(handle.is_finished());
    EXPECT_FALSE(reached->load());
}

namespace {
Task<void> yield_forever(std::shared_ptr<std::atomic<int>> turns) {
    for (;;) {
        turns->fetch_add(1);
        co_await yield_now();
    }
}
}  // namespace

// Waiting for ten turns ensures the task is running before abort; after join the turn count must
// stay fixed for 20ms, proving the yielding loop was stopped rather than rescheduled.
TEST(Spawn, AbortEndsATaskThatOnlyYields) {
    auto turns = std::make_shared<std::atomic<int>>(0);
    auto handle = spawn(yield_forever(turns));
    while (turns->load() < 10) std::this_thread::yield();
    handle.abort();
    block_on(handle.join());
    int after = turns->load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(turns->load(), after);
}
