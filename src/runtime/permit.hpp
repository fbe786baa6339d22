#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace ovra::runtime {

// One permit that is taken without waiting: a second taker is refused at once rather than
// queued. The permit may outlive the lock it came from.
class PermitLock {
    struct State {
        std::atomic<bool> held{false};
    };

public:
    class Permit {
    public:
        Permit(Permit&& other) noexcept : m_state(std::move(other.m_state)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

    private:
        friend class PermitLock;
        explicit Permit(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void release() {
            if (m_state) m_state->held.store(false, std::memory_order_release);
            m_state.reset();
        }
        std::shared_ptr<State> m_state;
    };

    PermitLock() : m_state(std::make_shared<State>()) {}

    std::optional<Permit> try_acquire() {
        bool expected = false;
        if (!m_state->held.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
        return Permit(m_state);
    }
    bool is_held() const { return m_state->held.load(std::memory_order_acquire); }

private:
    std::shared_ptr<State> m_state;
};

}  // namespace ovra::runtime
