#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ovra::shell {

// Links of the app's own scheme that reach the app (a start argument of this or of a later
// start). The setup step installs the handler; links that arrive before it are kept and handed
// over when it is installed. Main thread.
class DeepLinkService {
public:
    using Handler = std::function<void(const std::string& url)>;

    void on_url(Handler handler) {
        std::vector<std::string> early;
        {
            std::lock_guard lock(m_mutex);
            m_handler = std::move(handler);
            early.swap(m_early);
        }
        for (const auto& url : early) m_handler(url);
    }

    void deliver(const std::string& url) {
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_handler) {
                m_early.push_back(url);
                return;
            }
            handler = m_handler;
        }
        handler(url);
    }

private:
    std::mutex m_mutex;
    Handler m_handler;
    std::vector<std::string> m_early;
};

}  // namespace ovra::shell
