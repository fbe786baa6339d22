#pragma once

#include <string>
#include <string_view>

namespace ovra::core {

// The hosted web app's origin, fixed at build time (the OVRA_URL build setting). Only
// service_origin.cpp sees the setting, so a build for another origin recompiles one file.
std::string_view ovra_url();

// Environment domains of the maker's services, fixed at build time like the origin.
std::string_view production_domain();
std::string_view development_domain();
std::string_view staging_domain();
// The maker's own web site; links to it and its subdomains open in the browser unasked.
std::string_view maker_domain();

// The certificate file of the loopback stand-in of the hosted web app, accepted for OVRA_URL's
// host. Only the test build for that stand-in has one; the product's answer is always empty.
std::string test_origin_certificate();

}  // namespace ovra::core
