// The start-up reset against the real Secret Service (gnome-keyring in the test session).

#include "reset/reset.hpp"

#include "common/files.hpp"
#include "shell/dialogs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace ovra::reset {
namespace {

// Dialog service that records a test failure for any dialog, so the reset has to run to the end
// without asking anything; show_blocking still returns -1 so the caller gets a value.
class NoDialogs final : public shell::DialogService {
public:
    int show_blocking(const shell::MessageDialog& dialog) override {
        ADD_FAILURE() << "unexpected dialog: " << dialog.message;
        return -1;
    }
    void show(const shell::MessageDialog& dialog, std::function<void(int)>) override {
        ADD_FAILURE() << "unexpected dialog: " << dialog.message;
    }
};

// Lists the backend's accounts sorted, so the comparison below does not depend on the order in
// which the Secret Service returns items. A listing error is recorded and yields an empty vector,
// and an item with no account appears as "<no account>".
std::vector<std::string> sorted_accounts(tools::keychain::KeychainBackend& backend) {
    auto listed = backend.list_accounts();
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().text());
    std::vector<std::string> out;
    if (listed)
        for (const auto& account : *listed) out.push_back(account.value_or("<no account>"));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ResetKeyring, DeletesOnlyTheAccountsConnectorItems) {
    // A service of its own keeps this fixture apart from every other test's items.
    std::string service = "ai.kavrin.ovra.reset-test-" + std::to_string(::getpid());
    auto backend = tools::keychain::make_libsecret_backend(service);
    fs::path root = fs::temp_directory_path() / ("ovra-reset-keyring-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::path config = root / "config";
    ASSERT_TRUE(files::create_dirs(config / "accounts" / "A").has_value());
    // The marker names account A, whose folder and connector items the reset must remove.
    ASSERT_TRUE(files::write_atomic(config / kMarkerName, "A").has_value());
    // Only "connector:A:k" is one of A's connector items: "connector:AB:k" shares the text prefix,
    // "connector:A" lacks the separator and the probe is unrelated, so all three must survive.
    for (const char* account : {"connector:A:k", "connector:AB:k", "connector:A", "__storage_probe__"})
        ASSERT_TRUE(backend->write(account, "secret").has_value()) << account;

    // Defaults are kept except for the config folder, the backend and exit; the replaced exit
    // records a failure instead of ending the process.
    ResetEnvironment env = default_reset_environment();
    env.config_dir = [config]() -> Result<fs::path> { return config; };
    env.backend = backend;
    env.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
    NoDialogs dialogs;
    EXPECT_EQ(apply_pending_reset(dialogs, env), AfterReset::proceed);

    EXPECT_EQ(sorted_accounts(*backend),
              (std::vector<std::string>{"__storage_probe__", "connector:A", "connector:AB:k"}));
    EXPECT_FALSE(fs::exists(config / "accounts" / "A"));
    EXPECT_FALSE(fs::exists(config / kMarkerName));

    // Leftovers are removed from the real keyring with their results ignored, then the temporary
    // tree goes.
    for (const char* account : {"connector:AB:k", "connector:A", "__storage_probe__"}) (void)backend->remove(account);
    fs::remove_all(root);
}

}  // namespace
}  // namespace ovra::reset
