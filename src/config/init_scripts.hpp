#pragma once

#include "config/app_context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ovra::config {

// "window.ovraDesktopVersion = \"0.5.11\";" with the version as a JSON string.
std::string version_global_script(std::string_view version);

// The scripts the main window injects into the top document of every page it loads, at
// document start, in this fixed order: the version global, then the bridges (as the same bytes
// as the asset table's entries of the same names).
std::vector<std::string> main_window_init_scripts(const AppContext& context, std::string_view version);

}  // namespace ovra::config
