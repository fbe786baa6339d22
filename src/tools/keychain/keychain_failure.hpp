#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ovra::tools::keychain {

enum class FailureKind {
    ItemMissing,          // no item matches the account
    StorageInaccessible,  // no session bus, no Secret Service, a locked or missing collection
    PlatformError,        // anything else the Secret Service or GLib reported
    NotText,              // the stored bytes are not valid UTF-8
};

// Why a keyring call failed. `system_text` is the platform's own message (GLib's), used by
// the texts of StorageInaccessible and PlatformError.
struct KeychainFailure {
    FailureKind kind = FailureKind::PlatformError;
    std::string system_text;

    // "No matching entry found in secure storage", "Couldn't access platform secure storage:
    // {system text}", "Platform secure storage failure: {system text}", "Data is not UTF-8
    // encoded".
    std::string text() const;
    bool operator==(const KeychainFailure&) const = default;
};

// "secure storage is unavailable (it may be locked or not running); could not {context}:
// {failure text}" for StorageInaccessible and PlatformError, else "could not {context}:
// {failure text}". A NotText failure also sends the "Credential decoding failed" report.
std::string keychain_error_text(std::string_view context, const KeychainFailure& failure);

// Failure reports go through the app's reporter, which lives above this module; the setup
// step installs it. Until then reports are dropped. Any thread.
using FailureReporter = std::function<void(std::string_view category, std::string_view message)>;
void set_failure_reporter(FailureReporter reporter);

}  // namespace ovra::tools::keychain
