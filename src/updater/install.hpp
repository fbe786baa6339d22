#pragma once

// The per-user install: a root folder holding one self-contained folder per version under
// "versions" and the link "current" naming the one that runs. An update unpacks beside the
// running version and switches the link; nothing is changed in place.
//
//   <root>/versions/<version>/ovra-desktop   (with ovra-tools, web-extensions, ...)
//   <root>/current -> versions/<version>

#include "common/error.hpp"
#include "runtime/task.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::updater {

inline constexpr std::string_view kExecutableName = "ovra-desktop";

struct InstallLayout {
    std::filesystem::path root;
    std::filesystem::path current_link() const { return root / "current"; }
    std::filesystem::path executable() const { return current_link() / kExecutableName; }
};

enum class InstallFailure { not_replaceable, failed };

struct InstallError {
    InstallFailure kind = InstallFailure::failed;
    std::string message;
};

// The install that holds `executable`, when it has the layout above.
std::optional<InstallLayout> layout_of(const std::filesystem::path& executable);

// Whether this install can be replaced by the user running it; the reason when not.
Result<void> check_replaceable(const std::optional<InstallLayout>& layout);

struct InstallOptions {
    std::chrono::milliseconds download_limit{600'000};
    std::uint64_t max_download_bytes = kMaxDownloadBytes;
    // The folder under "versions" of the running program, kept when older versions are
    // removed; empty: the folder "current" named before the switch.
    std::string running_version;
};

// The trusted comment a release's signature must carry, byte for byte: the signer writes it
// with `minisign -S -t "ovra {version} linux-x86_64" -m FILE`. It binds the signed archive to
// the version the manifest offers, so an older signed archive cannot pass for a newer one.
std::string expected_trusted_comment(std::string_view version);

// Downloads the release's archive, verifies its signature against `key` and that the
// signature names this release, all before anything is unpacked; unpacks it beside the
// running version and switches "current" to it with one rename; then removes every other
// version but the running one. A failure leaves the running version and the link as they
// were.
runtime::Task<std::expected<void, InstallError>> install_release(InstallLayout layout, Release release,
                                                                 MinisignPublicKey key, InstallOptions options = {});

}  // namespace ovra::updater
