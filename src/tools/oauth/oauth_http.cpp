#include "tools/oauth/oauth_http.hpp"

#include "common/http_text.hpp"
#include "core/app_info.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace ovra::tools::oauth {

namespace {

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

struct Exchange {
    OAuthHttpRequest request;
    long timeout_ms = 30000;
    std::atomic<bool> cancelled{false};

    CURLcode code = CURLE_OK;
    char error_buffer[CURL_ERROR_SIZE] = {};
    OAuthHttpResponse response;
    bool overflow = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    // A redirect's headers are not the final response's.
    if (line.starts_with("HTTP/")) ex.response.headers.clear();
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        ex.response.headers.emplace_back(http_text::to_ascii_lower(http_text::trim_http_space(line.substr(0, colon))),
                                         std::string(http_text::trim_http_space(line.substr(colon + 1))));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.cancelled.load(std::memory_order_relaxed)) return 0;
    if (ex.response.body.size() + size * count > kBodyLimit) {
        ex.overflow = true;
        return 0;
    }
    ex.response.body.append(data, size * count);
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

void perform(Exchange& ex) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* handle = curl_easy_init();
    if (!handle) {
        ex.code = CURLE_FAILED_INIT;
        return;
    }
    curl_slist* list = nullptr;
    bool has_agent = false;
    for (const auto& [name, value] : ex.request.headers) {
        if (http_text::ascii_iequals(name, "user-agent")) has_agent = true;
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (!has_agent) list = curl_slist_append(list, ("User-Agent: Ovra-Desktop/" + std::string(core::kVersion)).c_str());
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(handle, CURLOPT_URL, ex.request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, ex.request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, ex.error_buffer);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, ex.timeout_ms);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
    if (ex.request.body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, ex.request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.request.body->size()));
    }
    if (ex.request.method != "GET" && ex.request.method != "POST")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, ex.request.method.c_str());
    else if (ex.request.method == "GET")
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    ex.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &ex.response.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(handle);
}

struct CancelOnDrop {
    std::shared_ptr<Exchange> ex;
    ~CancelOnDrop() { ex->cancelled.store(true); }
};

char hex_digit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xf];
}

std::string form_escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                     c == '.' || c == '_' || c == '*';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex_digit(c >> 4);
            out += hex_digit(c);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> OAuthHttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_escape(name) + "=" + form_escape(value);
    }
    return out;
}

runtime::Task<std::expected<OAuthHttpResponse, std::string>> send_oauth_http(OAuthHttpOptions options,
                                                                             OAuthHttpRequest request) {
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(request);
    ex->timeout_ms = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count()));
    CancelOnDrop guard{ex};
    auto job = [ex] { perform(*ex); };
    auto running = runtime::run_blocking(std::move(job));
    co_await std::move(running);
    if (ex->overflow) co_return std::unexpected(std::string("response too large"));
    if (ex->code != CURLE_OK)
        co_return std::unexpected(ex->error_buffer[0] ? std::string(ex->error_buffer)
                                                      : std::string(curl_easy_strerror(ex->code)));
    co_return std::move(ex->response);
}

}  // namespace ovra::tools::oauth
