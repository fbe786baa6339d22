#include "runtime/io_executor.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <signal.h>

#include <cassert>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <vector>

namespace asio = boost::asio;

namespace ovra::runtime {
namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

thread_local bool t_runtime_thread = false;

struct Runtime {
    // A concurrency hint of one: whatever a worker posts or completes stays on that worker, and
    // the worker that ran the reactor keeps it instead of handing it to an idle one. A reply
    // read from a pipe or a socket then resumes its waiter on the thread that read it, and the
    // next request's answer wakes that same thread. Work posted from outside the runtime (the
    // main thread, the blocking pool) still wakes idle workers.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;
    std::unique_ptr<asio::thread_pool> blocking;
};

std::mutex g_runtime_mutex;
Runtime* g_runtime = nullptr;

Runtime& runtime() {
    {
        std::lock_guard lock(g_runtime_mutex);
        if (g_runtime) return *g_runtime;
    }
    start();
    std::lock_guard lock(g_runtime_mutex);
    return *g_runtime;
}

asio::any_io_executor executor() {
    return runtime().io.get_executor();
}

// The stand-in main thread used until the window shell installs its dispatcher.
struct FallbackMain {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::thread::id id;
    FallbackMain() {
        std::thread thread;
        thread = std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [this] { return !jobs.empty(); });
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                job();
            }
        });
        id = thread.get_id();
        thread.detach();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }
};

std::mutex g_main_mutex;
MainDispatcher g_main_dispatcher;
std::thread::id g_main_thread;
FallbackMain* g_fallback_main = nullptr;

}  // namespace

// --- runtime lifetime -----------------------------------------------------------------------

void start(const RuntimeOptions& options) {
    std::lock_guard lock(g_runtime_mutex);
    if (g_runtime) return;
    // The runtime writes to pipes and sockets whose reader may be gone (a server that exited):
    // such a write is to fail with EPIPE, not end the process. Children get every signal back at
    // its default when they start.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO))
        ::signal(SIGPIPE, SIG_IGN);
    auto* rt = new Runtime();
    rt->blocking = std::make_unique<asio::thread_pool>(options.blocking_threads);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.worker_threads); ++i) {
        rt->workers.emplace_back([rt] {
            t_runtime_thread = true;
            rt->io.run();
        });
    }
    g_runtime = rt;
}

void shutdown() {
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(g_runtime_mutex);
        rt = g_runtime;
        g_runtime = nullptr;
    }
    if (!rt) return;
    rt->work.reset();
    rt->io.stop();
    for (auto& t : rt->workers) t.join();
    rt->blocking->stop();
    rt->blocking->join();
    delete rt;
}

bool is_runtime_thread() {
    return t_runtime_thread;
}

bool is_cancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // A wait on a channel that is cancelled ends with the channel's own code.
        return e.code() == asio::error::operation_aborted || e.code() == asio::experimental::error::channel_cancelled;
    } catch (...) {
        return false;
    }
}

// --- Notify ---------------------------------------------------------------------------------

struct Notify::State {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::list<std::shared_ptr<WakeChannel>> waiters;
};

Notify::Notify() : m_state(std::make_shared<State>()) {}
Notify::~Notify() = default;

std::uint64_t Notify::generation() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->generation;
}

void Notify::notify_all() {
    std::list<std::shared_ptr<WakeChannel>> waiters;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        waiters.swap(m_state->waiters);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

Task<void> Notify::wait_past(std::uint64_t seen) {
    auto state = m_state;
    auto channel = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
    std::list<std::shared_ptr<WakeChannel>>::iterator position;
    {
        std::lock_guard lock(state->mutex);
        if (state->generation != seen) co_return;
        state->waiters.push_front(channel);
        position = state->waiters.begin();
    }
    struct Unregister {
        std::shared_ptr<State> state;
        std::shared_ptr<WakeChannel> channel;
        ~Unregister() {
            std::lock_guard lock(state->mutex);
            // notify_all() takes the whole list; only remove what is still ours.
            state->waiters.remove(channel);
        }
    } unregister{state, channel};
    (void)position;
    co_await channel->async_receive(asio::use_awaitable);
}

// --- tasks ----------------------------------------------------------------------------------

struct TaskHandle::State {
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    Notify done;
    explicit State(asio::io_context& io) : strand(asio::make_strand(io)) {}
};

void TaskHandle::abort() const {
    if (!m_state) return;
    auto state = m_state;
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::all); });
}

