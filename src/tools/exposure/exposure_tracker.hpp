#pragma once

#include "tools/exposure/exposure.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ovra::tools {

// The in-memory side of the untrusted-content rules: the session's exposure, the exposure of
// recent scheduled runs, the links the model has already seen and how often each scope used
// the seen-link waiver. Conversation exposures are persisted in ConnectorState instead.
struct ExposureRecords {
    static constexpr std::size_t kMaxRuns = 64;
    static constexpr std::size_t kMaxSeenLinks = 10000;
    static constexpr std::uint64_t kLinkBudget = 20;

    Exposure session;
    std::unordered_map<std::string, Exposure> runs;
    std::deque<std::string> run_order;  // oldest first
    std::unordered_set<std::string> seen_links;
    std::deque<std::string> seen_order;                          // oldest first
    std::unordered_map<std::string, std::uint64_t> link_budget;  // scope key -> waivers used
};

// The records behind their own mutex. A holder that failed leaves the records valid, so the
// mutex carries no poisoning.
class ExposureTracker {
public:
    class Access {
    public:
        ExposureRecords& operator*() const { return *m_records; }
        ExposureRecords* operator->() const { return m_records; }

    private:
        friend class ExposureTracker;
        Access(std::mutex& mutex, ExposureRecords& records) : m_lock(mutex), m_records(&records) {}
        std::unique_lock<std::mutex> m_lock;
        ExposureRecords* m_records;
    };

    Access lock() { return Access(m_mutex, m_records); }
    // Empties everything; the connector rebuild does this for each account.
    void clear() {
        auto access = lock();
        *access = ExposureRecords{};
    }

private:
    std::mutex m_mutex;
    ExposureRecords m_records;
};

}  // namespace ovra::tools
