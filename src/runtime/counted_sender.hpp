#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace ovra::runtime::detail {

// The sending half that the channels share. Every live copy is counted in the state's
// `senders`, so a receiver learns when the last one has gone; the state has `mutex`,
// `senders` and `notify`.
template <class State>
class CountedSender {
public:
    explicit CountedSender(std::shared_ptr<State> state) : m_state(std::move(state)) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    CountedSender(const CountedSender& other) : CountedSender(other.m_state) {}
    CountedSender(CountedSender&& other) noexcept : m_state(std::move(other.m_state)) {}
    CountedSender& operator=(const CountedSender&) = delete;
    ~CountedSender() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
        m_state->notify.notify_all();
    }

protected:
    std::shared_ptr<State> m_state;
};

}  // namespace ovra::runtime::detail
