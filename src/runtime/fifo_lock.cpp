#include "runtime/fifo_lock.hpp"

#include "runtime/oneshot.hpp"

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <variant>

namespace ovra::runtime {

struct FifoLock::State {
    struct Waiter {
        // Set under the mutex when the lock is handed to this waiter; from then on the waiter
        // owns it even if nobody is left to take it.
        bool granted = false;
        std::function<void()> wake;
    };

    mutable std::mutex mutex;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;

    // Takes the lock at once when it is free and nobody waits; otherwise enqueues.
    bool take_or_enqueue(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex);
        if (!held && waiters.empty()) {
            held = true;
            return true;
        }
        waiters.push_back(waiter);
        return false;
    }

    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                held = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
            next->granted = true;
        }
        // Outside the lock: a waiter that is gone by now passes the lock on from its own
        // clean-up, which takes the mutex again.
        next->wake();
    }

    // For a waiter that stops waiting: leaves the line, or passes on a lock it was given.
    void abandon(const std::shared_ptr<Waiter>& waiter) {
        {
            std::lock_guard lock(mutex);
            if (!waiter->granted) {
                std::erase(waiters, waiter);
                return;
            }
        }
        release();
    }
};

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (m_state) m_state->release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

FifoLock::Guard::~Guard() {
    if (m_state) m_state->release();
}

FifoLock::FifoLock() : m_state(std::make_shared<State>()) {}

namespace {

// Leaves the line when the waiting coroutine unwinds (cancellation) before it was served.
struct AbandonOnUnwind {
    std::function<void()> on_unwind;
    ~AbandonOnUnwind() {
        if (on_unwind) on_unwind();
    }
};

}  // namespace

Task<FifoLock::Guard> FifoLock::acquire() {
    auto state = m_state;
    auto waiter = std::make_shared<State::Waiter>();
    // No structured bindings: g++ 12 does not keep them in the coroutine frame.
    auto channel = OneShot<std::monostate>::channel();
    auto sender = std::make_shared<OneShot<std::monostate>::Sender>(std::move(channel.first));
    waiter->wake = [sender] { sender->send(std::monostate{}); };
    if (state->take_or_enqueue(waiter)) co_return Guard(state);

    AbandonOnUnwind unwind{[state, waiter] { state->abandon(waiter); }};
    auto receive = channel.second.recv();
    co_await std::move(receive);
    unwind.on_unwind = nullptr;
    co_return Guard(state);
}

FifoLock::Guard FifoLock::acquire_blocking() {
    auto waiter = std::make_shared<State::Waiter>();
    auto promise = std::make_shared<std::promise<void>>();
    auto served = promise->get_future();
    waiter->wake = [promise] { promise->set_value(); };
    if (!m_state->take_or_enqueue(waiter)) served.wait();
    return Guard(m_state);
}

std::size_t FifoLock::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

}  // namespace ovra::runtime