bool TaskHandle::is_finished() const {
    return !m_state || m_state->finished.load();
}

Task<void> TaskHandle::join() const {
    if (!m_state) co_return;
    auto state = m_state;
    for (;;) {
        auto seen = state->done.generation();
        if (state->finished.load()) co_return;
        co_await state->done.wait_past(seen);
    }
}

TaskHandle spawn(Task<void> task) {
    auto state = std::make_shared<TaskHandle::State>(runtime().io);
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                       if (error && !is_cancellation(error)) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               spdlog::error("spawned task failed: {}", e.what());
                           } catch (...) {
                               spdlog::error("spawned task failed");
                           }
                       }
                       state->finished.store(true);
                       state->done.notify_all();
                   }));
    return TaskHandle(state);
}

Task<void> sleep_for(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // A posted job cannot be cancelled, so an abort that came meanwhile is only recorded.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

namespace detail {

asio::any_io_executor io_executor() {
    return executor();
}

// Completion shared by the blocking pool and the main thread: the job runs elsewhere and the
// caller waits on a channel, so a cancelled caller simply stops waiting.
static Task<void> run_elsewhere(std::function<void(std::function<void()>)> post, std::function<void()> job) {
    auto channel = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
    auto error = std::make_shared<std::exception_ptr>();
    struct Completion {
        std::shared_ptr<WakeChannel> channel;
        bool ran = false;
        ~Completion() {
            if (!ran) channel->try_send(asio::error::make_error_code(asio::error::broken_pipe));
        }
    };
    auto completion = std::make_shared<Completion>();
    completion->channel = channel;
    post([job = std::move(job), error, completion]() mutable {
        try {
            job();
        } catch (...) {
            *error = std::current_exception();
        }
        completion->ran = true;
        completion->channel->try_send(boost::system::error_code{});
    });
    completion.reset();
    co_await channel->async_receive(asio::use_awaitable);
    if (*error) std::rethrow_exception(*error);
}

Task<void> run_blocking_erased(std::function<void()> job) {
    auto& pool = *runtime().blocking;
    co_await run_elsewhere([&pool](std::function<void()> f) { asio::post(pool, std::move(f)); }, std::move(job));
}

Task<void> on_main_erased(std::function<void()> job) {
    co_await run_elsewhere([](std::function<void()> f) { post_main(std::move(f)); }, std::move(job));
}

void block_on_erased(Task<void> task) {
    std::promise<void> done;
    auto future = done.get_future();
    // A strand of its own, as a spawned task has: the branches of a race inside it then never run
    // at the same time, so the winner cannot cancel the loser while the loser is completing on
    // another worker.
    asio::co_spawn(asio::make_strand(runtime().io), std::move(task), [&done](std::exception_ptr error) {
        if (error)
            done.set_exception(error);
        else
            done.set_value();
    });
    future.get();
}

Task<std::size_t> race_erased(Task<void> first, Task<void> second) {
    using namespace asio::experimental::awaitable_operators;
    // Both branches run on the caller's executor, and the winner cancels the loser from its own
    // thread: that is only safe when the executor runs one handler at a time.
    assert((co_await asio::this_coro::executor).target<asio::strand<asio::io_context::executor_type>>() != nullptr);
    auto result = co_await (std::move(first) || std::move(second));
    co_return result.index();
}

}  // namespace detail

// --- main thread ----------------------------------------------------------------------------

void set_main_dispatcher(MainDispatcher dispatcher, std::thread::id main_thread) {
    std::lock_guard lock(g_main_mutex);
    g_main_dispatcher = std::move(dispatcher);
    g_main_thread = main_thread;
}

void post_main(std::function<void()> job) {
    MainDispatcher dispatcher;
    {
        std::lock_guard lock(g_main_mutex);
        if (!g_main_dispatcher) {
            if (!g_fallback_main) {
                g_fallback_main = new FallbackMain();
                g_main_thread = g_fallback_main->id;
            }
            auto* fallback = g_fallback_main;
            fallback->post(std::move(job));
            return;
        }
        dispatcher = g_main_dispatcher;
    }
    dispatcher(std::move(job));
}

bool is_main_thread() {
    std::lock_guard lock(g_main_mutex);
    return std::this_thread::get_id() == g_main_thread;
}

}  // namespace ovra::runtime
