#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ovra::tools {

// What a connector that needs secrets knows of its stored credentials.
enum class CredentialStatus : std::uint8_t {
    Ready = 0,
    NotConnected = 1,
    StorageUnavailable = 2,
};

// From one secret load: a failed load means storage is unavailable; no secret or an empty one,
// not connected; anything else, ready.
inline CredentialStatus credential_status_from_load(const Result<std::optional<std::string>>& loaded) {
    if (!loaded) return CredentialStatus::StorageUnavailable;
    if (!*loaded || (*loaded)->empty()) return CredentialStatus::NotConnected;
    return CredentialStatus::Ready;
}

// A connector's status line: nothing when ready.
inline std::optional<std::string> credential_status_text(CredentialStatus status) {
    switch (status) {
        case CredentialStatus::Ready:
            return std::nullopt;
        case CredentialStatus::StorageUnavailable:
            return "Secure storage is unavailable";
        case CredentialStatus::NotConnected:
            break;
    }
    return "Not connected";
}

}  // namespace ovra::tools
