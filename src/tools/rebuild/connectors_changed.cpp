#include "tools/rebuild/connectors_changed.hpp"

#include <atomic>
#include <cstdint>

namespace ovra::tools::rebuild {
namespace {

std::atomic<std::uint64_t> g_connectors_changed_seq{0};

runtime::Task<void> emit_connectors_changed_later(std::shared_ptr<shell::EventSink> events, runtime::Duration delay,
                                                  std::uint64_t seq) {
    co_await runtime::sleep_for(delay);
    if (g_connectors_changed_seq.load() != seq || !events) co_return;
    try {
        events->emit("connectors:changed", nullptr);
    } catch (...) {
        // An event the page misses is refetched with the next change; nothing to undo here.
    }
}

}  // namespace

runtime::TaskHandle spawn_connectors_changed(std::shared_ptr<shell::EventSink> events, runtime::Duration delay) {
    std::uint64_t seq = g_connectors_changed_seq.fetch_add(1) + 1;
    return runtime::spawn(emit_connectors_changed_later(std::move(events), delay, seq));
}

}  // namespace ovra::tools::rebuild
