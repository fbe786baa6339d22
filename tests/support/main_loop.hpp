#pragma once

#include <glib.h>

#include <atomic>
#include <functional>

namespace ovra::testing {

// Runs the default main context until `done` holds or `seconds` pass; what `done` says then.
// Conditions outside the loop (a file, another thread) are looked at again every 10 ms.
inline bool pump_until(const std::function<bool()>& done, int seconds = 10) {
    std::atomic<bool> expired = false;
    guint watchdog = g_timeout_add_seconds(
        seconds,
        [](gpointer flag) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return G_SOURCE_REMOVE;
        },
        &expired);
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    if (!expired) g_source_remove(watchdog);
    return done();
}

}  // namespace ovra::testing
