/*
 * Each fake records what it is handed under its own mutex and hands back copies, so a test can
 * inspect it while pipeline code may still be running on other threads. RecordingSink pairs its
 * event list with a Notify generation, so wait_for can suspend until the n-th event of a name
 * arrives instead of sleeping in a loop. FakeConnector and FakeSession expose public fields and
 * atomic counters that the test sets before use and reads afterwards, and the connector answers
 * from those fields. tool() builds the definitions that a FakeConnector lists.
 */
#pragma once

// Small stand-ins for the tool pipeline's tests: a scriptable connector, an event recorder the
// test can wait on, a recording host and gate, and an account port.

#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "shell/event_sink.hpp"
#include "tools/rebuild/tool_services.hpp"
#include "tools/registry/connector.hpp"
#include "tools/registry/connector_state.hpp"
#include "tools/registry/registry_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ovra::tools::testing {

using namespace std::chrono_literals;

struct RecordedEvent {
    std::string name;
    json::Json payload;
};

class RecordingSink : public shell::EventSink {
public:
    // Appends under the lock and notifies only after the lock is released; any wait_task parked on
    // m_changed then rescans the list from a fresh copy.
    void emit(std::string_view event, const nlohmann::json& payload) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), payload});
        }
        m_changed.notify_all();
    }
    // The target argument is ignored, so directed events land in the same list as broadcasts, and
    // the call always reports success.
    Result<void> emit_to(std::string_view, std::string_view event, const nlohmann::json& payload) override {
        emit(event, payload);
        return {};
    }
    // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Keeps arrival order, so the index counts only events of this name: with events A, B, A,
    // payloads("A")[1] is the second A.
    std::vector<json::Json> payloads(std::string_view name) const {
        std::vector<json::Json> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    // The n-th (0-based) event of that name, waiting for it; fails the test after 5 s.
    json::Json wait_for(std::string_view name, std::size_t n = 0) {
        // On timeout the empty result becomes a non-fatal failure and a null payload is returned,
        // so the test body goes on.
        auto found = runtime::block_on(runtime::with_timeout(5s, wait_task(this, std::string(name), n)));
        if (!found) {
            ADD_FAILURE() << "no event " << name << " #" << n;
            return nullptr;
        }
        return *found;
    }

private:
    // The generation is read before the scan, so an emit that lands between the scan and the wait
    // has already moved it past `seen` and wait_past resumes at once; reading it after the scan
    // could miss that event.
    static runtime::Task<json::Json> wait_task(RecordingSink* self, std::string name, std::size_t n) {
        for (;;) {
            auto seen = self->m_changed.generation();
            auto list = self->payloads(name);
            // With n = 0, one matching event is enough.
            if (list.size() > n) co_return list[n];
            co_await self->m_changed.wait_past(seen);
        }
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
    runtime::Notify m_changed;
};

// A gate that answers a fixed decision and records what it was asked.
class RecordingGate : public ApprovalGate {
public:
    explicit RecordingGate(ApprovalDecision answer) : m_answer(answer) {}
    // Records "connector.tool" together with the reason, then answers the fixed decision without
    // suspending; the input and the last optional argument are ignored.
    runtime::Task<ApprovalDecision> request_approval(std::string connector_id, std::string tool_name, json::Json,
                                                     std::optional<ApprovalReason> reason,
                                                     std::optional<std::string>) override {
        {
            std::lock_guard lock(m_mutex);
            m_asked.push_back({connector_id + "." + tool_name, reason});
        }
        co_return m_answer;
    }
    struct Asked {
        // Connector id and tool name joined by a dot, for example "bash.run".
        std::string call;
        std::optional<ApprovalReason> reason;
    };
    std::vector<Asked> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    ApprovalDecision m_answer;
    mutable std::mutex m_mutex;
    std::vector<Asked> m_asked;
};

// Keeps every persisted snapshot and every changed id in call order, duplicates included, so tests
// can count writes and notifications.
class RecordingHost : public RegistryHost {
public:
    void persist_state(const ConnectorState& snapshot) override {
        std::lock_guard lock(m_mutex);
        m_persisted.push_back(snapshot);
    }
    void connector_changed(const std::string& id) override {
        std::lock_guard lock(m_mutex);
        m_changed.push_back(id);
    }
    std::vector<ConnectorState> persisted() const {
        std::lock_guard lock(m_mutex);
        return m_persisted;
    }
    std::vector<std::string> changed() const {
        std::lock_guard lock(m_mutex);
        return m_changed;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ConnectorState> m_persisted;
    std::vector<std::string> m_changed;
};

// Holds the id that active_account_id reports; set_active changes it directly for the test, while
// report_active_account changes it the way the pipeline would.
class FakeAccounts : public AccountPort {
public:
    explicit FakeAccounts(std::optional<std::string> active = std::nullopt) : m_active(std::move(active)) {}
    std::optional<std::string> active_account_id() const override {
        std::lock_guard lock(m_mutex);
        return m_active;
    }
    // Every reported id is logged first, including rejected ones. An id containing '.' clears the
    // active account and fails; any other id becomes the active account.
    runtime::Task<Result<void>> report_active_account(std::string user_id) override {
        {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(user_id);
            if (user_id.find('.') != std::string::npos) {
                m_active.reset();
                co_return fail("account id contains an unexpected character: '.'");
            }
            m_active = user_id;
        }
        co_return Result<void>{};
    }
    void set_active(std::optional<std::string> id) {
        std::lock_guard lock(m_mutex);
        m_active = std::move(id);
    }
    std::vector<std::string> reports() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_active;
    std::vector<std::string> m_reports;
};

// The defaults give an auto-approved tool with read_only unset and the description "d".
inline ToolDefinition tool(std::string name, ToolPolicy policy = ToolPolicy::AutoApprove,
                           std::optional<bool> read_only = std::nullopt, std::string description = "d") {
    ToolDefinition t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.read_only = read_only;
    t.policy = policy;
    return t;
}

// A connector whose every answer the test sets. Calls answer {"ok": tool} unless `on_call` says
// otherwise.
class FakeConnector : public Connector {
public:
    // When no list is given, the connector offers a single tool named "t".
    explicit FakeConnector(std::string id, std::vector<ToolDefinition> tools = {tool("t")})
        : m_id(std::move(id)), m_tools(std::move(tools)) {}

    std::string id() const override { return m_id; }
    ConnectorDescriptor descriptor() const override {
        ConnectorDescriptor d;
        d.id = m_id;
        d.display_name = m_id;
        return d;
    }
    std::vector<ToolDefinition> tools() const override {
        std::lock_guard lock(m_mutex);
        return m_tools;
    }
    // Counts each query in an atomic, which is mutable because the method is const, and returns
    // whatever not_ready holds; it is empty by default.
    std::optional<std::string> status() const override {
        ++status_asked;
        return not_ready;
    }
    bool is_trusted() const override { return trusted; }
    ToolHints tool_hints(std::string_view) const override { return hints; }
    bool is_read_only_call(std::string_view, const json::Json&) const override { return read_only_call; }
    // The counter is bumped before dispatch, so it counts every call whether on_call answers it or
    // not.
    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override {
        ++calls;
        if (on_call) co_return on_call(tool_name, input);
        co_return json::Json{{"ok", tool_name}};
    }
    // Both return raw pointers to objects the test owns; those objects must outlive the
    // connector's use of them.
    ConnectorSession* session() override { return session_impl; }
    ConnectorCredentials* credentials() override { return credentials_impl; }

    void set_tools(std::vector<ToolDefinition> tools) {
        std::lock_guard lock(m_mutex);
        m_tools = std::move(tools);
    }

    // These knobs are set by the test before the connector is used. Only status_asked and calls
    // are atomic; the other fields are read without any lock.
    std::optional<std::string> not_ready;
    bool trusted = true;
    ToolHints hints;
    bool read_only_call = false;
    std::function<ToolResult(const std::string&, const json::Json&)> on_call;
    ConnectorSession* session_impl = nullptr;
    ConnectorCredentials* credentials_impl = nullptr;
    mutable std::atomic<int> status_asked{0};
    std::atomic<int> calls{0};

private:
    std::string m_id;
    mutable std::mutex m_mutex;
    std::vector<ToolDefinition> m_tools;
};

// open counts every attempt, failed ones included, and fails with open_error when it is set; close
// only counts.
class FakeSession : public ConnectorSession {
public:
    runtime::Task<std::expected<void, ToolError>> open() override {
        ++opened;
        if (open_error) co_return std::unexpected(*open_error);
        co_return std::expected<void, ToolError>{};
    }
    runtime::Task<void> close() override {
        ++closed;
        co_return;
    }
    std::optional<ToolError> open_error;
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
};

}  // namespace ovra::tools::testing
