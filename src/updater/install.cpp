/*
 * Installs a downloaded release into the per-user layout. install_release checks the layout and
 * the version name, streams the archive to a hidden file in the root, then hands finish_install to
 * the blocking pool. finish_install verifies the minisign signature and its trusted comment before
 * unpacking into a hidden staging folder under "versions". It then renames that folder into place
 * and swaps "current" by renaming a fresh link over it. One random tag names every temporary of an
 * install, RemoveOnExit deletes any temporary still named when a step fails, and old version
 * folders are pruned last.
 */
#include "updater/install.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "updater/archive.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace ovra::updater {

namespace fs = std::filesystem;

namespace {

std::unexpected<InstallError> install_failed(std::string text) {
    return std::unexpected(InstallError{InstallFailure::failed, std::move(text)});
}

// Removes its path, folder or file, when it goes out of scope; clearing path lets the thing
// survive, which is how a staged folder renamed into place escapes removal. Errors are swallowed
// because this runs in a destructor.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Each update adds a whole version folder; once "current" names the new one, only it and the
// running one are still needed. Folders starting with "." are other installs' work in
// progress. A folder that cannot be removed is left for the next update.
void remove_old_versions(const InstallLayout& layout, const std::vector<std::string>& keep) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(layout.root / "versions", ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".") || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        std::error_code removed;
        fs::remove_all(entry.path(), removed);
        if (removed)
            log::get("ovra_lib::updater")->warn("could not remove the old version {}: {}", name, removed.message());
    }
}

}  // namespace

// For version "1.3.0" this yields "ovra 1.3.0 linux-x86_64", which must equal the verified trusted
// comment byte for byte.
std::string expected_trusted_comment(std::string_view version) {
    return "ovra " + std::string(version) + " " + std::string(kUpdateTarget);
}

std::optional<InstallLayout> layout_of(const fs::path& executable) {
    std::error_code ec;
    // Links are resolved first: started as <root>/current/ovra-desktop, the real path is
    // <root>/versions/<version>/ovra-desktop, so two parents up is "versions" and three up is the
    // root.
    fs::path real = fs::weakly_canonical(executable, ec);
    if (ec) return std::nullopt;
    fs::path version_dir = real.parent_path();
    fs::path versions = version_dir.parent_path();
    if (versions.filename() != "versions") return std::nullopt;
    InstallLayout layout{versions.parent_path()};
    if (!fs::is_symlink(layout.current_link(), ec)) return std::nullopt;
    return layout;
}

Result<void> check_replaceable(const std::optional<InstallLayout>& layout) {
    if (!layout)
        return fail(
            "this copy of Ovra was not installed with scripts/install-user.sh and cannot replace itself; "
            "install the new version the way this one was installed");
    // The root needs write and search rights for the download, the temporary link and the rename
    // over "current"; "versions" needs them to stage, place and remove version folders. access
    // checks the real user id.
    for (const fs::path& dir : {layout->root, layout->root / "versions"})
        if (::access(dir.c_str(), W_OK | X_OK) != 0)
            return fail("the install folder " + dir.string() + " cannot be changed by this user (" +
                        files::os_error_text(errno) + ")");
    return {};
}

namespace {

// What follows the download, on the blocking pool: nothing of the archive is read before its
// signature and the release it names are checked.
std::expected<void, InstallError> finish_install(const InstallLayout& layout, const Release& release,
                                                 const MinisignPublicKey& key, const InstallOptions& options,
                                                 const fs::path& download, const std::string& tag) {
    auto comment = verify_minisign_file(key, download, release.signature);
    if (!comment) return install_failed(comment.error().message);
    if (std::string want = expected_trusted_comment(release.version); *comment != want)
        return install_failed("the signature is not for this release: its trusted comment is not \"" + want + "\"");

    RemoveOnExit staging{layout.root / "versions" / (".unpack-" + tag)};
    if (auto unpacked = unpack_tar_gz(download, staging.path); !unpacked)
        return install_failed(unpacked.error().message);
    std::error_code ec;
    // is_regular_file follows links, so the second test is what rejects an executable entry that
    // is itself a link.
    if (!fs::is_regular_file(staging.path / kExecutableName, ec) || fs::is_symlink(staging.path / kExecutableName, ec))
        return install_failed("the archive holds no " + std::string(kExecutableName));

    // A folder left by an earlier attempt at the same version is never the running one: the
    // offered version is always newer than the running version.
    fs::path target = layout.root / "versions" / release.version;
    // rename cannot replace a non-empty folder, so a leftover at the target must go first; an
    // error here is left for rename to report.
    fs::remove_all(target, ec);
    if (::rename(staging.path.c_str(), target.c_str()) != 0)
        return install_failed("could not place the new version: " + files::os_error_text(errno));
    staging.path.clear();

    std::string running = options.running_version;
    if (running.empty()) running = fs::read_symlink(layout.current_link(), ec).filename().string();

    fs::path next_link = layout.root / (".current-" + tag);
    // A new link is made under a tagged name and then renamed over "current", which replaces it in
    // one step, so "current" never goes missing; its target is relative to the root.
    if (::symlink(("versions/" + release.version).c_str(), next_link.c_str()) != 0)
        return install_failed("could not switch to the new version: " + files::os_error_text(errno));
    if (::rename(next_link.c_str(), layout.current_link().c_str()) != 0) {
        int error = errno;
        ::unlink(next_link.c_str());
        return install_failed("could not switch to the new version: " + files::os_error_text(error));
    }
    // Pruning runs only after the switch succeeded, so a failure never removes a version that
    // "current" may still name.
    remove_old_versions(layout, {release.version, running});
    return {};
}

}  // namespace

runtime::Task<std::expected<void, InstallError>> install_release(InstallLayout layout, Release release,
                                                                 MinisignPublicKey key, InstallOptions options) {
    if (auto replaceable = check_replaceable(layout); !replaceable)
        co_return std::unexpected(InstallError{InstallFailure::not_replaceable, replaceable.error().message});
    // The version becomes a folder name under "versions": a "/" would reach elsewhere and a
    // leading "." would clash with hidden work folders or be "..". For example "../1.0" and
    // "1.0/../x" both fail here.
    if (release.version.empty() || release.version.find('/') != std::string::npos || release.version.starts_with('.'))
        co_return install_failed("the release has an unusable version name");

    // One tag names the download, the staging folder and the temporary link, so concurrent
    // installs never share a temporary name.
    const std::string tag = random::hex_token(8);
    RemoveOnExit download{layout.root / (".download-" + tag + ".tar.gz")};
    // Named first: g++ 12 destroys a temporary with a destructor inside co_await twice.
    auto fetch = download_to_file(release.url, download.path, options.download_limit, options.max_download_bytes);
    auto got = co_await std::move(fetch);
    if (!got) co_return install_failed(got.error().message);

    auto finish = [layout, release, key, options, path = download.path, tag] {
        return finish_install(layout, release, key, options, path, tag);
    };
    auto finished = co_await runtime::run_blocking(std::move(finish));
    co_return finished;
}

}  // namespace ovra::updater
