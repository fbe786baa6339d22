#pragma once

#include "runtime/counted_sender.hpp"
#include "runtime/notify.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

namespace ovra::runtime {

struct BroadcastRecvError {
    enum class Kind { closed, lagged };
    Kind kind = Kind::closed;
    std::uint64_t skipped = 0;  // values a lagging receiver missed
    bool operator==(const BroadcastRecvError&) const = default;
};

// Every receiver sees every value sent after it subscribed, as long as it keeps up: the
// channel keeps the last `capacity` values, and a receiver that fell further behind skips
// to the oldest kept value and is told how many it missed.
template <class T>
class Broadcast {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        std::size_t capacity;
        std::deque<T> values;
        std::uint64_t first_seq = 0;  // sequence number of values.front()
        std::size_t senders = 0;
        Notify notify;
        std::uint64_t next_seq() const { return first_seq + values.size(); }
    };

public:
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {
            std::lock_guard lock(m_state->mutex);
            m_next = m_state->next_seq();
        }
        Task<std::expected<T, BroadcastRecvError>> recv() {
            for (;;) {
                auto seen = m_state->notify.generation();
                {
                    std::lock_guard lock(m_state->mutex);
                    if (auto out = take_locked()) co_return std::move(*out);
                    if (m_state->senders == 0)
                        co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed, 0});
                }
                co_await m_state->notify.wait_past(seen);
            }
        }
        std::optional<std::expected<T, BroadcastRecvError>> try_recv() {
            std::lock_guard lock(m_state->mutex);
            return take_locked();
        }

    private:
        std::optional<std::expected<T, BroadcastRecvError>> take_locked() {
            if (m_next < m_state->first_seq) {
                auto skipped = m_state->first_seq - m_next;
                m_next = m_state->first_seq;
                return std::expected<T, BroadcastRecvError>(
                    std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, skipped}));
            }
            if (m_next < m_state->next_seq()) {
                T value = m_state->values[m_next - m_state->first_seq];
                ++m_next;
                return std::expected<T, BroadcastRecvError>(std::move(value));
            }
            return std::nullopt;
        }
        std::shared_ptr<State> m_state;
        std::uint64_t m_next = 0;
    };

    class Sender : public detail::CountedSender<State> {
    public:
        using detail::CountedSender<State>::CountedSender;
        // Never waits; the oldest value drops out once the channel is full. Any thread.
        void send(T value) {
            {
                std::lock_guard lock(m_state->mutex);
                m_state->values.push_back(std::move(value));
                if (m_state->values.size() > m_state->capacity) {
                    m_state->values.pop_front();
                    ++m_state->first_seq;
                }
            }
            m_state->notify.notify_all();
        }
        Receiver subscribe() const { return Receiver(m_state); }

    private:
        using detail::CountedSender<State>::m_state;
    };

    static Sender channel(std::size_t capacity = 16) { return Sender(std::make_shared<State>(capacity)); }
};

}  // namespace ovra::runtime
