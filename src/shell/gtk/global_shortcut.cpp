/*
 * Registers system-wide key combinations on X11 through keybinder, after probing each combination
 * with a test grab. create_global_shortcuts initialises keybinder on first use and refuses when
 * keybinder reports no support. The returned object keeps one heap Binding per accelerator string,
 * and keybinder hands that Binding's address back to the static fired callback, which calls the
 * on_pressed function given at creation. Unregistering a combination, or destroying the object,
 * unbinds it from keybinder.
 */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "shell/global_shortcut.hpp"

namespace ovra::shell::gtk {
namespace {

// keybinder reports success even when another client holds the combination, so try the grab
// first on our own connection and see whether the server refuses it.
bool grab_is_free(const KeyCombination& combination) {
    GdkDisplay* display = gdk_display_get_default();
    // With no display, or one that is not X11, nothing can be probed, so the combination counts as
    // free and keybinder decides.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return true;
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    guint keyval = gdk_keyval_from_name(combination.key.c_str());
    KeyCode code = XKeysymToKeycode(xdisplay, keyval);
    // A key name with no keycode on this keyboard fails the probe, and registration fails with it.
    if (code == 0) return false;
    // Alt maps to Mod1 and Super to Mod4, the usual X11 assignments.
    unsigned modifiers = 0;
    if (combination.modifiers & KeyCombination::Shift) modifiers |= ShiftMask;
    if (combination.modifiers & KeyCombination::Control) modifiers |= ControlMask;
    if (combination.modifiers & KeyCombination::Alt) modifiers |= Mod1Mask;
    if (combination.modifiers & KeyCombination::Super) modifiers |= Mod4Mask;
    Window root = DefaultRootWindow(xdisplay);
    gdk_x11_display_error_trap_push(display);
    XGrabKey(xdisplay, code, modifiers, root, False, GrabModeAsync, GrabModeAsync);
    // XSync makes the server's refusal arrive while the error trap is still pushed, so the pop
    // sees it.
    XSync(xdisplay, False);
    bool refused = gdk_x11_display_error_trap_pop(display) != 0;
    if (!refused) {
        // The probe grab is released at once, so keybinder can take the same grab itself.
        gdk_x11_display_error_trap_push(display);
        XUngrabKey(xdisplay, code, modifiers, root);
        XSync(xdisplay, False);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    return !refused;
}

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
        // Registering again is a quiet success. The map is keyed by accelerator text, so
        // combinations that render to the same text count as one.
        if (m_bindings.contains(accelerator)) return {};
        // Kept on the heap so its address, which keybinder stores, stays put while the map
        // changes. If binding fails, unique_ptr frees it on return.
        auto binding = std::make_unique<Binding>(Binding{this, combination});
        if (!grab_is_free(combination) ||
            !keybinder_bind(accelerator.c_str(), &KeybinderShortcuts::fired, binding.get())) {
            return fail("the key combination " + accelerator + " could not be grabbed (in use by another program?)");
        }
        m_bindings.emplace(accelerator, std::move(binding));
        return {};
    }

    Result<void> unregister_shortcut(const KeyCombination& combination) override {
        auto accelerator = to_accelerator(combination);
        auto it = m_bindings.find(accelerator);
        if (it == m_bindings.end()) return fail("the key combination " + accelerator + " is not registered");
        // Unbound before erasing, so fired can no longer receive the Binding that is about to be
        // freed.
        keybinder_unbind(accelerator.c_str(), &KeybinderShortcuts::fired);
        m_bindings.erase(it);
        return {};
    }

private:
    struct Binding {
        KeybinderShortcuts* owner;
        KeyCombination combination;
    };

    // An empty on_pressed is skipped.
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
    // keybinder_init runs on the first creation only; later creations reuse it.
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        initialised = true;
    }
    if (!keybinder_supported()) return fail("global shortcuts need an X11 display");
    return std::make_shared<KeybinderShortcuts>(std::move(on_pressed));
}

}  // namespace ovra::shell::gtk
