/*
 * Fake window-shell services shared by the app-layer unit tests. FakeWindows keeps windows by
 * label, each with a web view, and appends each operation as "verb label" to one call list before
 * checking that the window exists, so failed calls still show. RecordingEvents keeps every emitted
 * event with its payload. Answer turns a responder's single reply into JSON that a test can wait
 * for with a timeout.
 */
#pragma once

// Small stand-ins for the window shell, shared by the unit tests of the app layer.

#include "common/json.hpp"
#include "shell/event_sink.hpp"
#include "shell/ipc.hpp"
#include "shell/window_host.hpp"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ovra::testing {

// Windows by label, each with one web view of the same label (or as set in webview_window).
class FakeWindows final : public shell::WindowHost {
public:
    // State changed by the window operations; url is read and written through the window's web
    // view.
    struct Window {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        std::string url;
    };
    std::map<std::string, Window, std::less<>> windows;
    std::map<std::string, std::string, std::less<>> webview_window;  // web view -> window
    // When set, navigate logs the call and then fails with this text.
    std::optional<std::string> fail_navigation;
    std::vector<std::string> calls;

    void add(const std::string& label, std::string url = {}) {
        // An existing entry keeps its other fields; only the url is replaced, and the web view is
        // mapped to the window of the same label.
        windows[label].url = std::move(url);
        webview_window[label] = label;
    }

    bool has_window(std::string_view l) const override { return windows.find(l) != windows.end(); }
    bool has_webview(std::string_view l) const override { return webview_window.find(l) != webview_window.end(); }
    std::optional<std::string> window_of(std::string_view l) const override {
        auto it = webview_window.find(l);
        if (it == webview_window.end()) return std::nullopt;
        return it->second;
    }
    Result<void> show(std::string_view l) override { return act("show", l, [](Window& w) { w.visible = true; }); }
    Result<void> hide(std::string_view l) override { return act("hide", l, [](Window& w) { w.visible = false; }); }
    Result<void> unminimize(std::string_view l) override {
        return act("unminimize", l, [](Window& w) { w.minimized = false; });
    }
    Result<void> focus(std::string_view l) override { return act("focus", l, [](Window& w) { w.focused = true; }); }
    bool is_visible(std::string_view l) const override {
        auto it = windows.find(l);
        return it != windows.end() && it->second.visible;
    }
    Result<std::string> url(std::string_view webview) const override {
        auto win = window_of(webview);
        if (!win) return fail("webview not found");
        // Reads the URL of the window that hosts the given web view.
        return windows.find(*win)->second.url;
    }
    Result<void> navigate(std::string_view webview, std::string_view target) override {
        // Logged as "navigate <target>", without the web view label.
        calls.push_back("navigate " + std::string(target));
        if (fail_navigation) return fail(*fail_navigation);
        auto win = window_of(webview);
        if (!win) return fail("webview not found");
        windows.find(*win)->second.url = std::string(target);
        return {};
    }

private:
    template <class F>
    Result<void> act(const char* what, std::string_view label, F change) {
        calls.push_back(std::string(what) + " " + std::string(label));
        auto it = windows.find(label);
        if (it == windows.end()) return fail("window not found");
        change(it->second);
        return {};
    }
};

class RecordingEvents final : public shell::EventSink {
public:
    std::vector<std::pair<std::string, json::Json>> sent;
    void emit(std::string_view event, const nlohmann::json& payload) override {
        // Broadcasts are stored under the bare event name.
        sent.emplace_back(std::string(event), payload);
    }
    Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        // Targeted events are stored as "label:event" and always succeed.
        sent.emplace_back(std::string(label) + ":" + std::string(event), payload);
        return {};
    }
};

// A responder whose one answer can be awaited (with a watchdog) and read as JSON.
struct Answer {
    // Held by shared_ptr so the responder's callback keeps the promise alive after the Answer is
    // gone.
    std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
    // A shared_future lets reply be read more than once.
    std::shared_future<std::string> future = promise->get_future().share();

    shell::Responder responder(json::Json id = 1) {
        auto p = promise;
        return shell::Responder(std::move(id), [p](std::string text) { p->set_value(std::move(text)); });
    }
    // Non-blocking check that the reply has arrived.
    bool ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    json::Json reply() const {
        // Ten-second watchdog: no reply yields the JSON string "no answer" instead of hanging the
        // test.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return json::Json("no answer");
        return json::Json::parse(future.get());
    }
    // The value, or {"error": text}.
    json::Json result() const {
        auto r = reply();
        // Non-objects, such as the watchdog string, are returned as they are; otherwise ok selects
        // between value and error.
        if (!r.is_object()) return r;
        if (r["ok"].get<bool>()) return r["value"];
        return json::Json{{"error", r["error"]}};
    }
};

}  // namespace ovra::testing
