#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// Keyring deletes that could not be carried out yet: their item accounts wait in
// "pending_secret_deletes.json" in the configuration folder until a later delete, store or
// load of the same item settles them. Only the keychain jobs touch the file, one at a time
// behind the keychain queue.
namespace ovra::tools::pending_deletes {

namespace fs = std::filesystem;

// Item accounts ("connector:{account id}:{key}") in ascending byte order.
using PendingSet = std::set<std::string>;

inline constexpr const char* kFileName = "pending_secret_deletes.json";

// Recorded once by the setup step; without it there is no path and loads refuse to run.
void record_config_dir(const fs::path& config_dir);
// The file's path, or nothing when no configuration folder was recorded.
std::optional<fs::path> pending_deletes_path();

// Guards every read-change-write of the file. Always taken after the keychain queue.
std::mutex& pending_deletes_lock();

// Call with the lock held. A missing file is the empty set; otherwise "could not read
// pending secret deletes: {e}".
Result<PendingSet> read_pending_deletes(const fs::path& path);
// Call with the lock held. An empty set removes the file ("could not update pending secret
// deletes: {e}"); otherwise the folder is created (its error text alone) and the file
// replaced atomically ("could not record pending secret delete: {e}").
Result<void> write_pending_deletes(const fs::path& path, const PendingSet& set);

// Take the lock; read, insert, and write only when the account was not listed yet.
Result<void> add_pending_delete(const fs::path& path, const std::string& account);
// Take the lock; read, remove, and write only when the account was listed.
Result<void> forget_pending_delete(const fs::path& path, const std::string& account);

namespace testing {
// Forgets the recorded folder, as if the setup step could not learn it.
void clear_config_dir();
}  // namespace testing

}  // namespace ovra::tools::pending_deletes
