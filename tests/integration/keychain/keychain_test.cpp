// Against the real Secret Service: the test session runs gnome-keyring, unlocked, on a
// private D-Bus (scripts/test-session.sh).

#include "tools/keychain/keychain_secret_store.hpp"

#include "common/files.hpp"
#include "runtime/task.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

// The process environment, copied below with the bus and display variables left out.
extern char** environ;

namespace ovra::tools::keychain {
namespace {

namespace fs = std::filesystem;

// Present only in the spawned child's environment. It decides which of the two service-less tests
// runs and which one skips.
const char* kChildFlag = "OVRA_KEYCHAIN_NO_SERVICE_CHILD";
// The prefix the store puts in front of its own error text when secure storage cannot be reached.
const std::string kUnavailable = "secure storage is unavailable (it may be locked or not running); ";

// Gives each test its own temporary directory, named by pid and test name, and points the
// pending-deletes record at the config subdirectory inside it.
class KeychainFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The pid keeps test processes running at the same time apart, and the test name keeps
        // tests within one process apart.
        dir = fs::temp_directory_path() / ("ovra-keyring-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir);
        pending_deletes::record_config_dir(dir / "config");
        // Items of one test never meet another's, even when ctest runs them side by side.
        account_id = "it" + std::to_string(::getpid()) + name.substr(0, 20);
    }
    // Removing the directory also discards any pending-deletes file a test left there.
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string account_id;
};

using KeychainSecrets = KeychainFolder;

TEST_F(KeychainSecrets, StoredSecretsComeBackByteForByte) {
    auto store = KeychainSecretStore::create(account_id);
    // The cases cover an empty value, multibyte UTF-8 with a newline, and an embedded NUL.
    // std::string("a\0b", 3) keeps the NUL because its length is given explicitly.
    const std::pair<const char*, std::string> cases[] = {
        {"plain", "hunter2"},
        {"empty", ""},
        {"non-ASCII and a line end", "pässwörd ✓\nline two"},
        {"NUL inside", std::string("a\0b", 3)},
    };
    for (const auto& [name, secret] : cases) {
        SCOPED_TRACE(name);
        std::string key = std::string("case:") + name;
        auto stored = runtime::block_on(store->store(key, secret));
        ASSERT_TRUE(stored.has_value()) << stored.error().message;
        auto loaded = runtime::block_on(store->load(key));
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        // A found item loads as an optional holding the exact bytes that were stored.
        EXPECT_EQ(*loaded, std::optional<std::string>(secret));
    }

    // A second store replaces the secret instead of adding an item beside it.
    ASSERT_TRUE(runtime::block_on(store->store("case:plain", "second")).has_value());
    EXPECT_EQ(*runtime::block_on(store->load("case:plain")), std::optional<std::string>("second"));

    // Every item is removed and must then load as an empty optional, not as an error.
    for (const auto& [name, secret] : cases) {
        std::string key = std::string("case:") + name;
        ASSERT_TRUE(runtime::block_on(store->remove(key)).has_value());
        auto gone = runtime::block_on(store->load(key));
        ASSERT_TRUE(gone.has_value()) << gone.error().message;
        EXPECT_EQ(*gone, std::nullopt);
    }
}

TEST_F(KeychainSecrets, MissingItemsAreNothingAndDeletingThemSucceeds) {
    auto store = KeychainSecretStore::create(account_id);
    auto loaded = runtime::block_on(store->load("never:stored"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, std::nullopt);
    auto removed = runtime::block_on(store->remove("never:stored"));
    EXPECT_TRUE(removed.has_value()) << removed.error().message;
    // Removing an item that never existed records no pending delete, so the file is not even
    // created.
    EXPECT_FALSE(fs::exists(dir / "config" / pending_deletes::kFileName));
}

TEST_F(KeychainSecrets, KeysOfOneAccountNeverReachAnother) {
    auto mine = KeychainSecretStore::create(account_id);
    // The other account id is this one plus "x", so a store that matched items by prefix would
    // leak this account's item to it.
    auto other = KeychainSecretStore::create(account_id + "x");
    ASSERT_TRUE(runtime::block_on(mine->store("k", "mine")).has_value());
    EXPECT_EQ(*runtime::block_on(other->load("k")), std::nullopt);
    // Removing through the other account must leave this account's item in place.
    ASSERT_TRUE(runtime::block_on(other->remove("k")).has_value());
    EXPECT_EQ(*runtime::block_on(mine->load("k")), std::optional<std::string>("mine"));
    ASSERT_TRUE(runtime::block_on(mine->remove("k")).has_value());
}

TEST_F(KeychainSecrets, BytesThatAreNotTextAreRefused) {
    // Writes the raw bytes straight to the backend under the item's account, bypassing the store.
    // They are not valid UTF-8, so the store's load must refuse them with exactly this message.
    std::string account = item_account(account_id, "binary");
    ASSERT_TRUE(default_backend()->write(account, std::string("\xc3\x28\xff", 3)).has_value());
    auto store = KeychainSecretStore::create(account_id);
    auto loaded = runtime::block_on(store->load("binary"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "could not load secret: Data is not UTF-8 encoded");
    // An item the store cannot read can still be removed through it.
    ASSERT_TRUE(runtime::block_on(store->remove("binary")).has_value());
}

TEST_F(KeychainSecrets, ProbeFindsTheKeyring) {
    EXPECT_TRUE(runtime::block_on(probe_secure_storage()));
}

// Runs in a child whose session bus address leads nowhere: GLib keeps its first bus
// connection for the life of a process, so the parent's own keyring cannot be unplugged.
TEST_F(KeychainFolder, WithoutTheServiceChildChecks) {
    // Skipped in a normal run, because only the child started below has a session bus that leads
    // nowhere.
    if (!std::getenv(kChildFlag)) GTEST_SKIP() << "runs only as the child of WithoutTheService";
    // The probe gets a 10 s limit, so an unreachable bus answers false instead of hanging the
    // child.
    EXPECT_FALSE(runtime::block_on(probe_secure_storage(std::chrono::seconds(10))));

    auto store = KeychainSecretStore::create(account_id);
    auto loaded = runtime::block_on(store->load("k"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message.rfind(
                  kUnavailable + "could not load secret: Couldn't access platform secure storage: ", 0),
              0u)
        << loaded.error().message;
    auto stored = runtime::block_on(store->store("k", "v"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message.rfind(
                  kUnavailable + "could not store secret: Couldn't access platform secure storage: ", 0),
              0u)
        << stored.error().message;

    // A delete the keyring cannot carry out is deferred, and counts as done.
    auto removed = runtime::block_on(store->remove("k"));
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    // The pending-deletes file holds a JSON array with the one item account, written with
    // two-space indentation.
    EXPECT_EQ(files::read(dir / "config" / pending_deletes::kFileName).value_or(""),
              "[\n  \"" + item_account(account_id, "k") + "\"\n]");
}

// Spawns this same test binary under timeout 60, with DBUS_SESSION_BUS_ADDRESS pointing at a
// socket that does not exist and DISPLAY removed. The child runs only the child test, and its
// stdout and stderr go to a log file that becomes the failure message.
TEST(KeychainWithoutService, ProbeAndJobsSayUnavailable) {
    // Inside the child this test skips, so the child never spawns another child.
    if (std::getenv(kChildFlag)) GTEST_SKIP();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("DISPLAY=")) continue;
        env.emplace_back(entry);
    }
    fs::path out = fs::temp_directory_path() / ("ovra-keyring-child-" + std::to_string(::getpid()) + ".log");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ovra-test-bus");
    env.push_back(std::string(kChildFlag) + "=1");
    std::vector<std::string> args = {"/usr/bin/timeout", "60", "/proc/self/exe",
                                     "--gtest_filter=KeychainFolder.WithoutTheServiceChildChecks"};
    // /proc/self/exe resolves in the child, after timeout has replaced itself: pass our own path.
    args[2] = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened on fd 1 in the child, then duplicated onto fd 2, so both streams land in one file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The wait has no limit of its own; timeout ends the child after 60 s.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string log = files::read(out).value_or("");
    fs::remove(out);
    ASSERT_TRUE(WIFEXITED(status)) << log;
    // When timeout has to stop the run it exits with its own non-zero status, which this check
    // catches.
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    // A filter that matched nothing would also exit 0, so the log must show exactly one passed
    // test.
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

}  // namespace
}  // namespace ovra::tools::keychain
