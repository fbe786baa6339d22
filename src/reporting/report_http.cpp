// The report HTTP client: one worker thread that posts envelopes in the order they were queued,
// through the app's HTTP client on that thread (reports must still go out while the runtime is
// down). The worker lives as long as the transport; a send that fails or times out is dropped,
// since a report is never worth holding the app up.

#include "http/http_client.hpp"
#include "reporting/report_client.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ovra::reporting {

namespace {

// Envelopes waiting beyond this are dropped: a storm of reports must not grow without end.
constexpr std::size_t kQueueLimit = 64;

// The answer is not read; a larger one is cut off, which ends that send like any failure.
constexpr std::size_t kAnswerLimit = 64 * 1024;

class HttpTransport final : public ReportTransport {
public:
    explicit HttpTransport(HttpTarget target) : m_target(std::move(target)) {
        m_worker = std::thread([this] { run(); });
    }

    ~HttpTransport() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_worker.join();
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
            post(std::move(envelope));
            lock.lock();
            m_busy = false;
            if (m_queue.empty()) m_idle.notify_all();
        }
    }

    void post(std::string envelope) {
        http::Request request;
        request.method = "POST";
        request.url = m_target.url;
        request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", m_target.auth_header}};
        request.body = std::move(envelope);
        // The report address may be plain http: the address format allows it.
        request.policy.allow_http = true;
        request.policy.body_cap = kAnswerLimit;
        // One limit for the whole exchange, from connecting to the end of the body.
        request.policy.connect_timeout = m_target.request_limit;
        request.policy.timeout = m_target.request_limit;
        (void)http::send_blocking(std::move(request));
    }

    HttpTarget m_target;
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
    return std::shared_ptr<ReportTransport>(std::make_shared<HttpTransport>(std::move(target)));
}

}  // namespace ovra::reporting
