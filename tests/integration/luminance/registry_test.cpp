// The Luminance connector as the app runs it: built by the connector rebuild from the account's
// file and its secrets in the real keyring (the test session's gnome-keyring), connected and
// disconnected through the registry operations behind the connection commands.

#include "core/paths.hpp"
#include "integration/luminance/luminance_fixture.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"
#include "tools/rebuild/rebuild.hpp"
#include "tools/registry/connect.hpp"
#include "unit/tools/pipeline_fakes.hpp"

#include <gtest/gtest.h>

namespace ovra::tools::connectors::luminance {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::instance_url;
using testing::LuminanceStub;
using testing::route;
using testing::token_reply;
using testing::token_route;

// Adapts build_luminance_connector to a coroutine yielding the base Connector pointer, which is
// the form sources.luminance_connector expects.
runtime::Task<std::shared_ptr<Connector>> build_for_stub(std::string account, HttpOptions options) {
    auto building = build_luminance_connector(std::move(account), std::move(options));
    co_return co_await std::move(building);
}

class LuminanceInRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // App directories and the pending-deletes config both live under a fresh root that
        // TearDown removes.
        root = test::fresh_test_dir("ovra-luminance-registry");
        core::testing::set_app_dirs_root(root);
        pending_deletes::record_config_dir(root / "config");
        // Keyring items of one run never meet another's.
        account = "lum" + std::to_string(::getpid());

        context->registry = std::make_shared<ToolRegistry>();
        context->events = events;
        context->accounts = accounts;
        // The host and registry share the recording sink and fake accounts; connector change
        // notices are delayed only 10ms.
        context->host = std::make_shared<AppToolHost>(events, accounts, 5s);
        context->connectors_changed_delay = 10ms;
        // No background warm-up: it would race the test's own connect for the connector's permit.
        context->sources.secure_storage_available = [] { return std::optional<bool>(false); };
        // A failed ASSERT here skips the test body.
        ASSERT_TRUE(context->registry->install_registry_host(context->host));
        ASSERT_TRUE(context->registry->install_approval_gate(context->host));
        // Activated last, after the host and approval gate are installed.
        accounts->set_active(account);
    }
    void TearDown() override {
        // Forgets only when a stub was started and the test did not reset it, so an early failure
        // still disconnects; the result is ignored.
        if (stub) {
            auto forgetting = forget_registered_connector(context->registry, "luminance");
            (void)runtime::block_on(std::move(forgetting));
        }
        // Signing out stops the host's state writes before the folder goes.
        accounts->set_active(std::nullopt);
        // A rebuild with no account drops the account's connectors.
        runtime::block_on(rebuild_connectors(context, std::nullopt));
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void rebuild_with(const LuminanceStub& s) {
        auto options = s.options();
        // Captures the options by value, so the builder keeps working after this call returns.
        context->sources.luminance_connector = [options](std::string account_id) {
            return build_for_stub(account_id, options);
        };
        runtime::block_on(rebuild_connectors(context, account));
    }
    std::shared_ptr<Connector> luminance() {
        auto entry = context->registry->get_connector("luminance");
        if (!entry || !*entry) {
            ADD_FAILURE() << "luminance is not registered";
            return std::make_shared<LuminanceConnector>(std::make_unique<NoConfigStore>(), nullptr,
                                                        CredentialStatus::NotConnected);
        }
        return (**entry)->connector;
    }

    std::filesystem::path root;
    std::string account;
    std::unique_ptr<LuminanceStub> stub;
    std::shared_ptr<tools::testing::RecordingSink> events = std::make_shared<tools::testing::RecordingSink>();
    std::shared_ptr<tools::testing::FakeAccounts> accounts = std::make_shared<tools::testing::FakeAccounts>();
    std::shared_ptr<RebuildContext> context = std::make_shared<RebuildContext>();
};

TEST_F(LuminanceInRegistry, SetUpSurvivesARebuildAndForgetEndsIt) {
    stub = std::make_unique<LuminanceStub>(
        Json::array({token_route({token_reply("t1", std::nullopt)}),
                     route("GET", "/api2/users/me", {{{"status", 200}, {"body_json", {{"id", 1}}}}})}));
    rebuild_with(*stub);
    // A build with no saved file starts disconnected but still registers its full tool list.
    EXPECT_EQ(luminance()->status(), "Not connected");
    EXPECT_EQ(luminance()->tools().size(), 112u);

    auto connecting = connect_registered_connector(
        context->registry, "luminance",
        Json{{"instance", "firm1"}, {"auth", "client_credentials"}, {"client_id", "cid"}, {"client_secret", "cs"}},
        std::nullopt, false);
    auto connected = runtime::block_on(std::move(connecting));
    ASSERT_TRUE(connected.has_value()) << write_connection_error(connected.error());
    // A null status means connected.
    EXPECT_EQ(luminance()->status(), std::nullopt);

    // A new build of the account's connectors finds the file and the keyring secrets.
    rebuild_with(*stub);
    EXPECT_EQ(luminance()->status(), std::nullopt);
    // The rebuilt connector's descriptor carries the instance URL derived from "firm1".
    EXPECT_EQ(connector_auth_to_json(luminance()->descriptor().auth)["config"]["instance_url"], instance_url());

    // Forgetting, then rebuilding, must leave nothing for the build to find.
    auto forgetting = forget_registered_connector(context->registry, "luminance");
    auto forgot = runtime::block_on(std::move(forgetting));
    ASSERT_TRUE(forgot.has_value()) << write_connection_error(forgot.error());
    EXPECT_EQ(luminance()->status(), "Not connected");
    rebuild_with(*stub);
    EXPECT_EQ(luminance()->status(), "Not connected");
    // Stops the stub now and keeps TearDown from forgetting a second time.
    stub.reset();
}

}  // namespace
}  // namespace ovra::tools::connectors::luminance
