#include "updater/release.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "updater/minisign.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ovra::updater {

namespace {

auto updater_log() {
    return log::get("ovra_lib::updater");
}

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t append_body(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    constexpr std::size_t kManifestLimit = 1 << 20;
    if (body->size() + size * count > kManifestLimit) return 0;
    body->append(data, size * count);
    return size * count;
}

struct FileSink {
    std::FILE* file = nullptr;
    std::uint64_t written = 0;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
};

size_t write_file(char* data, size_t size, size_t count, void* out) {
    auto* sink = static_cast<FileSink*>(out);
    std::size_t n = size * count;
    if (sink->written + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->written += n;
    return std::fwrite(data, 1, n, sink->file);
}

struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

// Runs one GET; the HTTP status, or the transfer's error text. Redirects are followed only to
// https, whatever the first address was.
Result<long> get(const std::string& url, std::chrono::milliseconds limit, curl_write_callback write, void* out,
                 std::uint64_t max_bytes = 0) {
    init_curl();
    Easy easy;
    if (!easy.handle) return fail("could not start a request");
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (max_bytes > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Ovra updater");
    CURLcode code = curl_easy_perform(h);
    if (code == CURLE_FILESIZE_EXCEEDED)
        return fail("the download is larger than " + std::to_string(max_bytes) + " bytes");
    // The first address passed the protocol rule before the request: only a redirect can fail it.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) return fail("a redirect may lead only to https");
    if (code != CURLE_OK) return fail(curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Result<std::optional<UpdateOffer>> check_blocking(const FeedSettings& settings) {
    auto url = url::Url::parse(settings.manifest_url);
    if (!url) return fail("Invalid update endpoint " + settings.manifest_url + ": " + url.error().message);
    if (auto allowed = check_update_address(*url); !allowed)
        return fail("Invalid update endpoint " + settings.manifest_url + ": " + allowed.error().message);

    if (is_placeholder_key(settings.pubkey)) return fail(std::string(kNoUpdateKeyText));
    auto key = parse_minisign_public_key(settings.pubkey);
    if (!key) return fail("Could not build updater: " + key.error().message);
    auto running = parse_semver(settings.running_version);
    if (!running) return fail("Could not build updater: " + running.error().message);

    std::string body;
    auto status = get(url->to_string(), settings.manifest_timeout, append_body, &body);
    if (!status) return fail("Update check failed: " + status.error().message);
    if (*status < 200 || *status >= 300)
        return fail("Update check failed: the manifest request answered with status " + std::to_string(*status));
    auto manifest = json::parse_strict(body);
    if (!manifest) return fail("Update check failed: " + manifest.error().message);
    auto release = release_from_manifest(*manifest, *running);
    if (!release) return fail("Update check failed: " + release.error().message);
    if (!*release) return std::optional<UpdateOffer>();

    auto offered = parse_semver((*release)->version);
    if (!offered) return std::unexpected(offered.error());
    bool required = decide_required((*release)->manifest, *offered, *running);
    return std::optional<UpdateOffer>(UpdateOffer{std::move(**release), required});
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
    return running < *minimum;
}

Result<std::optional<Release>> release_from_manifest(const json::Json& manifest, const SemVer& running) {
    if (!manifest.is_object()) return fail("the manifest is not a JSON object");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return fail("the manifest has no version");
    std::string text = version->get<std::string>();
    auto offered = parse_semver(text);
    if (!offered) return fail("invalid version " + text + ": " + offered.error().message);
    if (!(running < *offered)) return std::optional<Release>();

    const json::Json* source = &manifest;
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
    return std::optional<Release>(Release{text, manifest, url->get<std::string>(), signature->get<std::string>()});
}

runtime::Task<Result<std::optional<UpdateOffer>>> check_for_update(FeedSettings settings) {
    // Named first: g++ 12 destroys a temporary with a destructor inside co_await twice.
    auto job = [settings = std::move(settings)] { return check_blocking(settings); };
    auto result = co_await runtime::run_blocking(std::move(job));
    co_return result;
}

Result<void> download_to_file(const std::string& url, const std::string& destination, std::chrono::milliseconds limit,
                              std::uint64_t max_bytes) {
    auto parsed = url::Url::parse(url);
    if (!parsed) return fail("invalid download address: " + parsed.error().message);
    if (auto allowed = check_update_address(*parsed); !allowed)
        return fail("invalid download address: " + allowed.error().message);
    FileSink sink{std::fopen(destination.c_str(), "wbxe"), 0, max_bytes};
    if (!sink.file) return fail("could not create the download file");
    auto status = get(url, limit, write_file, &sink, max_bytes);
    bool flushed = std::fflush(sink.file) == 0;
    std::fclose(sink.file);
    if (sink.too_large) return fail("the download is larger than " + std::to_string(max_bytes) + " bytes");
    if (!status) return std::unexpected(status.error());
    if (*status < 200 || *status >= 300) return fail("Download request failed with status: " + std::to_string(*status));
    if (!flushed) return fail("could not write the download");
    return {};
}

}  // namespace ovra::updater
