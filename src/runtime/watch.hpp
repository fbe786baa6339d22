#pragma once

#include "runtime/notify.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

namespace ovra::runtime {

// The latest value, shared with any number of receivers that can wait for the next change.
template <class T>
class Watch {
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        mutable std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        Notify notify;
    };

public:
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {
            std::lock_guard lock(m_state->mutex);
            m_seen = m_state->version;
        }
        T borrow() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->value;
        }
        T borrow_and_update() {
            std::lock_guard lock(m_state->mutex);
            m_seen = m_state->version;
            return m_state->value;
        }
        // Waits for a value newer than the last one seen; false once the sender is gone.
        Task<bool> changed() {
            for (;;) {
                auto seen = m_state->notify.generation();
                {
                    std::lock_guard lock(m_state->mutex);
                    if (m_state->version != m_seen) {
                        m_seen = m_state->version;
                        co_return true;
                    }
                    if (m_state->closed) co_return false;
                }
                co_await m_state->notify.wait_past(seen);
            }
        }

    private:
        std::shared_ptr<State> m_state;
        std::uint64_t m_seen = 0;
    };

    explicit Watch(T initial) : m_state(std::make_shared<State>(std::move(initial))) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }
        m_state->notify.notify_all();
    }

    // Stores the value and wakes every receiver. Any thread.
    void send(T value) {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value = std::move(value);
            ++m_state->version;
        }
        m_state->notify.notify_all();
    }
    // Replaces the value only when it differs; true when it changed.
    bool send_if_changed(T value) {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->value == value) return false;
            m_state->value = std::move(value);
            ++m_state->version;
        }
        m_state->notify.notify_all();
        return true;
    }
    T borrow() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    Receiver subscribe() const { return Receiver(m_state); }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace ovra::runtime
