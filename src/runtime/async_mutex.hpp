#pragma once

#include "runtime/notify.hpp"
#include "runtime/task.hpp"

#include <mutex>

namespace ovra::runtime {

// A lock that a task may hold across co_await and that others wait for without blocking their
// thread. The holder releases it by dropping the guard, also when the holding task is
// cancelled. Not fair: whichever waiter wakes first takes it.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_owner(other.m_owner) { other.m_owner = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_owner) m_owner->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
        AsyncMutex* m_owner;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The mutex must outlive the returned guard.
    Task<Guard> lock() {
        for (;;) {
            auto seen = m_released.generation();
            if (try_take()) break;
            co_await m_released.wait_past(seen);
        }
        co_return Guard(this);
    }

private:
    bool try_take() {
        std::lock_guard lock(m_mutex);
        if (m_held) return false;
        m_held = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_released.notify_all();
    }

    std::mutex m_mutex;
    bool m_held = false;
    Notify m_released;
};

}  // namespace ovra::runtime
