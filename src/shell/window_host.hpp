#pragma once

#include "common/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovra::shell {

// The windows and web views of the running application, by label. The GTK application
// registers its implementation as an application state, so commands and start-up code reach
// windows without seeing GTK and tests pass a small fake. Main thread only.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual bool has_window(std::string_view window_label) const = 0;
    virtual bool has_webview(std::string_view webview_label) const = 0;
    // The label of the window that holds the web view.
    virtual std::optional<std::string> window_of(std::string_view webview_label) const = 0;

    virtual Result<void> show(std::string_view window_label) = 0;
    virtual Result<void> hide(std::string_view window_label) = 0;
    virtual Result<void> unminimize(std::string_view window_label) = 0;
    virtual Result<void> focus(std::string_view window_label) = 0;
    virtual bool is_visible(std::string_view window_label) const = 0;

    // The URL the web view shows now.
    virtual Result<std::string> url(std::string_view webview_label) const = 0;
    virtual Result<void> navigate(std::string_view webview_label, std::string_view url) = 0;
};

}  // namespace ovra::shell
