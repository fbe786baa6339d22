/*
 * Runs one update check and the archive download. check_for_update validates the feed address, the
 * built-in key and the running version, fetches the manifest under a 1 MiB cap and parses it
 * strictly. release_from_manifest then picks this platform's release when it is newer, and
 * decide_required says whether it is mandatory. download_to_file, used by the installer, streams
 * an archive into a newly created file under the same address rules and a byte cap. Both requests
 * come from update_request, so they share the redirect and scheme policy.
 */
#include "updater/release.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "http/http_client.hpp"
#include "updater/minisign.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ovra::updater {

namespace {

auto updater_log() {
    return log::get("ovra_lib::updater");
}

constexpr std::size_t kManifestLimit = 1 << 20;
constexpr int kMaxRedirects = 5;

// Redirects are followed, but every hop keeps to https (plain http only between loopback
// addresses, which the tests use).
http::Request update_request(std::string url, std::chrono::milliseconds limit, std::uint64_t max_bytes) {
    http::Request request;
    request.url = std::move(url);
    request.headers = {{"User-Agent", "Ovra updater"}};
    request.policy.redirects = http::Redirects::follow;
    request.policy.max_redirects = kMaxRedirects;
    request.policy.allow_http = false;
    // The caller's byte limit becomes the body cap and its duration the timeout: kManifestLimit (1
    // << 20 bytes) for manifests, max_bytes for downloads.
    request.policy.body_cap = static_cast<std::size_t>(max_bytes);
    request.policy.timeout = limit;
    return request;
}

bool success(long status) {
    return status >= 200 && status < 300;
}

bool is_loopback(const url::Url& url) {
    auto host = url.host();
    if (!host) return false;
    if (url.host_kind() == url::Url::HostKind::Ipv4) return host->starts_with("127.");
    return url.host_kind() == url::Url::HostKind::Ipv6 && *host == "[::1]";
}

}  // namespace

Result<void> check_update_address(const url::Url& url) {
    if (url.scheme() == "https") return {};
    if (url.scheme() == "http" && is_loopback(url)) return {};
    if (url.scheme() == "http") return fail("plain http is allowed only for loopback addresses");
    return fail("the scheme must be https");
}

std::string manifest_address(std::string_view built_in) {
    const char* value = std::getenv(std::string(kManifestUrlVariable).c_str());
    // A variable that is set but empty falls back to the built-in address, just like an unset one.
    if (value && *value) return value;
    return std::string(built_in);
}

bool decide_required(const json::Json& manifest, const SemVer& offered, const SemVer& running) {
    if (!manifest.is_object() || !manifest.contains("minimum_supported_version")) return false;
    const auto& member = manifest.at("minimum_supported_version");
    if (!member.is_string()) {
        updater_log()->warn("Ignoring minimum_supported_version: expected a version string");
        return false;
    }
    auto minimum = parse_semver(member.get<std::string>());
    if (!minimum) {
        updater_log()->warn("Ignoring invalid minimum_supported_version: {}", minimum.error().message);
        return false;
    }
    if (offered < *minimum) {
        updater_log()->warn("Ignoring minimum_supported_version {}: exceeds offered release {}", minimum->to_string(),
                            offered.to_string());
        return false;
    }
    // Worked example with minimum 1.2.0 and offered 1.3.0: running 1.0.0 is required, running
    // 1.2.0 is not, since only a version below the minimum is forced; a minimum of 1.4.0 would
    // have been ignored above.
    return running < *minimum;
}

Result<std::optional<Release>> release_from_manifest(const json::Json& manifest, const SemVer& running) {
    if (!manifest.is_object()) return fail("the manifest is not a JSON object");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return fail("the manifest has no version");
    std::string text = version->get<std::string>();
    auto offered = parse_semver(text);
    if (!offered) return fail("invalid version " + text + ": " + offered.error().message);
    // Only a strictly newer version is offered: one equal to or older than the running version
    // means no update, not an error.
    if (!(running < *offered)) return std::optional<Release>();

    const json::Json* source = &manifest;
    // When "platforms" exists, its "linux-x86_64" entry must exist and supplies url and signature,
    // and the top-level fields are not read; without "platforms" they come from the top level.
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object() || !platforms->contains(kUpdateTarget))
            return fail("the platform " + std::string(kUpdateTarget) + " was not found in the manifest");
        source = &platforms->at(kUpdateTarget);
    }
    if (!source->is_object()) return fail("the manifest's download entry is not an object");
    auto url = source->find("url");
    auto signature = source->find("signature");
    if (url == source->end() || !url->is_string()) return fail("the manifest has no download url");
    if (signature == source->end() || !signature->is_string()) return fail("the manifest has no signature");
    // The whole manifest travels with the release so decide_required can read
    // "minimum_supported_version" afterwards.
    return std::optional<Release>(Release{text, manifest, url->get<std::string>(), signature->get<std::string>()});
}

