#pragma once

#include <string_view>

namespace ovra::app {

// The running build's version, as the release and the update check compare it.
inline constexpr std::string_view kVersion = "0.5.11";

}  // namespace ovra::app
