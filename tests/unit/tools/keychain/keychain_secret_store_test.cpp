/*
 * Tests the queued keychain jobs load_secret, store_secret and delete_secret, plus
 * probe_secure_storage and keychain_error_text. KeychainAccess bundles a KeychainQueue, a backend
 * and a function that yields the pending-deletes file path. The queue lets one caller into the
 * keyring at a time, in arrival order, and a waiter that is aborted leaves it. A delete the
 * keyring refuses is recorded in the pending file instead. The next load retries it and refuses to
 * hand out the withdrawn secret while it fails. A store takes its account off the list. A missing
 * config folder or an unreadable pending file blocks loads.
 */
#include "tools/keychain/keychain_secret_store.hpp"

#include "common/files.hpp"
#include "runtime/task.hpp"
#include "support/test_dir.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"
#include "unit/tools/keychain/fake_keychain_backend.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ovra::tools::keychain {
namespace {

using ovra::testing::FakeKeychainBackend;
using runtime::Task;
namespace fs = std::filesystem;

// A StorageInaccessible failure. kLockedDeleteError is the full text delete_secret reports for it:
// the unavailable lead-in, the context and the kind's own wording.
const KeychainFailure kLocked{FailureKind::StorageInaccessible, "collection is locked"};
const std::string kLockedDeleteError =
    "secure storage is unavailable (it may be locked or not running); could not delete secret: "
    "Couldn't access platform secure storage: collection is locked";

// Spins (without sleeping) until the condition holds; fails the test after a generous limit.
template <class Pred>
void wait_until(Pred pred) {
    // An ASSERT inside this void helper only returns from the helper, but the failure is still
    // recorded on the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never became true";
        std::this_thread::yield();
    }
}

// The result goes through a shared_ptr so the spawned task can write it after this frame's caller
// has moved on.
Task<void> run_load(KeychainAccess access, std::string account,
                    std::shared_ptr<Result<std::optional<std::string>>> out) {
    auto task = load_secret(std::move(access), std::move(account));
    *out = co_await std::move(task);
}
Task<void> run_store(KeychainAccess access, std::string account, std::string secret) {
    auto task = store_secret(std::move(access), std::move(account), std::move(secret));
    (void)co_await std::move(task);
}

class KeychainJobs : public ::testing::Test {
protected:
    // Each test gets a fresh directory. The pending-deletes file lives under its config folder,
    // and the path function always yields that file.
    void SetUp() override {
        dir = ovra::test::fresh_test_dir("ovra-keychain");
        pending_file = dir / "config" / pending_deletes::kFileName;
        access = KeychainAccess{&queue, backend, [path = pending_file] { return std::optional<fs::path>(path); }};
    }
    void TearDown() override {
        // Opening the gate lets any call still held in the backend finish before the directory is
        // removed.
        backend->open_gate();
        fs::remove_all(dir);
    }
    std::string pending_text() {
        auto text = files::read_if_exists(pending_file);
        return text && *text ? **text : "<none>";
    }

    fs::path dir;
    fs::path pending_file;
    KeychainQueue queue;
    std::shared_ptr<FakeKeychainBackend> backend = std::make_shared<FakeKeychainBackend>();
    KeychainAccess access;
};

TEST_F(KeychainJobs, ServesCallersOneAtATimeInArrivalOrder) {
    // With the gate closed, the first call stays inside the keyring while holding the queue.
    backend->close_gate();
    auto first = std::make_shared<Result<std::optional<std::string>>>();
    auto a = runtime::spawn(run_load(access, "connector:u:a", first));
    backend->wait_for_calls(1);  // "a" holds the queue inside the keyring call
    auto b = runtime::spawn(run_store(access, "connector:u:b", "secret-b"));
    // waiting() counts callers queued behind the current holder. It reaches 1 and then 2 in
    // arrival order.
    wait_until([&] { return queue.waiting() == 1; });
    auto c = runtime::spawn(run_store(access, "connector:u:c", "secret-c"));
    wait_until([&] { return queue.waiting() == 2; });
    EXPECT_EQ(backend->calls().size(), 1u) << "a second call reached the keyring while the first ran";

    backend->open_gate();
    runtime::block_on(a.join());
    runtime::block_on(b.join());
    runtime::block_on(c.join());
    // The log shows the backend received calls one by one, in arrival order, once the gate opened.
    EXPECT_EQ(backend->calls(),
              (std::vector<std::string>{"read connector:u:a", "write connector:u:b", "write connector:u:c"}));
}

