#pragma once

#include "tools/keychain/keychain_backend.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ovra::testing {

// An in-memory keyring: items by account, injectable failures per operation, a log of every
// call, and an optional gate that holds calls until the test opens it.
class FakeKeychainBackend final : public tools::keychain::KeychainBackend {
public:
    using Failure = tools::keychain::KeychainFailure;

    // An injected read failure wins over a stored item. An absent account reports ItemMissing with
    // an empty detail.
    std::expected<std::string, Failure> read(const std::string& account,
                                             std::optional<std::chrono::milliseconds> limit) override {
        enter("read " + account);
        std::lock_guard lock(m_mutex);
        if (m_read_failure) return std::unexpected(*m_read_failure);
        auto it = m_items.find(account);
        if (it == m_items.end()) return std::unexpected(Failure{tools::keychain::FailureKind::ItemMissing, {}});
        return it->second;
    }
    std::expected<void, Failure> write(const std::string& account, std::string_view secret) override {
        enter("write " + account);
        std::lock_guard lock(m_mutex);
        if (m_write_failure) return std::unexpected(*m_write_failure);
        m_items[account] = std::string(secret);
        return {};
    }
    std::expected<void, Failure> remove(const std::string& account) override {
        enter("remove " + account);
        std::lock_guard lock(m_mutex);
        if (m_remove_failure) return std::unexpected(*m_remove_failure);
        // Removing an account that is not stored also reports ItemMissing.
        if (m_items.erase(account) == 0) return std::unexpected(Failure{tools::keychain::FailureKind::ItemMissing, {}});
        return {};
    }
    // Named accounts come first in map key order, then one nullopt for each unnamed item added.
    std::expected<std::vector<std::optional<std::string>>, Failure> list_accounts() override {
        enter("list");
        std::lock_guard lock(m_mutex);
        if (m_list_failure) return std::unexpected(*m_list_failure);
        std::vector<std::optional<std::string>> out;
        for (const auto& [account, secret] : m_items) out.push_back(account);
        for (int i = 0; i < m_unnamed_items; ++i) out.push_back(std::nullopt);
        return out;
    }

    // put and the other helpers skip enter, so they are not logged and are never held by the gate.
    void put(const std::string& account, const std::string& secret) {
        std::lock_guard lock(m_mutex);
        m_items[account] = secret;
    }
    std::map<std::string, std::string> items() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Passing std::nullopt clears the injected failure again.
    void fail_reads(std::optional<Failure> f) {
        std::lock_guard lock(m_mutex);
        m_read_failure = std::move(f);
    }
    void fail_writes(std::optional<Failure> f) {
        std::lock_guard lock(m_mutex);
        m_write_failure = std::move(f);
    }
    void fail_removes(std::optional<Failure> f) {
        std::lock_guard lock(m_mutex);
        m_remove_failure = std::move(f);
    }
    void fail_lists(std::optional<Failure> f) {
        std::lock_guard lock(m_mutex);
        m_list_failure = std::move(f);
    }
    void add_unnamed_item() {
        std::lock_guard lock(m_mutex);
        ++m_unnamed_items;
    }

    // While closed, every call blocks after it was logged.
    void close_gate() {
        std::lock_guard lock(m_mutex);
        m_gate_open = false;
    }
    // notify_all runs after the lock is released, so the woken calls can take the mutex at once.
    void open_gate() {
        {
            std::lock_guard lock(m_mutex);
            m_gate_open = true;
        }
        m_changed.notify_all();
    }
    // Waits until `count` calls have been made (they may be blocked at the gate).
    void wait_for_calls(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // Counts logged calls, including ones still held at the gate, because enter logs before
        // waiting.
        m_changed.wait(lock, [&] { return m_calls.size() >= count; });
    }

private:
    // The call is logged and announced before the gate wait. That is what lets a test see a call
    // that is held at the gate. The wait releases the mutex, so other calls can log while this one
    // is held.
    void enter(std::string call) {
        std::unique_lock lock(m_mutex);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_gate_open; });
    }

    // mutable so the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_gate_open = true;
    std::map<std::string, std::string> m_items;
    std::vector<std::string> m_calls;
    // An engaged failure is returned by every later call of that operation until it is cleared.
    std::optional<Failure> m_read_failure, m_write_failure, m_remove_failure, m_list_failure;
    int m_unnamed_items = 0;
};

}  // namespace ovra::testing
