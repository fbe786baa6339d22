#pragma once

// What this process holds right now, read from /proc: its threads, its open descriptors and its
// address space; and a sampler that keeps the highest counts while something runs.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace ovra::test {

inline int thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

// The size of the address space, as the RLIMIT_AS limit counts it.
inline long long virtual_memory_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) * 1024;
    return 0;
}

// The memory this process holds now, and the most it held since the last reset_peak_resident():
// what a test sees a peer make it grow by, whatever was freed before.
inline long long resident_bytes(const char* field = "VmRSS:") {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size())) * 1024;
    return 0;
}
inline void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
inline long long peak_resident_bytes() {
    return resident_bytes("VmHWM:");
}

// Without the descriptor of the listing itself.
inline int open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;
}

// Samples every millisecond on a thread of its own, from construction to stop(); its own thread
// is counted in the figures from the start, so differences to `threads_at_start` are the code's.
class UsagePeaks {
public:
    UsagePeaks() : m_sampler([this] { sample(); }) {
        while (!m_started.load()) std::this_thread::yield();
    }
    ~UsagePeaks() { stop(); }

    void stop() {
        if (m_stop.exchange(true)) return;
        m_sampler.join();
    }
    // The figures when sampling began, and the highest seen since.
    int threads_at_start() const { return m_threads_start; }
    int descriptors_at_start() const { return m_descriptors_start; }
    int peak_threads() const { return m_threads_peak.load(); }
    int peak_descriptors() const { return m_descriptors_peak.load(); }

private:
    void sample() {
        m_threads_start = thread_count();
        m_descriptors_start = open_descriptor_count();
        m_threads_peak = m_threads_start;
        m_descriptors_peak = m_descriptors_start;
        m_started.store(true);
        while (!m_stop.load()) {
            m_threads_peak = std::max(m_threads_peak.load(), thread_count());
            m_descriptors_peak = std::max(m_descriptors_peak.load(), open_descriptor_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int m_threads_start = 0;
    int m_descriptors_start = 0;
    std::atomic<int> m_threads_peak{0};
    std::atomic<int> m_descriptors_peak{0};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stop{false};
    std::thread m_sampler;
};

}  // namespace ovra::test
