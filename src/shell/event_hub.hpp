#pragma once

#include "shell/event_sink.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::shell {

// Native events to pages. Pages register their interest with the shell's listen command; an
// event reaches only the web views that listen to it, as a script evaluated on the main thread
// with the payload JSON-encoded. A view forgets its listeners when it loads a new document.
class EventHub final : public EventSink {
public:
    // Evaluates a script in the page world of the labelled web view. Main thread.
    using Deliver = std::function<void(const std::string& webview_label, const std::string& script)>;
    // Runs a job on the main thread (runtime::post_main in the app; inline in tests).
    using Post = std::function<void(std::function<void()>)>;

    EventHub(Deliver deliver, Post post);

    void emit(std::string_view event, const nlohmann::json& payload) override;
    Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;

    // Any thread.
    void listen(const std::string& webview_label, const std::string& event, std::uint64_t handler);
    void unlisten(const std::string& webview_label, const std::string& event, std::uint64_t handler);
    void forget_view(const std::string& webview_label);
    std::vector<std::string> listeners_of(std::string_view event) const;

private:
    void send(std::vector<std::string> labels, std::string script);

    Deliver m_deliver;
    Post m_post;
    mutable std::mutex m_mutex;
    // view label -> event -> handler ids
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> m_listeners;
};

}  // namespace ovra::shell
