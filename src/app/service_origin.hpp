#pragma once

#include <string_view>

namespace ovra::app {

// The hosted web app's origin, fixed at build time (the OVRA_URL build setting). Only
// service_origin.cpp sees the setting, so a build for another origin recompiles one file.
std::string_view ovra_url();

// Environment domains of the maker's services, fixed at build time like the origin.
std::string_view production_domain();
std::string_view development_domain();
std::string_view staging_domain();

}  // namespace ovra::app
