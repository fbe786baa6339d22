#pragma once

#include "runtime/task.hpp"

#include <cstdint>
#include <memory>

namespace ovra::runtime {

// A generation counter that tasks can wait on. The pattern that never loses a wake-up:
//   auto seen = notify.generation(); if (!condition()) co_await notify.wait_past(seen);
// Any notify_all() after generation() was read makes wait_past return at once.
class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    std::uint64_t generation() const;
    // Wakes every waiter. Any thread.
    void notify_all();
    // Returns once the generation differs from `seen`. Cancellable.
    Task<void> wait_past(std::uint64_t seen);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace ovra::runtime
