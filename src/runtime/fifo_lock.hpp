#pragma once

#include "runtime/oneshot.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <variant>

namespace ovra::runtime {

// An asynchronous lock with one holder at a time; waiters are served in arrival order. A waiter
// that is cancelled gives up its place, and passes the lock on if it was handed over at that
// very moment. The guard may be held across waits (that is its purpose).
class FifoLock {
    struct Waiter {
        bool granted = false;  // set under the mutex when the lock is handed to this waiter
        std::shared_ptr<OneShot<std::monostate>::Sender> wake;
    };
    struct State {
        std::mutex mutex;
        bool held = false;
        std::deque<std::shared_ptr<Waiter>> waiters;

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
            next->wake->send(std::monostate{});
        }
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

public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_state(std::move(other.m_state)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (m_state) m_state->release();
        }

    private:
        friend class FifoLock;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    FifoLock() : m_state(std::make_shared<State>()) {}

    Task<Guard> acquire() {
        auto state = m_state;
        auto waiter = std::make_shared<Waiter>();
        // No structured bindings: g++ 12 does not keep them in the coroutine frame.
        auto channel = OneShot<std::monostate>::channel();
        waiter->wake = std::make_shared<OneShot<std::monostate>::Sender>(std::move(channel.first));
        {
            std::lock_guard lock(state->mutex);
            if (!state->held && state->waiters.empty()) {
                state->held = true;
                waiter.reset();
            } else {
                state->waiters.push_back(waiter);
            }
        }
        if (!waiter) co_return Guard(state);
        struct AbandonOnUnwind {
            std::shared_ptr<State> state;
            std::shared_ptr<Waiter> waiter;
            ~AbandonOnUnwind() {
                if (waiter) state->abandon(waiter);
            }
        } unwind{state, waiter};
        auto receive = channel.second.recv();
        co_await std::move(receive);
        unwind.waiter.reset();
        co_return Guard(state);
    }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace ovra::runtime
