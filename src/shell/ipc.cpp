/*
 * Turns a command's result into reply text and lets each Responder send at most one reply. The
 * first answer moves the state out, so any later answer finds nothing to send, and so does the
 * rejection from the destructor or from move-assignment.
 */
#include "shell/ipc.hpp"

namespace ovra::shell {

namespace {
constexpr std::string_view kDropped = "command ended without an answer";
}

std::string reply_text(const json::Json& id, const Result<json::Json>& result) {
    json::Json reply = json::Json::object();
    reply["id"] = id;
    reply["ok"] = result.has_value();
    if (result)
        reply["value"] = *result;
    else
        reply["error"] = result.error().message;
    return json::to_compact(reply);
}

std::string reply_text(const json::Json& id, const Result<json::OrderedJson>& result) {
    // A failure carries no ordered value, so the plain overload builds it. The id is dumped and
    // re-parsed because the two JSON types do not mix.
    if (!result) return reply_text(id, Result<json::Json>(std::unexpected(result.error())));
    json::OrderedJson reply = json::OrderedJson::object();
    reply["id"] = json::OrderedJson::parse(id.dump());
    reply["ok"] = true;
    reply["value"] = *result;
    return json::to_compact(reply);
}

Responder::Responder(json::Json id, Send send) : m_state(std::make_unique<State>(State{std::move(id), std::move(send)})) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call this responder still holds is rejected before it is replaced, so that call's
        // page promise does not hang.
        if (m_state) reject(kDropped);
        m_state = std::move(other.m_state);
    }
    return *this;
}

Responder::~Responder() {
    if (m_state) reject(kDropped);
}

void Responder::resolve(const json::Json& value) { answer(Result<json::Json>(value)); }

void Responder::reject(std::string_view text) { answer(fail(std::string(text))); }

void Responder::answer(const Result<json::Json>& result) {
    if (!m_state) return;
    auto state = std::move(m_state);
    if (state->send) state->send(reply_text(state->id, result));
}

void Responder::answer_ordered(const Result<json::OrderedJson>& result) {
    if (!m_state) return;
    auto state = std::move(m_state);
    if (state->send) state->send(reply_text(state->id, result));
}

}  // namespace ovra::shell
