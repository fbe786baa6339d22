#pragma once

#include "common/error.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace ovra::shell {

// Application states, created by the setup step and looked up by type for the life of the
// process. Any thread.
class StateRegistry {
public:
    // Registers the state; a second registration of the same type is ignored (the first one
    // stays, as callers may hold it already). True when this one was taken.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(m_mutex);
        return m_states.emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The state, or the shell's state error when the setup step has not registered it.
    template <class T>
    Result<std::shared_ptr<T>> get() const {
        if (auto state = try_get<T>()) return state;
        return fail(std::string("state not managed for type ") + typeid(T).name());
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace ovra::shell
