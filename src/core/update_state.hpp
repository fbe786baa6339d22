#pragma once

#include <atomic>

namespace ovra::core {

// The updater's two flags. While update_required is set every command of the app answers
// "Update Ovra to continue" and nothing shows the main window. Read without ordering
// constraints: a late reader at worst lets one more call through.
struct UpdateState {
    std::atomic<bool> update_required{false};
    std::atomic<bool> update_check_started{false};
};

}  // namespace ovra::core
