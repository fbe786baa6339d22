/*
 * Keeps per-account skill bundles on disk under a runtime directory and tracks them in a
 * mutex-guarded SkillCache. sync_skill_bundle decodes and checks the sent files, writes them into
 * a staging folder, renames it to a fresh published name and stores a CachedSkillBundle in the
 * map; retain_skills drops entries, and clear_skill_runtime_cache wipes everything when the
 * account changes. Each CachedSkillBundle tries to delete its own folder when its last shared_ptr
 * goes, so a script still holding one keeps its files. An exception while a Lock holds the mutex
 * poisons the cache: lock then fails and the destructor leaves the disk alone.
 */
#include "skills/skill_cache.hpp"

#include "common/log.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>

// Ends the function with the error of a step that answers nothing on success.
#define OVRA_CHECK(expr)                                                         \
    do {                                                                         \
        auto ovra_check_ = (expr);                                               \
        if (!ovra_check_) return std::unexpected(std::move(ovra_check_).error()); \
    } while (0)

namespace ovra::skills {
namespace {

auto skills_log() {
    return log::get("ovra_lib::skills");
}

// Full Unicode lowercase mapping, as a case-insensitive file system compares names.
std::string lowercase(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    // A null result from GLib becomes an empty string; GLib's buffer is freed once copied.
    std::string out = lowered ? lowered : "";
    g_free(lowered);
    return out;
}

// Canonical, padded standard Base64 only: libsodium stops at the first character it cannot
// use (whitespace included), so the end pointer must have reached the end.
std::optional<std::string> decode_base64(std::string_view text) {
    // Three output bytes per four input characters plus slack; the exact count comes back in
    // length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // For example "QQ==\n": decoding stops at the newline, end falls short, and the text is
    // refused.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    // Non-zero leftover bits would let two texts stand for the same bytes.
    std::string again(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(out.data()), length,
                      sodium_base64_VARIANT_ORIGINAL);
    again.resize(again.size() - 1);  // the terminating NUL
    // Requiring the re-encoded text to equal the input accepts only the one canonical spelling of
    // each byte string.
    if (again != text) return std::nullopt;
    return out;
}

bool reserved_stem(std::string_view component) {
    // Only the part before the first dot counts, so "con.txt" and "CON.tar.gz" both give the stem
    // "CON"; only ASCII letters are uppercased.
    std::string stem(component.substr(0, component.find('.')));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    // For example "COM1" and "lpt9" are reserved, while "COM10", with a two-character tail, and
    // "COM0" are not.
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
    std::string_view tail = std::string_view(stem).substr(3);
    return (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') || tail == "\u00b9" || tail == "\u00b2" ||
           tail == "\u00b3";
}

bool valid_component(std::string_view component) {
    // Components come from splitting on '/', so an empty one means a leading, trailing or doubled
    // slash.
    if (component.empty() || component == "." || component == "..") return false;
    // Names such as "notes." or "notes " are refused.
    if (component.back() == '.' || component.back() == ' ') return false;
    for (std::size_t i = 0; i < component.size();) {
        char32_t c = utf8::decode_at(component, i);
        // Refuses C0 controls, DEL and the C1 range.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        if (c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
    }
    return !reserved_stem(component);
}

struct Metadata {
    bool exists = false;
    bool directory = false;
    int error = 0;
};
Metadata metadata_of(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder reports exists but not directory.
    if (::lstat(path.c_str(), &st) == 0) return {true, S_ISDIR(st.st_mode), 0};
    // errno is kept so callers can tell a missing path (ENOENT) from other failures.
    return {false, false, errno};
}

Result<void> write_file(const fs::path& target, const std::string& bytes) {
    // O_EXCL fails when anything already exists at target and O_NOFOLLOW refuses a final link, so
    // files are only ever created fresh.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail("Could not write cached skill");
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // Interrupted writes retry; short writes carry on from the bytes written so far.
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, which also ends the loop.
        if (n <= 0) {
            ::close(fd);
            return fail("Could not write cached skill");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail("Could not write cached skill");
    return {};
}

Result<void> write_cached_skill(const std::map<std::string, std::string>& files, const fs::path& staging,
                                const fs::path& published) {
    for (const auto& [relative, bytes] : files) {
        // Parent folders are created before each file.
        fs::path target = staging / relative;
        OVRA_CHECK(ensure_skill_runtime_dir(target.parent_path()));
        OVRA_CHECK(write_file(target, bytes));
    }
    // The bundle appears under published in one rename, so that name never refers to a partly
    // written folder.
    if (::rename(staging.c_str(), published.c_str()) != 0) return fail("Could not publish cached skill");
    return {};
}

// The kept files, by the bytes of their paths, after every per-entry check.
Result<std::map<std::string, std::string>> decode_files(const std::vector<CacheFile>& files) {
    // A bundle needs between one and kMaxFiles entries.
    if (files.empty() || files.size() > kMaxFiles) return fail("Invalid skill file count");
    std::map<std::string, std::string> kept;
    std::set<std::string> lowered_paths;
    std::size_t total = 0;
    for (const CacheFile& file : files) {
        if (!validate_skill_file_path(file.path)) return fail("Invalid skill file path");
        // For example "Readme.md" after "README.md" lowercases to the same key and is refused as a
        // duplicate.
        if (!lowered_paths.insert(lowercase(file.path)).second) return fail("Duplicate skill file path");
        // The encoded size is capped first, so oversized text is never decoded.
        if (file.data.size() > kMaxEncodedFileBytes) return fail("Skill file exceeds runtime size limit");
        auto bytes = decode_base64(file.data);
        if (!bytes) return fail("Invalid skill file data");
        total += bytes->size();
        // total sums the decoded sizes so far; the call fails as soon as the running sum passes
        // kMaxBundleBytes.
        if (bytes->size() > kMaxFileBytes || total > kMaxBundleBytes)
            return fail("Skill bundle exceeds runtime size limit");
        kept.insert_or_assign(file.path, std::move(*bytes));
    }
    // A file and a folder, or two folders, whose names differ only in case would collide on a
    // case-insensitive file system.
    std::map<std::string, std::string> folders;  // lowercased → spelling
    for (const auto& [path, bytes] : kept) {
        // Walks each ancestor folder: "a/b/c.md" visits "a/b" and then "a", stopping at the empty
        // parent of "a".
        for (fs::path ancestor = fs::path(path).parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
            std::string spelling = ancestor.string();
            std::string lowered = lowercase(spelling);
            // For example a file "docs" and a file "Docs/x.md": the folder "Docs" lowercases to a
            // kept file's path.
            if (lowered_paths.contains(lowered)) return fail("Conflicting skill paths");
            auto [it, inserted] = folders.emplace(lowered, spelling);
            // For example "Docs/a.md" and "docs/b.md" spell the same folder two ways.
            if (!inserted && it->second != spelling) return fail("Conflicting skill paths");
        }
    }
    return kept;
}

}  // namespace

CachedSkillBundle::~CachedSkillBundle() {
    // Runs when the last shared_ptr goes, whether the map's or a running script's; failures are
    // only logged.
    retire_skill_bundle(*this);
}

SkillCache::Lock::Lock(SkillCache* owner, std::unique_lock<std::mutex> lock)
    : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}

SkillCache::Lock::~Lock() {
    // owns_lock is false for a moved-from Lock, so only the Lock that holds the mutex poisons the
    // cache on unwind.
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
}

std::shared_ptr<SkillCache> SkillCache::create(fs::path runtime_dir, std::optional<std::string> account) {
    std::shared_ptr<SkillCache> cache(new SkillCache());
    // Leftovers from an earlier run are removed at start; when that fails, available is false and
    // account checks refuse while it stays so.
    cache->m_contents.available = remove_cached_skill(runtime_dir).has_value();
    cache->m_contents.runtime_dir = std::move(runtime_dir);
    cache->m_contents.account = std::move(account);
    return cache;
}

SkillCache::~SkillCache() {
    // A poisoned cache may have stopped mid-change, so the runtime directory is left untouched.
    if (!m_poisoned) (void)remove_cached_skill(m_contents.runtime_dir);
}

Result<SkillCache::Lock> SkillCache::lock() {
    std::unique_lock lock(m_mutex);
    // Checked after the mutex is taken, so a poison set by a previous holder is seen before
    // contents are touched.
    if (m_poisoned) return fail("Skill cache unavailable");
    return Lock(this, std::move(lock));
}

SkillCache::Lock SkillCache::lock_even_if_poisoned() {
    // Serves work that must go on after poisoning, such as clearing on an account change.
    return Lock(this, std::unique_lock(m_mutex));
}

void SkillCache::poison() {
    // Taking the mutex makes this wait for any current holder, so the flag is set between lock
    // sessions.
    std::lock_guard lock(m_mutex);
    m_poisoned = true;
}

Result<void> check_skill_caller(std::string_view webview_label) {
    // Only the main web view passes; any other label fails.
    if (webview_label != "ovra-window") return fail("Skill cache requires the main webview");
    return {};
}

Result<void> check_skill_cache_account(const SkillCache::Contents& cache, const std::optional<std::string>& active,
                                       const std::string& account_id) {
    if (!cache.available) return fail("Skill runtime cache is unavailable");
    // Both the cache's account and the active one must equal account_id; an empty optional never
    // equals a string, so no active account always refuses.
    if (cache.account != account_id || active != account_id)
        return fail("Skill cache account does not match the active account");
    return {};
}

bool validate_skill_file_path(std::string_view text) {
    // For example "scripts/run.sh" passes, while "/run.sh", "a//b" and "a/" each hold an empty
    // component and fail.
    if (text.empty() || text.size() > 1024) return false;
    std::size_t start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        auto component = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!valid_component(component)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest sets length to 32 for SHA-256, giving 64 hex characters, high nibble first.
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

Result<void> ensure_skill_runtime_dir(const fs::path& path) {
    fs::path prefix;
    // Creates each prefix in turn with mode 0700; an existing entry is accepted at this stage.
    for (const auto& component : path) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail("Could not create skill runtime directory");
    }
    // Only the final path is checked, with lstat, so a link there is refused even if it points to
    // a folder.
    Metadata meta = metadata_of(path);
    if (!meta.exists) return fail("Could not inspect skill runtime directory");
    if (!meta.directory) return fail("Skill runtime directory must not be a link");
    return {};
}

Result<void> remove_cached_skill(const fs::path& path) {
    Metadata meta = metadata_of(path);
    if (!meta.exists) {
        // A missing path counts as removed already.
        if (meta.error == ENOENT) return {};
        return fail("Could not inspect cached skill");
    }
    // The metadata came from lstat, so a link at path takes the fs::remove branch and only the
    // link goes.
    std::error_code ec;
    // remove_all removes links inside the tree as links; it never follows them.
    if (meta.directory) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) return fail("Could not remove cached skill");
    return {};
}

void retire_skill_bundle(const CachedSkillBundle& bundle) {
    auto retire = [&]() -> Result<void> {
        // The bundle must sit at runtime_root/<account folder>/<bundle folder>; any other layout
        // is refused rather than deleted.
        fs::path parent = bundle.dir.parent_path();
        if (parent.empty() || parent == bundle.dir) return fail("Invalid cached skill path");
        fs::path grandparent = parent.parent_path();
        if (grandparent.empty() || grandparent == parent || grandparent != bundle.runtime_root)
            return fail("Cached skill is outside the runtime directory");
        // Both the runtime root and the account folder must be real folders, checked without
        // following links.
        for (const fs::path& folder : {bundle.runtime_root, parent}) {
            Metadata meta = metadata_of(folder);
            if (!meta.exists) {
                if (meta.error == ENOENT) return {};  // wiped already
                return fail("Could not inspect cached skill directory");
            }
            if (!meta.directory) return fail("Cached skill directory must not be a link");
        }
        return remove_cached_skill(bundle.dir);
    };
    // A destructor cannot report failure, so a failed retirement is only logged and the folder
    // stays.
    if (!retire()) skills_log()->warn("Could not remove retired skill bundle");
}

void clear_skill_runtime_cache(SkillCache& cache, const std::optional<std::string>& account) {
    // Released outside the lock's scope would be fine too; here they go under it, as a sync's do.
    auto contents = cache.lock_even_if_poisoned();
    // The same account, two empty values included, keeps the cache as it is.
    if (contents->account == account) return;
    // The whole runtime directory goes first; clearing the map then destroys bundles no script
    // holds, and their retirement finds the root missing and returns quietly.
    contents->available = remove_cached_skill(contents->runtime_dir).has_value();
    if (!contents->available) skills_log()->warn("Could not clear skill runtime cache");
    contents->bundles.clear();
    contents->account = account;
}

Result<void> sync_skill_bundle(SkillCache& cache, const std::optional<std::string>& active,
                               const std::string& account_id, const std::string& skill_id,
                               const std::string& revision, const std::vector<CacheFile>& files) {
    // Checked before locking; an empty revision is allowed, an empty skill id is not.
    if (skill_id.empty() || skill_id.size() > 128 || revision.size() > 128) return fail("Invalid skill cache entry");
    OVRA_TRY(auto contents, cache.lock());
    OVRA_CHECK(check_skill_cache_account(*contents, active, account_id));
    // Same id and revision: nothing is written again.
    if (auto it = contents->bundles.find(skill_id); it != contents->bundles.end() && it->second->revision == revision)
        return {};
    OVRA_TRY(auto kept, decode_files(files));

    OVRA_CHECK(ensure_skill_runtime_dir(contents->runtime_dir));
    // Folder names are SHA-256 hex digests, so any id gives a fixed 64-character hex name.
    const fs::path account_dir = contents->runtime_dir / sha256_hex(account_id);
    OVRA_CHECK(ensure_skill_runtime_dir(account_dir));
    // A fresh UUID suffix gives each sync its own folder, so a replaced bundle's folder still in
    // use is never overwritten.
    const fs::path published = account_dir / (sha256_hex(skill_id) + "-" + random::uuid_v4());
    const fs::path staging = account_dir / ("staging-" + random::uuid_v4());
    OVRA_CHECK(ensure_skill_runtime_dir(staging));
    // On failure the staging folder is removed before the error is returned.
    if (auto written = write_cached_skill(kept, staging, published); !written) {
        (void)remove_cached_skill(staging);
        return written;
    }
    // The bundle this replaces is released here; it is retired now unless a script still runs.
    contents->bundles[skill_id] = std::make_shared<CachedSkillBundle>(revision, published, contents->runtime_dir);
    return {};
}

Result<void> retain_skills(SkillCache& cache, const std::optional<std::string>& active, const std::string& account_id,
                           const std::vector<std::string>& skill_ids) {
    OVRA_TRY(auto contents, cache.lock());
    OVRA_CHECK(check_skill_cache_account(*contents, active, account_id));
    std::set<std::string> wanted(skill_ids.begin(), skill_ids.end());
    // Unlisted entries are erased and their bundles retire now unless a script still holds one;
    // ids listed twice count once.
    std::erase_if(contents->bundles, [&](const auto& entry) { return !wanted.contains(entry.first); });
    return {};
}

}  // namespace ovra::skills
