#include <keybinder.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "shell/global_shortcut.hpp"

namespace ovra::shell::gtk {
namespace {

// One X11 key grab per accelerator through keybinder.
class KeybinderShortcuts : public GlobalShortcuts {
public:
    explicit KeybinderShortcuts(std::function<void(const KeyCombination&)> on_pressed)
        : m_on_pressed(std::move(on_pressed)) {}
    ~KeybinderShortcuts() override {
        for (auto& [accelerator, binding] : m_bindings)
            keybinder_unbind(accelerator.c_str(), &KeybinderShortcuts::fired);
    }

    Result<void> register_shortcut(const KeyCombination& combination) override {
        auto accelerator = to_accelerator(combination);
        if (m_bindings.contains(accelerator)) return {};
        auto binding = std::make_unique<Binding>(Binding{this, combination});
        if (!keybinder_bind(accelerator.c_str(), &KeybinderShortcuts::fired, binding.get())) {
            return fail("the key combination " + accelerator + " could not be grabbed (in use by another program?)");
        }
        m_bindings.emplace(accelerator, std::move(binding));
        return {};
    }

    Result<void> unregister_shortcut(const KeyCombination& combination) override {
        auto accelerator = to_accelerator(combination);
        auto it = m_bindings.find(accelerator);
        if (it == m_bindings.end()) return fail("the key combination " + accelerator + " is not registered");
        keybinder_unbind(accelerator.c_str(), &KeybinderShortcuts::fired);
        m_bindings.erase(it);
        return {};
    }

private:
    struct Binding {
        KeybinderShortcuts* owner;
        KeyCombination combination;
    };

    static void fired(const char*, void* data) {
        auto* binding = static_cast<Binding*>(data);
        if (binding->owner->m_on_pressed) binding->owner->m_on_pressed(binding->combination);
    }

    std::function<void(const KeyCombination&)> m_on_pressed;
    std::map<std::string, std::unique_ptr<Binding>> m_bindings;
};

}  // namespace

Result<std::shared_ptr<GlobalShortcuts>> create_global_shortcuts(
    std::function<void(const KeyCombination&)> on_pressed) {
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        initialised = true;
    }
    if (!keybinder_supported()) return fail("global shortcuts need an X11 display");
    return std::make_shared<KeybinderShortcuts>(std::move(on_pressed));
}

}  // namespace ovra::shell::gtk
