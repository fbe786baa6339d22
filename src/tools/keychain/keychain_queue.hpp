#pragma once

#include "runtime/task.hpp"

#include <cstddef>
#include <memory>

namespace ovra::tools::keychain {

// One keyring call at a time in the whole process, first come first served. The guard is
// owned and movable, so the job that makes the call can carry it onto the blocking pool; the
// next waiter gets the queue when the guard is dropped.
class KeychainQueue {
    struct State;

public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_state(std::move(other.m_state)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class KeychainQueue;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    KeychainQueue();

    // Waits for the queue. A caller that is cancelled while it waits gives up its place
    // (and passes the queue on if it was handed over at that very moment).
    runtime::Task<Guard> acquire();
    // The same wait for a plain thread (the setup step on the main thread). Never call it on
    // a runtime worker.
    Guard acquire_blocking();

    // How many callers wait behind the holder; for tests that line callers up.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> m_state;
};

// The process-wide queue: created on first use, never destroyed.
KeychainQueue& keychain_queue();

}  // namespace ovra::tools::keychain
