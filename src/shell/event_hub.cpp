/*
 * Keeps, per web view, which events it listens to and turns an emitted event into one delivery
 * script run on the main thread in each listening view. One mutex guards the listener map, so
 * listen, unlisten and lookups may come from any thread. Emitting takes a snapshot of the
 * listening labels under that lock, builds the script from the payload, then posts a job that
 * calls deliver for each label.
 */
#include "shell/event_hub.hpp"

#include "common/json.hpp"
#include "shell/page_api.hpp"

namespace ovra::shell {

EventHub::EventHub(Deliver deliver, Post post) : m_deliver(std::move(deliver)), m_post(std::move(post)) {}

void EventHub::listen(const std::string& webview_label, const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(m_mutex);
    // Ids form a set, so listening twice with the same id needs only one unlisten.
    m_listeners[webview_label][event].insert(handler);
}

void EventHub::unlisten(const std::string& webview_label, const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(m_mutex);
    auto view = m_listeners.find(webview_label);
    if (view == m_listeners.end()) return;
    auto it = view->second.find(event);
    if (it == view->second.end()) return;
    it->second.erase(handler);
    // Emptied entries are removed because listeners_of checks only that the event key exists.
    if (it->second.empty()) view->second.erase(it);
    if (view->second.empty()) m_listeners.erase(view);
}

void EventHub::forget_view(const std::string& webview_label) {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(webview_label);
}

std::vector<std::string> EventHub::listeners_of(std::string_view event) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [label, events] : m_listeners)
        if (events.find(event) != events.end()) out.push_back(label);
    return out;
}

void EventHub::emit(std::string_view event, const nlohmann::json& payload) {
    auto labels = listeners_of(event);
    // With no listener nothing is built or posted.
    if (labels.empty()) return;
    send(std::move(labels), page_api::deliver_script(event, json::to_compact(payload)));
}

Result<void> EventHub::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    auto labels = listeners_of(event);
    // At most one label can remain, since labels are map keys.
    std::erase_if(labels, [&](const std::string& l) { return l != label; });
    if (labels.empty()) return fail("no web view labelled " + std::string(label) + " listens to " + std::string(event));
    send(std::move(labels), page_api::deliver_script(event, json::to_compact(payload)));
    return {};
}

void EventHub::send(std::vector<std::string> labels, std::string script) {
    // The job copies deliver and owns labels and script, so it does not refer to the hub when it
    // runs; a view that unlistens before then still gets this event.
    m_post([deliver = m_deliver, labels = std::move(labels), script = std::move(script)] {
        for (const auto& label : labels) deliver(label, script);
    });
}

}  // namespace ovra::shell
