/*
 * Sender and Receiver hold the same State through shared pointers: the mutex guards `value` and
 * `closed`, and the Notify wakes a receiver parked in recv(). send() stores the value and sets
 * `closed` in one locked step, so the receiver always finds the value before it sees the channel
 * closed. A sender that is dropped or overwritten sets `closed` without a value, which recv()
 * reports as nothing. The receiver's destructor also sets `closed`, so a later send() reports
 * false.
 */
#pragma once

#include "runtime/notify.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace ovra::runtime {

// A single value from one sender to one receiver. Dropping the sender without sending
// closes the channel: the receiver then gets nothing.
template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool closed = false;
        Notify notify;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        // The current channel is closed first, so its receiver ends with nothing instead of
        // waiting for a value that cannot come.
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        ~Sender() { close(); }

        // False when the receiver is gone or a value was sent already.
        bool send(T value) {
            if (!m_state) return false;
            bool delivered = false;
            {
                std::lock_guard lock(m_state->mutex);
                // `closed` is already set by an earlier send or a dropped receiver; in both cases
                // the value is not stored.
                if (!m_state->closed) {
                    m_state->value.emplace(std::move(value));
                    m_state->closed = true;
                    delivered = true;
                }
            }
            m_state->notify.notify_all();
            // After the reset, later calls find no state: send() returns false and the
            // destructor's close() does nothing.
            m_state.reset();
            return delivered;
        }
        bool is_closed() const {
            if (!m_state) return true;
            std::lock_guard lock(m_state->mutex);
            return m_state->closed;
        }

    private:
        void close() {
            if (!m_state) return;
            {
                std::lock_guard lock(m_state->mutex);
                m_state->closed = true;
            }
            m_state->notify.notify_all();
            m_state.reset();
        }
        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!m_state) return;
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }

        // The value, or nothing when the sender was dropped without sending. Cancellable.
        Task<std::optional<T>> recv() {
            for (;;) {
                // The generation is read before the locked check, so a send that lands between the
                // check and the wait makes wait_past() return at once.
                auto seen = m_state->notify.generation();
                {
                    std::lock_guard lock(m_state->mutex);
                    // Value comes before `closed` because a successful send sets both.
                    if (m_state->value) {
                        std::optional<T> out = std::move(m_state->value);
                        m_state->value.reset();
                        co_return out;
                    }
                    if (m_state->closed) co_return std::nullopt;
                }
                co_await m_state->notify.wait_past(seen);
            }
        }
        std::optional<T> try_recv() {
            std::lock_guard lock(m_state->mutex);
            std::optional<T> out = std::move(m_state->value);
            m_state->value.reset();
            return out;
        }

    private:
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> channel() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace ovra::runtime
