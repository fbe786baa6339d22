#pragma once

// The async runtime seen from the rest of the app. Only src/runtime/*.cpp include the heavy
// parts of Asio; everything else sees Task<T> and the free functions below.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace ovra::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

struct RuntimeOptions {
    std::size_t worker_threads = 4;
    std::size_t blocking_threads = 8;
};

// Starts the process-wide runtime: the async workers and the blocking pool. Idempotent; every
// helper below starts it with the default options on first use.
void start(const RuntimeOptions& options = {});
// Stops the workers and the blocking pool and joins their threads. Tasks still pending are
// dropped. Call from outside the runtime only.
void shutdown();
bool is_runtime_thread();

// Handle of a spawned task. Dropping it does not cancel the task; abort() does.
class TaskHandle {
public:
    struct State;
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    // Requests cancellation: the task's current wait ends with operation_aborted. Any thread.
    void abort() const;
    bool is_finished() const;
    // Waits for the task to end (normally, by error or by abort).
    Task<void> join() const;

private:
    std::shared_ptr<State> m_state;
};

// Runs the task on the runtime, detached. An exception that escapes it is logged and dropped.
TaskHandle spawn(Task<void> task);

// Sleeps on the runtime's timer; cancellable.
Task<void> sleep_for(Duration duration);

// Lets the work this worker already has queued (a waiter just woken) run first, then resumes on
// the same executor. Ends with the cancellation error if the task was aborted meanwhile.
Task<void> yield_now();

namespace detail {
Task<void> run_blocking_erased(std::function<void()> job);
Task<void> on_main_erased(std::function<void()> job);
void block_on_erased(Task<void> task);
// Runs both; returns the index of the one that ended first and cancels the other.
Task<std::size_t> race_erased(Task<void> first, Task<void> second);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}
inline Task<void> store_into(Task<void> task, std::optional<std::monostate>* out) {
    co_await std::move(task);
    out->emplace();
}
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

// Runs a blocking function on the blocking pool and resumes the caller on a worker. If the
// caller is cancelled the job still runs to its end; its result is dropped.
// The job is turned into a named std::function before the co_await: g++ 12 destroys a
// temporary with a destructor inside a co_await expression twice.
template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
Task<void> run_blocking(F job) {
    std::function<void()> erased(std::move(job));
    co_await detail::run_blocking_erased(std::move(erased));
}

template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
Task<R> run_blocking(F job) {
    auto out = std::make_shared<std::optional<R>>();
    std::function<void()> erased = [job = std::move(job), out]() mutable { out->emplace(job()); };
    co_await detail::run_blocking_erased(std::move(erased));
    co_return std::move(**out);
}

// --- main thread hand-off -------------------------------------------------------------------

// Runs a callable on the main thread. The window shell installs the GTK dispatcher; without it
// a plain thread stands in, so logic that hops to the main thread runs in unit tests.
using MainDispatcher = std::function<void(std::function<void()>)>;
void set_main_dispatcher(MainDispatcher dispatcher, std::thread::id main_thread);
void post_main(std::function<void()> job);
bool is_main_thread();

// Runs the callable on the main thread and resumes the caller on a worker with its result.
template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
Task<void> on_main(F job) {
    std::function<void()> erased(std::move(job));
    co_await detail::on_main_erased(std::move(erased));
}

template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
Task<R> on_main(F job) {
    auto out = std::make_shared<std::optional<R>>();
    std::function<void()> erased = [job = std::move(job), out]() mutable { out->emplace(job()); };
    co_await detail::on_main_erased(std::move(erased));
    co_return std::move(**out);
}

// Blocks the calling thread (never a runtime worker) until the task ends; rethrows its
// exception. For the two waits of the setup step, main() and tests.
template <class T>
T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::block_on_erased(std::move(task));
    } else {
        std::optional<T> out;
        detail::block_on_erased(detail::store_into(std::move(task), &out));
        return std::move(*out);
    }
}

// --- timeouts and races ---------------------------------------------------------------------

// The task's result, or nothing when the time ran out first (the task is then cancelled).
template <class T>
Task<std::optional<detail::Stored<T>>> with_timeout(Duration limit, Task<T> task) {
    std::optional<detail::Stored<T>> out;
    co_await detail::race_erased(detail::store_into(std::move(task), &out), sleep_for(limit));
    co_return out;
}

// Runs both tasks; the first to end wins and the other is cancelled.
template <class A, class B>
Task<std::variant<detail::Stored<A>, detail::Stored<B>>> race(Task<A> first, Task<B> second) {
    std::optional<detail::Stored<A>> a;
    std::optional<detail::Stored<B>> b;
    std::size_t winner =
        co_await detail::race_erased(detail::store_into(std::move(first), &a), detail::store_into(std::move(second), &b));
    using V = std::variant<detail::Stored<A>, detail::Stored<B>>;
    if (winner == 0) co_return V(std::in_place_index<0>, std::move(*a));
    co_return V(std::in_place_index<1>, std::move(*b));
}

// True when the exception is the runtime's cancellation (a lost race, an abort).
bool is_cancellation(const std::exception_ptr& error);

}  // namespace ovra::runtime
