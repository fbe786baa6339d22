/*
 * Installs the shell's hook that lets iframe navigations bypass the main window's policy; when the
 * webview can't be reached, it only logs a warning and continues.
 */
#include "subframe_navigation/subframe_navigation.hpp"

#include "common/log.hpp"

namespace ovra::subframe_navigation {

void hook_subframe_navigation(shell::Application& app) {
    if (auto hooked = app.hook_subframe_navigation(); !hooked)
        log::get("ovra_lib::subframe_navigation")
            ->warn("could not reach the webview, iframes will go through the navigation handler: {}",
                   hooked.error().message);
}

}  // namespace ovra::subframe_navigation
