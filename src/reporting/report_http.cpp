// The report HTTP client: one libcurl handle on one worker thread that posts envelopes in the
// order they were queued. The worker lives as long as the transport; a send that fails or
// times out is dropped, since a report is never worth holding the app up.

#include "reporting/report_client.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ovra::reporting {

namespace {

// Envelopes waiting beyond this are dropped: a storm of reports must not grow without end.
constexpr std::size_t kQueueLimit = 64;

size_t discard_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

class HttpTransport final : public ReportTransport {
public:
    HttpTransport(HttpTarget target, CURL* handle, curl_slist* headers)
        : m_target(std::move(target)), m_handle(handle), m_headers(headers) {
        m_worker = std::thread([this] { run(); });
    }

    ~HttpTransport() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_worker.join();
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_handle);
    }

    void send(std::string envelope) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.size() >= kQueueLimit) return;
            m_queue.push_back(std::move(envelope));
        }
        m_wake.notify_all();
    }

    bool flush(std::chrono::milliseconds limit) override {
        std::unique_lock lock(m_mutex);
        return m_idle.wait_for(lock, limit, [this] { return m_queue.empty() && !m_busy; });
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;  // stopping with nothing left
            std::string envelope = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            lock.unlock();
            post(envelope);
            lock.lock();
            m_busy = false;
            if (m_queue.empty()) m_idle.notify_all();
        }
    }

    void post(const std::string& envelope) {
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, envelope.data());
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
        (void)curl_easy_perform(m_handle);
    }

    HttpTarget m_target;
    CURL* m_handle;
    curl_slist* m_headers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::string> m_queue;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_worker;
};

}  // namespace

Result<std::shared_ptr<ReportTransport>> make_http_transport(HttpTarget target) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return fail("could not initialize transport");
    CURL* handle = curl_easy_init();
    if (!handle) return fail("could not initialize transport");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
    if (headers) headers = curl_slist_append(headers, ("X-Sentry-Auth: " + target.auth_header).c_str());
    if (!headers) {
        curl_easy_cleanup(handle);
        return fail("could not initialize transport");
    }
    bool ok =
        curl_easy_setopt(handle, CURLOPT_URL, target.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
        // One limit for the whole exchange, from connecting to the end of the body.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(target.request_limit.count())) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_body) == CURLE_OK;
    if (!ok) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
        return fail("could not initialize transport");
    }
    return std::shared_ptr<ReportTransport>(std::make_shared<HttpTransport>(std::move(target), handle, headers));
}

}  // namespace ovra::reporting
