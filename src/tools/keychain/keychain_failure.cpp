/*
 * Builds the user-facing texts for keyring failures and passes reports of undecodable secrets to a
 * reporter installed at run time. The reporter lives in a file-local function guarded by a mutex:
 * set_failure_reporter swaps it in, and report_failure copies it under the lock but calls the copy
 * after releasing it, so the reporter runs without the lock held and may itself replace the
 * reporter.
 */
#include "tools/keychain/keychain_failure.hpp"

#include <mutex>

namespace ovra::tools::keychain {
namespace {

std::mutex g_reporter_mutex;
FailureReporter g_reporter;

void report_failure(std::string_view category, std::string_view message) {
    FailureReporter reporter;
    {
        std::lock_guard lock(g_reporter_mutex);
        reporter = g_reporter;
    }
    // An empty function means none is installed yet, and the report is dropped.
    if (reporter) reporter(category, message);
}

}  // namespace

std::string KeychainFailure::text() const {
    switch (kind) {
        case FailureKind::ItemMissing:
            return "No matching entry found in secure storage";
        case FailureKind::StorageInaccessible:
            return "Couldn't access platform secure storage: " + system_text;
        case FailureKind::PlatformError:
            return "Platform secure storage failure: " + system_text;
        case FailureKind::NotText:
            return "Data is not UTF-8 encoded";
    }
    // Only a kind outside the four enumerators reaches here; it gets the platform-error text.
    return "Platform secure storage failure: " + system_text;
}

std::string keychain_error_text(std::string_view context, const KeychainFailure& failure) {
    switch (failure.kind) {
        case FailureKind::StorageInaccessible:
        case FailureKind::PlatformError:
            return "secure storage is unavailable (it may be locked or not running); could not " +
                   std::string(context) + ": " + failure.text();
        case FailureKind::NotText:
            report_failure("ovra.credentials", "Credential decoding failed");
            break;
        case FailureKind::ItemMissing:
            break;
    }
    return "could not " + std::string(context) + ": " + failure.text();
}

void set_failure_reporter(FailureReporter reporter) {
    std::lock_guard lock(g_reporter_mutex);
    g_reporter = std::move(reporter);
}

}  // namespace ovra::tools::keychain