TEST_F(KeychainJobs, CallerThatLeavesTheQueueNeverReachesTheKeyring) {
    backend->close_gate();
    auto first = std::make_shared<Result<std::optional<std::string>>>();
    auto a = runtime::spawn(run_load(access, "connector:u:a", first));
    backend->wait_for_calls(1);
    auto gone = runtime::spawn(run_store(access, "connector:u:gone", "never stored"));
    wait_until([&] { return queue.waiting() == 1; });
    // The waiter is aborted while still queued. Joining it before checking waiting() ensures it
    // has left the queue.
    gone.abort();
    runtime::block_on(gone.join());
    EXPECT_EQ(queue.waiting(), 0u);

    backend->open_gate();
    runtime::block_on(a.join());
    // The queue still works for the next caller after a waiter left it.
    auto later = runtime::block_on(load_secret(access, "connector:u:later"));
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"read connector:u:a", "read connector:u:later"}));
    // The aborted store never ran, so its secret was never written.
    EXPECT_FALSE(backend->items().contains("connector:u:gone"));
}

TEST_F(KeychainJobs, FailedDeleteIsDeferredAndRetriedByTheNextLoad) {
    backend->put("connector:u:token", "old");
    backend->fail_removes(kLocked);

    // The delete reports success even though removal failed, because the account was deferred into
    // the pending file as a JSON array.
    auto deleted = runtime::block_on(delete_secret(access, "connector:u:token"));
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
    EXPECT_EQ(pending_text(), "[\n  \"connector:u:token\"\n]");

    // Still locked: the load must not hand out the withdrawn secret.
    auto blocked = runtime::block_on(load_secret(access, "connector:u:token"));
    ASSERT_FALSE(blocked.has_value());
    // The load retries the pending removal first. Its failure is wrapped in the
    // withdrawn-credential lead-in rather than returning "old".
    EXPECT_EQ(blocked.error().message, "a withdrawn credential could not be cleared yet: " + kLockedDeleteError);

    backend->fail_removes(std::nullopt);
    // With removal working again, the load clears the item, gets nothing back and deletes the
    // pending file once its list is empty.
    auto loaded = runtime::block_on(load_secret(access, "connector:u:token"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_FALSE(backend->items().contains("connector:u:token"));
    EXPECT_FALSE(fs::exists(pending_file));
}

TEST_F(KeychainJobs, StoreAfterADeferredDeleteKeepsTheNewSecret) {
    backend->put("connector:u:token", "old");
    backend->put("connector:u:other", "x");
    backend->fail_removes(kLocked);
    ASSERT_TRUE(runtime::block_on(delete_secret(access, "connector:u:token")).has_value());
    ASSERT_TRUE(runtime::block_on(delete_secret(access, "connector:u:other")).has_value());
    // The list is written in sorted order ("other" before "token"), not in the order the deletes
    // were made.
    EXPECT_EQ(pending_text(), "[\n  \"connector:u:other\",\n  \"connector:u:token\"\n]");

    // The store takes "token" off the pending list, so the later load does not delete the new
    // secret.
    auto stored = runtime::block_on(store_secret(access, "connector:u:token", "new"));
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(pending_text(), "[\n  \"connector:u:other\"\n]");
    backend->fail_removes(std::nullopt);
    auto loaded = runtime::block_on(load_secret(access, "connector:u:token"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, std::optional<std::string>("new"));
}

TEST_F(KeychainJobs, WithoutAConfigFolderLoadsRefuseAndDeletesReportTheirError) {
    // No config folder: loads refuse outright, stores proceed, and a failing delete reports only
    // its own error because it cannot be deferred.
    access.pending_path = [] { return std::optional<fs::path>(); };
    backend->put("connector:u:k", "v");

    auto loaded = runtime::block_on(load_secret(access, "connector:u:k"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "could not check for withdrawn credentials");
    EXPECT_TRUE(runtime::block_on(store_secret(access, "connector:u:k", "w")).has_value());
    EXPECT_EQ(backend->items().at("connector:u:k"), "w");

    backend->fail_removes(kLocked);
    auto deleted = runtime::block_on(delete_secret(access, "connector:u:k"));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message, kLockedDeleteError);
}

TEST_F(KeychainJobs, UnreadablePendingFileBlocksLoadsButNotTheStoredSecret) {
    ASSERT_TRUE(files::create_dirs(pending_file.parent_path()).has_value());
    // The file holds an object where a list is expected, so reading the pending deletes fails.
    ASSERT_TRUE(files::write_atomic(pending_file, "{\"a\": 1}").has_value());
    const std::string read_error = "could not read pending secret deletes: invalid type: map, expected a sequence";

    // The secret is written to the keyring, yet the store still reports the pending-file read
    // error.
    auto stored = runtime::block_on(store_secret(access, "connector:u:k", "v"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message, read_error);
    EXPECT_EQ(backend->items().at("connector:u:k"), "v");

    auto loaded = runtime::block_on(load_secret(access, "connector:u:k"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, read_error);

    backend->fail_removes(kLocked);
    auto deleted = runtime::block_on(delete_secret(access, "connector:u:k"));
    ASSERT_FALSE(deleted.has_value());
    // Both failures are joined: the keyring's delete error first, then the failure to defer.
    EXPECT_EQ(deleted.error().message, kLockedDeleteError + "; and could not defer the delete: " + read_error);
    EXPECT_EQ(pending_text(), "{\"a\": 1}") << "an unreadable file must never be replaced";
}

TEST_F(KeychainJobs, UndecodableSecretIsReportedWithoutTheUnavailableLeadIn) {
    std::vector<std::pair<std::string, std::string>> reports;
    // Captures reports by category and message.
    set_failure_reporter(
        [&](std::string_view category, std::string_view message) { reports.emplace_back(category, message); });
    backend->put("connector:u:bin", std::string("\xff\xfe", 2));
    auto loaded = runtime::block_on(load_secret(access, "connector:u:bin"));
    // The reporter is cleared before any ASSERT, so a failing check cannot leave the capturing
    // lambda installed.
    set_failure_reporter(nullptr);
    ASSERT_FALSE(loaded.has_value());
    // NotText is not a storage failure, so no unavailable lead-in. The reporter still gets one
    // report, with no secret text in it.
    EXPECT_EQ(loaded.error().message, "could not load secret: Data is not UTF-8 encoded");
    EXPECT_EQ(reports,
              (std::vector<std::pair<std::string, std::string>>{{"ovra.credentials", "Credential decoding failed"}}));
}

// Any answer from the keyring counts as available, including a missing or non-text probe item.
// Storage and platform failures count as unavailable. In every case the probe makes exactly one
// read.
TEST_F(KeychainJobs, ProbeCountsOnlyAnAnswerFromTheKeyring) {
    struct Case {
        const char* name;
        std::optional<std::string> probe_item;
        std::optional<KeychainFailure> read_failure;
        bool want;
    };
    const Case cases[] = {
        {"missing probe item", std::nullopt, std::nullopt, true},
        {"probe item present", "x", std::nullopt, true},
        {"probe item not text", std::string("\xff", 1), std::nullopt, true},
        {"storage inaccessible", std::nullopt, kLocked, false},
        {"platform error", std::nullopt, KeychainFailure{FailureKind::PlatformError, "boom"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeKeychainBackend>();
        if (c.probe_item) fake->put(kProbeAccount, *c.probe_item);
        fake->fail_reads(c.read_failure);
        // Each case uses its own fake but shares the fixture's queue and pending path.
        KeychainAccess probe_access{&queue, fake, access.pending_path};
        EXPECT_EQ(runtime::block_on(probe_secure_storage(std::chrono::seconds(20), probe_access)), c.want);
        EXPECT_EQ(fake->calls(), std::vector<std::string>{"read __storage_probe__"}) << "the probe only reads";
    }
}

TEST_F(KeychainJobs, ProbeGivesUpAfterItsTimeLimit) {
    // A keyring that never answers (a prompt nobody sees) must not hold start-up.
    backend->close_gate();
    // The read stays held at the closed gate, so the 50ms limit expires and the probe reports
    // false. TearDown opens the gate afterwards.
    EXPECT_FALSE(runtime::block_on(probe_secure_storage(std::chrono::milliseconds(50), access)));
}

// The unavailable lead-in is added only for StorageInaccessible and PlatformError. ItemMissing and
// NotText get just the context and the kind's wording.
TEST(KeychainErrorText, LeadInOnlyWhenTheStorageCannotBeUsed) {
    struct Case {
        KeychainFailure failure;
        const char* context;
        const char* want;
    };
    const Case cases[] = {
        {{FailureKind::ItemMissing, {}},
         "delete secret",
         "could not delete secret: No matching entry found in secure storage"},
        {{FailureKind::StorageInaccessible, "no bus"},
         "store secret",
         "secure storage is unavailable (it may be locked or not running); could not store secret: Couldn't access "
         "platform secure storage: no bus"},
        {{FailureKind::PlatformError, "denied"},
         "open secure storage",
         "secure storage is unavailable (it may be locked or not running); could not open secure storage: Platform "
         "secure storage failure: denied"},
        {{FailureKind::NotText, {}}, "load secret", "could not load secret: Data is not UTF-8 encoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(keychain_error_text(c.context, c.failure), c.want);
    }
}

}  // namespace
}  // namespace ovra::tools::keychain
