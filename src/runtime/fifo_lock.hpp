#pragma once

#include "runtime/task.hpp"

#include <cstddef>
#include <memory>

namespace ovra::runtime {

// An asynchronous lock with one holder at a time; waiters are served in arrival order. A waiter
// that is cancelled gives up its place, and passes the lock on if it was handed over at that
// very moment. The guard is owned and movable, so it may be held across waits and carried onto
// the blocking pool; the next waiter gets the lock when the guard is dropped.
class FifoLock {
    struct State;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : m_state(std::move(other.m_state)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class FifoLock;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    FifoLock();

    Task<Guard> acquire();
    // The same wait for a plain thread (a setup step on the main thread). Never call it on a
    // runtime worker.
    Guard acquire_blocking();

    // How many callers wait behind the holder; for tests that line callers up.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace ovra::runtime
