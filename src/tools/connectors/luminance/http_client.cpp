#include "tools/connectors/luminance/http_client.hpp"
#include "common/http_text.hpp"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

namespace ovra::tools::connectors::luminance {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpRequest* request = nullptr;
    HttpResponse response;
    bool head_complete = false;
    bool stopped_for_limit = false;
    bool stopped_for_status = false;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue, say): only the last head counts. The body
        // callback needs the status before the first body byte, which the library only
        // reports once the transfer ends.
        auto space = line.find(' ');
        t->response.status = 0;
        if (space != std::string_view::npos && line.size() >= space + 4)
            std::from_chars(line.data() + space + 1, line.data() + space + 4, t->response.status);
        t->response.content_type.reset();
        t->response.content_disposition.reset();
        t->head_complete = false;
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        t->head_complete = true;
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    auto name = line.substr(0, colon);
    auto value = http_text::trim_http_space(line.substr(colon + 1));
    std::optional<std::string> kept;
    if (is_visible_ascii(value)) kept = std::string(value);
    if (http_text::ascii_iequals(name, "content-type")) t->response.content_type = kept;
    if (http_text::ascii_iequals(name, "content-disposition")) t->response.content_disposition = kept;
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->request->skip_body_for_status) {
        if (t->response.status == *t->request->skip_body_for_status) {
            t->stopped_for_status = true;
            return 0;
        }
    }
    if (t->response.body.size() + n > t->request->body_limit) {
        t->stopped_for_limit = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->cancelled->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::expected<HttpResponse, std::string> perform(const HttpOptions& options, HttpRequest request,
                                                 std::shared_ptr<std::atomic<bool>> cancelled) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("could not create an HTTP handle"));
    CURL* h = easy.get();

    Transfer t;
    t.request = &request;
    t.cancelled = std::move(cancelled);
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    // An empty value removes a header the library would add by itself.
    for (const auto& [name, value] : request.headers) add_header(value.empty() ? name + ":" : name + ": " + value);
    // Sending the body at once beats a round trip for "100 Continue".
    add_header("Expect:");
    std::unique_ptr<curl_slist, ListDeleter> connect_to;
    for (const auto& entry : options.connect_to)
        connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        // POSTFIELDS switches the method to POST; the custom method still names the real one.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) t.response.status = status;

    if (code == CURLE_OK) return std::move(t.response);
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    if (!t.head_complete || t.response.status == 0) return std::unexpected(std::move(text));
    if (t.stopped_for_status) {
        t.response.body.clear();
        return std::move(t.response);
    }
    t.response.body_outcome =
        t.stopped_for_limit ? HttpResponse::BodyOutcome::TooLarge : HttpResponse::BodyOutcome::Failed;
    t.response.body_error = std::move(text);
    return std::move(t.response);
}

// Aborts the transfer when the awaiting task is dropped.
struct CancelOnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnDrop() { flag->store(true); }
};

}  // namespace

runtime::Task<std::expected<HttpResponse, std::string>> send_http(HttpOptions options, HttpRequest request) {
    CancelOnDrop guard{std::make_shared<std::atomic<bool>>(false)};
    auto job = [options = std::move(options), request = std::move(request), flag = guard.flag]() mutable {
        return perform(options, std::move(request), flag);
    };
    auto task = runtime::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

}  // namespace ovra::tools::connectors::luminance
