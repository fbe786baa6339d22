#pragma once

// One command call from a page, as the window shell hands it to the app, and the responder
// through which exactly one answer goes back.

#include "common/error.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ovra::shell {

struct IpcCall {
    std::string command;
    json::Json args;            // the page's argument object; null when the page passed none
    std::string webview_label;  // filled from the web view that received the message
    std::string window_label;
    std::string origin;         // the calling top frame's origin, as the isolated relay saw it
    bool is_local = false;      // served by the shell's own local-page scheme
};

// Move-only; answers once. The first answer wins, later ones are ignored. Dropping a
// responder that never answered rejects the call, so no page promise hangs. Any thread: the
// send function carries the answer to the main thread.
class Responder {
public:
    // Receives the reply text: {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":"…"}.
    using Send = std::function<void(std::string reply)>;

    Responder() = default;
    Responder(json::Json id, Send send);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(const json::Json& value);
    void reject(std::string_view text);
    void answer(const Result<json::Json>& result);
    // The value's members keep their order on the wire.
    void answer_ordered(const Result<json::OrderedJson>& result);
    bool answered() const { return !m_state; }

private:
    struct State {
        json::Json id;
        Send send;
    };
    void finish(json::Json reply);

    std::unique_ptr<State> m_state;
};

// The app's entry for every call; runs on the main thread.
using IpcHandler = std::function<void(IpcCall call, Responder responder)>;

// Builds the reply texts; exposed for the relay's tests.
std::string reply_text(const json::Json& id, const Result<json::Json>& result);
std::string reply_text(const json::Json& id, const Result<json::OrderedJson>& result);

}  // namespace ovra::shell
