#pragma once

// Desktop services of the window shell that later work fills in. Each is a narrow interface
// registered as an application state; until a real one exists the shell registers the
// "unavailable" stand-in below, so callers already go through the final seam.

#include "common/error.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ovra::shell {

// The desktop's notification server. Blocking (each call may wait for the session bus): run on
// the blocking pool, never on the main thread.
class NotificationService {
public:
    virtual ~NotificationService() = default;
    // Posts at once; the body is shown as plain text even where the server reads markup.
    virtual Result<void> show(std::string_view title, std::string_view body) = 0;
    // Whether a notification server answers on the session bus now.
    virtual bool server_answers() = 0;
};

class GlobalShortcutService {
public:
    virtual ~GlobalShortcutService() = default;
    // `shortcut` in the "Ctrl+L" form. The handler runs on the main thread on key press.
    virtual Result<void> register_shortcut(std::string_view shortcut, std::function<void()> on_pressed) = 0;
    virtual Result<void> unregister_shortcut(std::string_view shortcut) = 0;
    virtual bool is_registered(std::string_view shortcut) const = 0;
};

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    virtual Result<bool> is_enabled() const = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    // The menus' "Check for Updates": returns at once; does nothing while a check, its
    // prompt or an installation is under way. Any thread.
    virtual void check_for_updates() = 0;
};

// Stand-ins until the real services land.
class UnavailableNotifications final : public NotificationService {
public:
    Result<void> show(std::string_view, std::string_view) override { return fail("notifications are not available"); }
    bool server_answers() override { return false; }
};

class UnavailableGlobalShortcuts final : public GlobalShortcutService {
public:
    Result<void> register_shortcut(std::string_view, std::function<void()>) override {
        return fail("global shortcuts are not available");
    }
    Result<void> unregister_shortcut(std::string_view) override { return fail("global shortcuts are not available"); }
    bool is_registered(std::string_view) const override { return false; }
};

class UnavailableLaunchAtLogin final : public LaunchAtLogin {
public:
    Result<void> enable() override { return fail("launch at login is not available"); }
    Result<void> disable() override { return {}; }
    Result<bool> is_enabled() const override { return false; }
};

}  // namespace ovra::shell
