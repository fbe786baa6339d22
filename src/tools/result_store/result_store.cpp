#include "tools/result_store/result_store.hpp"

#include "common/random.hpp"
#include "common/utf8.hpp"

#include <exception>
#include <utility>

namespace ovra::tools {
namespace {

constexpr std::string_view kExpiredSession =
    "Tool result belongs to an expired account session. Do not repeat a write to recover its output.";

}  // namespace

ResultStore::Access::Access(ResultStore* owner, std::unique_lock<std::mutex> lock)
    : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}

ResultStore::Access::~Access() {
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
}

ResultStore::ResultStore(std::size_t capacity) { m_contents.capacity = capacity; }

ResultStore::Access ResultStore::lock() {
    std::unique_lock lock(m_mutex);
    if (m_poisoned) {
        // A holder failed half way: start over with a new session, keeping whether an account is
        // signed in, so no reference into possibly broken contents survives.
        m_contents.entries.clear();
        m_contents.used = 0;
        ++m_contents.session;
        m_poisoned = false;
    }
    return Access(this, std::move(lock));
}

std::uint64_t ResultStore::session() { return lock()->session; }

bool ResultStore::is_active() { return lock()->active; }

std::expected<void, ToolError> check_result_session(const ResultStore::Contents& contents, std::uint64_t session) {
    if (!contents.active || contents.session != session)
        return std::unexpected(ToolError::invalid_input(std::string(kExpiredSession)));
    return {};
}

void reset_result_store(ResultStore& store, bool account_present) {
    auto contents = store.lock();
    ++contents->session;
    contents->active = account_present;
    contents->entries.clear();
    contents->used = 0;
}

}  // namespace ovra::tools
