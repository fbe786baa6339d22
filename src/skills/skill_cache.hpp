#pragma once

// The skill runtime cache: bundles of files that the page syncs for the signed-in account,
// published under the app's data folder, one directory per synced revision. A bundle's
// directory lives as long as someone holds it: the cache's index, or a script execution that
// started before the bundle was replaced.

#include "common/error.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::skills {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxFiles = 201;
inline constexpr std::size_t kMaxFileBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kMaxBundleBytes = 30 * 1024 * 1024;
inline constexpr std::size_t kMaxEncodedFileBytes = 6'990'508;  // the Base64 length of 5 MiB

// One published bundle; immutable. Its directory is removed when the last holder lets go.
struct CachedSkillBundle {
    std::string revision;
    fs::path dir;
    fs::path runtime_root;

    CachedSkillBundle(std::string revision, fs::path dir, fs::path runtime_root)
        : revision(std::move(revision)), dir(std::move(dir)), runtime_root(std::move(runtime_root)) {}
    CachedSkillBundle(const CachedSkillBundle&) = delete;
    CachedSkillBundle& operator=(const CachedSkillBundle&) = delete;
    ~CachedSkillBundle();
};

struct CacheFile {
    std::string path;  // relative to the bundle root
    std::string data;  // standard Base64
};

// Application state; one per process.
class SkillCache {
public:
    struct Contents {
        fs::path runtime_dir;
        std::optional<std::string> account;
        std::map<std::string, std::shared_ptr<CachedSkillBundle>> bundles;
        bool available = false;
    };

    // Held while a command works on the cache. A holder that leaves by an exception marks the
    // lock poisoned.
    class Lock {
    public:
        Lock(Lock&&) noexcept = default;
        ~Lock();
        Contents& operator*() const { return m_owner->m_contents; }
        Contents* operator->() const { return &m_owner->m_contents; }

    private:
        friend class SkillCache;
        Lock(SkillCache* owner, std::unique_lock<std::mutex> lock);
        SkillCache* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    // Wipes the runtime folder first: nothing of an earlier run is trusted. Blocking.
    static std::shared_ptr<SkillCache> create(fs::path runtime_dir, std::optional<std::string> account);
    SkillCache(const SkillCache&) = delete;
    SkillCache& operator=(const SkillCache&) = delete;
    // Wipes the runtime folder once more unless the lock is poisoned.
    ~SkillCache();

    // "Skill cache unavailable" when the lock is poisoned.
    Result<Lock> lock();
    // For the account reset, which goes ahead whatever an earlier holder left.
    Lock lock_even_if_poisoned();
    void poison();

private:
    SkillCache() = default;
    std::mutex m_mutex;
    bool m_poisoned = false;
    Contents m_contents;
};

// Guards shared by the skill commands.
Result<void> check_skill_caller(std::string_view webview_label);
Result<void> check_skill_cache_account(const SkillCache::Contents& cache, const std::optional<std::string>& active,
                                       const std::string& account_id);
bool validate_skill_file_path(std::string_view text);

std::string sha256_hex(std::string_view text);
// Creates the folder (0700) and refuses anything at the path that is not a real folder.
Result<void> ensure_skill_runtime_dir(const fs::path& path);
// Removes a file, a link or a whole tree; links are never followed. A missing path is fine.
Result<void> remove_cached_skill(const fs::path& path);
// Removes a released bundle's directory after checking that it lies where the cache put it;
// failures are only logged.
void retire_skill_bundle(const CachedSkillBundle& bundle);

// The account of the cache becomes `account`; any change wipes the runtime folder and forgets
// every bundle. Blocking.
void clear_skill_runtime_cache(SkillCache& cache, const std::optional<std::string>& account);

// The checks and file work of skill_sync_bundle after the caller and account id were checked.
// Blocking.
Result<void> sync_skill_bundle(SkillCache& cache, const std::optional<std::string>& active,
                               const std::string& account_id, const std::string& skill_id,
                               const std::string& revision, const std::vector<CacheFile>& files);
// Keeps the listed skills and releases every other bundle. Blocking.
Result<void> retain_skills(SkillCache& cache, const std::optional<std::string>& active, const std::string& account_id,
                           const std::vector<std::string>& skill_ids);

}  // namespace ovra::skills