runtime::Task<Result<std::optional<UpdateOffer>>> check_for_update(FeedSettings settings) {
    auto url = url::Url::parse(settings.manifest_url);
    if (!url) co_return fail("Invalid update endpoint " + settings.manifest_url + ": " + url.error().message);
    if (auto allowed = check_update_address(*url); !allowed)
        co_return fail("Invalid update endpoint " + settings.manifest_url + ": " + allowed.error().message);

    // The placeholder test comes before parsing, so a build without a real key reports
    // kNoUpdateKeyText rather than a parse error.
    if (is_placeholder_key(settings.pubkey)) co_return fail(std::string(kNoUpdateKeyText));
    auto key = parse_minisign_public_key(settings.pubkey);
    if (!key) co_return fail("Could not build updater: " + key.error().message);
    auto running = parse_semver(settings.running_version);
    if (!running) co_return fail("Could not build updater: " + running.error().message);

    // Named first: g++ 12 destroys a temporary with a destructor inside co_await twice.
    auto fetch = http::send(update_request(url->to_string(), settings.manifest_timeout, kManifestLimit));
    auto sent = co_await std::move(fetch);
    if (!sent) co_return fail("Update check failed: " + sent.error().text);
    if (!success(sent->status))
        co_return fail("Update check failed: the manifest request answered with status " +
                       std::to_string(sent->status));
    auto manifest = json::parse_strict(sent->body);
    if (!manifest) co_return fail("Update check failed: " + manifest.error().message);
    auto release = release_from_manifest(*manifest, *running);
    if (!release) co_return fail("Update check failed: " + release.error().message);
    if (!*release) co_return std::optional<UpdateOffer>();

    // The text already parsed in release_from_manifest; it is parsed again here to get the SemVer
    // that decide_required compares.
    auto offered = parse_semver((*release)->version);
    if (!offered) co_return std::unexpected(offered.error());
    bool required = decide_required((*release)->manifest, *offered, *running);
    co_return std::optional<UpdateOffer>(UpdateOffer{std::move(**release), required});
}

runtime::Task<Result<void>> download_to_file(std::string url, std::filesystem::path destination,
                                             std::chrono::milliseconds limit, std::uint64_t max_bytes) {
    auto parsed = url::Url::parse(url);
    if (!parsed) co_return fail("invalid download address: " + parsed.error().message);
    if (auto allowed = check_update_address(*parsed); !allowed)
        co_return fail("invalid download address: " + allowed.error().message);
    // "x" makes fopen fail when the path already exists, so an existing file or link is never
    // written through; "e" sets close-on-exec, a glibc extension.
    std::shared_ptr<std::FILE> file(std::fopen(destination.c_str(), "wbxe"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    if (!file) co_return fail("could not create the download file");

    // The archive goes to the file as it arrives; only a success answer's body is kept.
    auto write_failed = std::make_shared<bool>(false);
    // The file and the write flag sit behind shared pointers so the sink held by the client and
    // this coroutine reach the same objects.
    http::BodySink sink = [file, write_failed](const http::Response& head, std::string_view chunk) {
        // Stopping on a non-success status keeps error bodies out of the file; the status itself
        // is reported below.
        if (!success(head.status)) return http::Flow::stop;
        if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
            *write_failed = true;
            return http::Flow::stop;
        }
        return http::Flow::go_on;
    };
    auto fetch = http::send_streaming(update_request(std::move(url), limit, max_bytes), std::move(sink));
    auto sent = co_await std::move(fetch);
    // Flushed before the file is closed so buffered bytes reach it and a failed flush counts as a
    // write failure.
    bool flushed = std::fflush(file.get()) == 0;
    file.reset();
    // Too large is checked first so the message can name the limit, "larger than 1073741824 bytes"
    // for the default 1 << 30.
    if (!sent && sent.error().kind == http::Error::Kind::too_large)
        co_return fail("the download is larger than " + std::to_string(max_bytes) + " bytes");
    if (!sent) co_return fail(sent.error().text);
    if (!success(sent->status)) co_return fail("Download request failed with status: " + std::to_string(sent->status));
    if (*write_failed || !flushed) co_return fail("could not write the download");
    co_return Result<void>();
}

}  // namespace ovra::updater
