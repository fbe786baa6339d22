/*
 * A bounded queue whose shared state is held through `shared_ptr` by every Sender copy and by the
 * one Receiver. Each side checks the state under its mutex and, when it cannot go on, waits on
 * `notify` for a generation later than the one it read before checking, so a change made between
 * its check and its wait still wakes it. Every change that can unblock the other side calls
 * `notify_all`, and a dropped Receiver turns every later send into a refusal.
 */
#pragma once

#include "runtime/counted_sender.hpp"
#include "runtime/notify.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ovra::runtime {

// A bounded queue from any number of senders to one receiver. send() waits while the queue
// is full; recv() gives nothing once every sender is gone and the queue is empty.
template <class T>
class Channel {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        std::size_t capacity;
        std::deque<T> queue;
        std::size_t senders = 0;
        // Cleared only by the Receiver's destructor; every send checks it under the mutex before
        // queueing.
        bool receiver_alive = true;
        Notify notify;
    };

public:
    class Sender : public detail::CountedSender<State> {
    public:
        using detail::CountedSender<State>::CountedSender;

        // False when the receiver is gone. Cancellable while it waits for room.
        Task<bool> send(T value) {
            for (;;) {
                // Read before the check, so a notify that lands after the mutex is released but
                // before the wait starts ends the wait at once.
                auto seen = m_state->notify.generation();
                {
                    std::lock_guard lock(m_state->mutex);
                    if (!m_state->receiver_alive) co_return false;
                    if (m_state->queue.size() < m_state->capacity) {
                        m_state->queue.push_back(std::move(value));
                        // Leaves the loop so the wake-up below runs outside the mutex.
                        break;
                    }
                }
                // Cancellation while the queue is full leaves the value unsent.
                co_await m_state->notify.wait_past(seen);
            }
            // Wakes a receiver waiting on an empty queue.
            m_state->notify.notify_all();
            co_return true;
        }
        enum class TrySend { sent, full, closed };
        TrySend try_send(T value) {
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->receiver_alive) return TrySend::closed;
                // With a capacity of 0 the queue is never below capacity, so this answers full on
                // every call.
                if (m_state->queue.size() >= m_state->capacity) return TrySend::full;
                m_state->queue.push_back(std::move(value));
            }
            m_state->notify.notify_all();
            return TrySend::sent;
        }

    private:
        using detail::CountedSender<State>::m_state;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        // A moved-from Receiver keeps a null state, which the destructor checks for.
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!m_state) return;
            {
                std::lock_guard lock(m_state->mutex);
                m_state->receiver_alive = false;
                // Queued values are destroyed here rather than when the last Sender goes.
                m_state->queue.clear();
            }
            m_state->notify.notify_all();
        }

        Task<std::optional<T>> recv() {
            for (;;) {
                auto seen = m_state->notify.generation();
                {
                    std::lock_guard lock(m_state->mutex);
                    if (!m_state->queue.empty()) {
                        T value = std::move(m_state->queue.front());
                        m_state->queue.pop_front();
                        // A sender blocked on a full queue waits on the same Notify, so the freed
                        // slot wakes it.
                        m_state->notify.notify_all();  // room for a waiting sender
                        co_return std::optional<T>(std::move(value));
                    }
                    // Reached only with an empty queue, so values queued before the last sender
                    // left are still delivered.
                    if (m_state->senders == 0) co_return std::nullopt;
                }
                co_await m_state->notify.wait_past(seen);
            }
        }
        // Answers nothing both for an empty queue and for a closed one, and never waits.
        std::optional<T> try_recv() {
            std::optional<T> out;
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->queue.empty()) return std::nullopt;
                out.emplace(std::move(m_state->queue.front()));
                m_state->queue.pop_front();
            }
            m_state->notify.notify_all();
            return out;
        }

    private:
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace ovra::runtime
