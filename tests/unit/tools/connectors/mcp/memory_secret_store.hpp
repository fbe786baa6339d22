/*
 * Each of the three SecretStore operations first goes through record, which waits out any
 * configured delay, logs the call as "<verb> <key>" and decides whether it fails, before the item
 * map is touched. put and items skip that log, so tests can seed and inspect stored secrets
 * without adding entries to calls. All state sits behind one mutex, so the store can be used from
 * several threads.
 */
#pragma once

// An in-memory secret store for the MCP tests: items by key, a log of every call, and a key
// whose operations fail.

#include "tools/keychain/secret_store.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovra::tools::connectors::mcp::testing {

class MemorySecretStore final : public keychain::SecretStore {
public:
    runtime::Task<Result<void>> store(std::string key, std::string secret) override {
        // A failure returns before the map changes, so a failed store leaves any earlier value in
        // place.
        if (auto failed = record("store " + key, key)) co_return fail(*failed);
        std::lock_guard lock(m_mutex);
        m_items[key] = secret;
        co_return Result<void>();
    }
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override {
        if (auto failed = record("load " + key, key)) co_return fail(*failed);
        std::lock_guard lock(m_mutex);
        auto it = m_items.find(key);
        // A missing key is a success holding an empty optional, which is different from a failure.
        if (it == m_items.end()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(it->second);
    }
    runtime::Task<Result<void>> remove(std::string key) override {
        if (auto failed = record("remove " + key, key)) co_return fail(*failed);
        std::lock_guard lock(m_mutex);
        m_items.erase(key);
        co_return Result<void>();
    }

    // Seeds an item without recording a call and without ever failing.
    void put(const std::string& key, const std::string& value) {
        std::lock_guard lock(m_mutex);
        m_items[key] = value;
    }
    // Returns a copy taken under the lock, so later calls do not change what the test is
    // inspecting.
    std::map<std::string, std::string> items() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear_calls() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    // Every call takes this long (blocking its thread) before it answers.
    void set_delay(std::chrono::milliseconds delay) {
        std::lock_guard lock(m_mutex);
        m_delay = delay;
    }
    // Every operation on this key fails with "keyring said no"; nothing: none fails.
    void fail_key(std::optional<std::string> key) {
        std::lock_guard lock(m_mutex);
        m_failing = std::move(key);
    }

private:
    // The delay is read under the lock but slept outside it, so other threads can still reach the
    // store during the sleep. A failing call is still logged, and the key "*" makes every key
    // fail.
    std::optional<std::string> record(std::string call, const std::string& key) {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(m_mutex);
            delay = m_delay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        if (m_failing && (*m_failing == key || *m_failing == "*")) return std::string("keyring said no");
        return std::nullopt;
    }

    // Mutable so the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_items;
    std::vector<std::string> m_calls;
    std::optional<std::string> m_failing;
    std::chrono::milliseconds m_delay{0};
};

}  // namespace ovra::tools::connectors::mcp::testing
