#pragma once

#include "common/error.hpp"

#include <atomic>
#include <exception>
#include <type_traits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace ovra::runtime {

// A value behind a named lock. A holder that leaves by an exception poisons the lock: every
// later lock() fails with "{name} lock poisoned" instead of handing out data that may be half
// written. Never hold a guard across co_await.
template <class T>
class Guarded {
public:
    template <class Lock>
    class BasicGuard {
    public:
        BasicGuard(BasicGuard&&) noexcept = default;
        ~BasicGuard() {
            if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
        }
        using Value = std::conditional_t<std::is_same_v<Lock, std::shared_lock<std::shared_mutex>>, const T, T>;
        Value& operator*() const { return m_owner->m_value; }
        Value* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        BasicGuard(Guarded* owner, Lock lock)
            : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}
        Guarded* m_owner;
        Lock m_lock;
        int m_exceptions;
    };
    using Guard = BasicGuard<std::unique_lock<std::shared_mutex>>;
    using ReadGuard = BasicGuard<std::shared_lock<std::shared_mutex>>;

    explicit Guarded(std::string name, T value = T{}) : m_name(std::move(name)), m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Result<Guard> lock() {
        std::unique_lock lock(m_mutex);
        if (m_poisoned) return fail(m_name + " lock poisoned");
        return Guard(this, std::move(lock));
    }
    Result<ReadGuard> read() {
        std::shared_lock lock(m_mutex);
        if (m_poisoned) return fail(m_name + " lock poisoned");
        return ReadGuard(this, std::move(lock));
    }
    // Marks the lock poisoned, as a holder that failed half way would.
    void poison() {
        std::unique_lock lock(m_mutex);
        m_poisoned = true;
    }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    std::shared_mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_value;
};

}  // namespace ovra::runtime
