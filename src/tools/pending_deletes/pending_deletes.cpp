/*
 * Keeps the keyring item accounts whose delete is still owed in a JSON array file, read whole,
 * changed and written back under one process-wide mutex. The file's path is built from a
 * configuration folder recorded once and held behind a second mutex. Adding and forgetting write
 * only when the set actually changes, and an empty set removes the file instead of writing an
 * empty array.
 */
#include "tools/pending_deletes/pending_deletes.hpp"

#include "common/files.hpp"
#include "common/json.hpp"

#include <cerrno>
#include <cstdio>

namespace ovra::tools::pending_deletes {
namespace {

std::mutex g_path_mutex;
std::optional<fs::path> g_path;

// Only strict JSON is accepted, and it must be an array of strings; any other element fails with
// the expected type named. Duplicate strings collapse into one entry of the set.
Result<PendingSet> parse(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->is_array()) return fail(json::invalid_type(*parsed, "a sequence"));
    PendingSet set;
    for (const auto& element : *parsed) {
        if (!element.is_string()) return fail(json::invalid_type(element, "a string"));
        set.insert(element.get<std::string>());
    }
    return set;
}

}  // namespace

void record_config_dir(const fs::path& config_dir) {
    std::lock_guard lock(g_path_mutex);
    g_path = config_dir / kFileName;
}

std::optional<fs::path> pending_deletes_path() {
    std::lock_guard lock(g_path_mutex);
    return g_path;
}

std::mutex& pending_deletes_lock() {
    // The mutex is allocated once and never freed, so code that runs during static destruction at
    // exit can still take it.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

Result<PendingSet> read_pending_deletes(const fs::path& path) {
    auto bytes = files::read_if_exists(path);
    if (!bytes) return fail("could not read pending secret deletes: " + bytes.error().message);
    // A file that does not exist reads as the empty set rather than an error.
    if (!*bytes) return PendingSet{};
    auto set = parse(**bytes);
    if (!set) return fail("could not read pending secret deletes: " + set.error().message);
    return std::move(*set);
}

Result<void> write_pending_deletes(const fs::path& path, const PendingSet& set) {
    if (set.empty()) {
        // A file that is already gone counts as removed.
        if (std::remove(path.c_str()) != 0 && errno != ENOENT)
            return fail("could not update pending secret deletes: " + files::os_error_text(errno));
        return {};
    }
    if (path.has_parent_path()) {
        auto made = files::create_dirs(path.parent_path());
        if (!made) return std::unexpected(std::move(made.error()));
    }
    json::Json list = json::Json::array();
    for (const auto& account : set) list.push_back(account);
    auto written = files::write_atomic(path, json::to_pretty(list));
    if (!written) return fail("could not record pending secret delete: " + written.error().message);
    return {};
}

Result<void> add_pending_delete(const fs::path& path, const std::string& account) {
    std::lock_guard lock(pending_deletes_lock());
    OVRA_TRY(PendingSet set, read_pending_deletes(path));
    // insert reports false for an account already listed, and the file is then left untouched.
    if (!set.insert(account).second) return {};
    return write_pending_deletes(path, set);
}

Result<void> forget_pending_delete(const fs::path& path, const std::string& account) {
    std::lock_guard lock(pending_deletes_lock());
    OVRA_TRY(PendingSet set, read_pending_deletes(path));
    // Nothing is written when the account was not listed, so a missing file is never created here.
    if (set.erase(account) == 0) return {};
    return write_pending_deletes(path, set);
}

namespace testing {
void clear_config_dir() {
    std::lock_guard lock(g_path_mutex);
    g_path.reset();
}
}  // namespace testing

}  // namespace ovra::tools::pending_deletes
