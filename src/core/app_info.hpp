#pragma once

#include <string_view>

namespace ovra::core {

// The running build's version, as the release, the page and the update check see it.
inline constexpr std::string_view kVersion = "0.5.11";
inline constexpr std::string_view kProductName = "Ovra";
// Reverse-domain name under which every folder, keyring item and desktop entry of the app lives.
inline constexpr std::string_view kBundleId = "ai.kavrin.ovra";
// Platform names the system reports (logs, update target, app-version header).
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kAppVersionPrefix = "linux-ovra";
inline constexpr std::string_view kRevealLabel = "Show in folder";

// True when OVRA_E2E_TESTING exists with a non-empty value ("0" included); read afresh on
// every call.
bool e2e_testing_enabled();

}  // namespace ovra::core
