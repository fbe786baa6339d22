#pragma once

// The release feed: the manifest that says which version is offered, whether it is required,
// and where its signed archive lies.

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "runtime/task.hpp"
#include "updater/semver.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::updater {

// The platform key of this build in a manifest's "platforms".
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
inline constexpr std::string_view kManifestUrlVariable = "OVRA_UPDATE_MANIFEST_URL";

struct Release {
    std::string version;  // as the manifest writes it
    json::Json manifest;
    std::string url;
    std::string signature;
};

struct UpdateOffer {
    Release release;
    bool required = false;
};

struct FeedSettings {
    std::string manifest_url;
    std::string pubkey;  // Base64 of the minisign public-key file
    std::string running_version;
    // Bounds a manifest fetch that nobody waits for any more.
    std::chrono::milliseconds manifest_timeout{60'000};
};

// The manifest address: the variable's value when it is set and not empty, else the
// built-in one.
std::string manifest_address(std::string_view built_in);

// Whether `manifest` makes the update required for `running`. A minimum that is not a
// version string, does not parse, or lies above the offered version is ignored with a warning
// (target ovra_lib::updater), so only a sound minimum ever closes the gate.
bool decide_required(const json::Json& manifest, const SemVer& offered, const SemVer& running);

// The release this build would install from a parsed manifest: "url" and "signature" of the
// "linux-x86_64" platform entry, or at the top level. Nothing when the manifest's version is
// not newer than `running`.
Result<std::optional<Release>> release_from_manifest(const json::Json& manifest, const SemVer& running);

// One check against the feed. Errors: "Invalid update endpoint {url}: {e}", kNoUpdateKeyText
// (before anything is fetched), "Could not build updater: {e}", "Update check failed: {e}",
// or the version parser's text for an offered version that does not parse.
runtime::Task<Result<std::optional<UpdateOffer>>> check_for_update(FeedSettings settings);

// The largest archive an update downloads.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{1} << 30;

// Why a build whose update key is empty or the all-zero placeholder never checks.
inline constexpr std::string_view kNoUpdateKeyText =
    "Update checks are off: this build has no update signing key, so it could verify no update";

// The feed is read over https only; plain http is allowed for loopback addresses, which the
// tests use. Redirects are followed, each hop under the same rule and never from https to http.
Result<void> check_update_address(const url::Url& url);

// Downloads `url` into `destination`, which it creates, within `limit`, writing the body as it
// arrives and refusing more than `max_bytes`. A non-success answer fails with "Download
// request failed with status: {status}".
runtime::Task<Result<void>> download_to_file(std::string url, std::filesystem::path destination,
                                             std::chrono::milliseconds limit,
                                             std::uint64_t max_bytes = kMaxDownloadBytes);

}  // namespace ovra::updater
