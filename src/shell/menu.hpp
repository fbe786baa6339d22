#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovra::shell {

struct MenuItem {
    std::string id;
    std::string title;
    // "CmdOrCtrl+," notation; empty, or a text that does not parse: no keyboard equivalent.
    std::string accelerator;
};
// Runs on the main thread with the id of the chosen item.
using MenuHandler = std::function<void(const std::string& id)>;

// The application menu of a window: a menu button in its header bar, sections parted by
// separators; the items' accelerators live in the window's accelerator group.
struct WindowMenu {
    std::vector<std::vector<MenuItem>> sections;
    MenuHandler on_item;
};

// The tray icon (StatusNotifierItem through AppIndicator) with its menu. It stays until the
// process ends.
class Tray {
public:
    virtual ~Tray() = default;
};

// The tray icon: an icon name looked up first in `theme_path`, a folder holding a hicolor icon
// theme, or, with no theme path, the path of an image file.
struct TrayIcon {
    std::string name;
    std::filesystem::path theme_path;
};

namespace gtk {
// Main thread. Whether a StatusNotifier host (the panel's tray) is on the session bus.
bool status_notifier_host_present();
// Main thread. A desktop without a StatusNotifier host is no error: the icon appears when one
// starts.
Result<std::shared_ptr<Tray>> create_tray(const std::string& id, const TrayIcon& icon,
                                          const std::vector<MenuItem>& items, MenuHandler on_item);
// The tray icon's pixels as PNG: 192 × 192, drawn by its alpha channel. Only for a copy of the
// app that lacks its symbolic icon.
std::string tray_icon_png();
}  // namespace gtk

}  // namespace ovra::shell
