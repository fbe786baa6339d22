// Setting the Luminance connector up against the loopback stand-in: nothing is stored before
// the instance accepts the credentials, kept secrets are reused only for the same set-up, and
// forget leaves nothing behind.

#include "tools/connectors/luminance/setup.hpp"

#include "core/paths.hpp"
#include "common/files.hpp"
#include "integration/luminance/luminance_fixture.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ovra::tools::connectors::luminance {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using json::Json;

// Account name passed both to the file store of each connector and to luminance_config_path, so
// file_text reads the very file the connector writes.
const std::string kAccount = "acct-luminance";

// Each test gets a fresh directory as the app-dirs root and a fresh MemorySecrets; every connector
// built here shares that secrets object, so tests can inspect its items, stores, removes and loads
// afterwards.
class LuminanceSetup : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::fresh_test_dir("ovra-luminance-setup");
        // Pointing the app dirs at root puts the Luminance config file under it, so TearDown's
        // remove_all deletes that file together with the directory.
        core::testing::set_app_dirs_root(root);
        secrets = std::make_shared<MemorySecrets>();
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Builds a new connector on each call, starting NotConnected and aimed at the stub; it takes
    // whatever `secrets` points to at that moment, so a test that swaps `secrets` must build its
    // connector afterwards.
    std::shared_ptr<LuminanceConnector> connector(const LuminanceStub& stub) {
        return std::make_shared<LuminanceConnector>(std::make_unique<LuminanceFileStore>(kAccount), secrets,
                                                    CredentialStatus::NotConnected, stub.options());
    }
    std::expected<bool, AuthFailure> connect(LuminanceConnector& c, std::optional<Json> input) {
        // The second argument of connect is always false here; the 30 s limit only bounds a hung
        // stub, and value() takes the result out of the timeout wrapper.
        return runtime::block_on(runtime::with_timeout(30s, c.connect(std::move(input), false))).value();
    }
    std::optional<std::string> file_text() {
        // A read error is folded into nullopt, so tests compare against nullopt both for "no file"
        // and "unreadable file".
        return files::read_if_exists(*luminance_config_path(kAccount)).value_or(std::nullopt);
    }

    std::filesystem::path root;
    std::shared_ptr<MemorySecrets> secrets;
};

// Turns the three outcomes into one comparable string: true gives "stored", false gives "nothing
// stored" (accepted, nothing new written), an error gives its write_auth_failure text, so a failed
// EXPECT_EQ prints the message itself.
std::string failure_of(const std::expected<bool, AuthFailure>& r) {
    return r ? (*r ? "stored" : "nothing stored") : write_auth_failure(r.error());
}

// The stub's reply for the instance accepting the credentials: GET /api2/users/me answers 200 with
// {"id":1}.
Json me_ok() {
    return route("GET", "/api2/users/me", {{{"status", 200}, {"body_json", {{"id", 1}}}}});
}

// Client credentials are checked through one token request and the users/me call, then stored:
// only instance URL and mode go to the file, the id and secret go to the secret store.
TEST_F(LuminanceSetup, MonikerAndClientCredentialsAreCheckedThenStored) {
    LuminanceStub stub(Json::array(
        {token_route({token_reply("issued")}), me_ok(), route("GET", "/api2/", {{{"status", 200}, {"body", "{}"}}})}));
    auto c = connector(stub);
    // A leftover access token is seeded so the test can show that connecting in client-credentials
    // mode removes it.
    secrets->items[std::string(kAccessTokenKey)] = "stale";

    // Instance and client id carry surrounding blanks and a tab; the expectations show both
    // trimmed ("  firm1 " becomes instance_url(), "  cid\t" becomes "cid") while the secret is
    // kept as given.
    auto r = connect(*c, Json{{"instance", "  firm1 "},
                              {"auth", "client_credentials"},
                              {"client_id", "  cid\t"},
                              {"client_secret", "csecret"}});
    ASSERT_EQ(failure_of(r), "stored");
    EXPECT_EQ(file_text(), "{\n  \"instance_url\": \"" + instance_url() + "\",\n  \"auth\": \"client_credentials\"\n}");
    EXPECT_EQ(secrets->items.at(std::string(kClientIdKey)), "cid");
    EXPECT_EQ(secrets->items.at(std::string(kClientSecretKey)), "csecret");
    EXPECT_FALSE(secrets->items.contains(std::string(kAccessTokenKey)));
    // A nullopt status is the connected state; before connecting it reads "Not connected".
    EXPECT_EQ(c->status(), std::nullopt);
    EXPECT_EQ(
        connector_auth_to_json(c->descriptor().auth).dump(),
        R"({"type":"luminance","config":{"instance_url":")" + instance_url() + R"(","auth":"client_credentials"}})");

    // The token issued for the check serves the first tool call.
    ASSERT_TRUE(runtime::block_on(c->call("get_system_data", nullptr)).has_value());
    // One token request in total: the tool call reused the token obtained during the check instead
    // of asking again.
    EXPECT_EQ(stub.requests_to("/auth/oauth2/token").size(), 1u);
    EXPECT_EQ(stub.requests_to("/api2/").at(0)["headers"]["authorization"], "Bearer issued");
}

// Every refused or invalid input must leave no config file, no store or remove on the secret
// store, no config and the "Not connected" status; cases with an empty route array script no
// replies at all.
TEST_F(LuminanceSetup, RefusedCredentialsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        Json routes;
        Json input;
        std::string error;
    };
    const Case cases[] = {
        {"token issued but refused",
         Json::array({token_route({token_reply("t")}), route("GET", "/api2/users/me", {{{"status", 403}}})}),
         {{"instance", "firm1"}, {"auth", "client_credentials"}, {"client_id", "a"}, {"client_secret", "b"}},
         "authentication failed: Luminance issued a token but refused it. Check that the service user can use the "
         "Public API."},
        {"bad client",
         Json::array({token_route({{{"status", 401}}})}),
         {{"instance", "firm1"}, {"auth", "client_credentials"}, {"client_id", "a"}, {"client_secret", "b"}},
         "authentication failed: execution failed: Luminance rejected the Client ID or Client Secret."},
        {"expired pasted token",
         Json::array({route("GET", "/api2/users/me", {{{"status", 401}}})}),
         {{"instance", "firm1"}, {"auth", "access_token"}, {"access_token", "t"}},
         "authentication failed: Luminance rejected the access token. Access tokens expire; generate a new one, or "
         "connect with a Client ID and Secret so Ovra can renew it."},
        {"instance down",
         Json::array({route("GET", "/api2/users/me", {{{"status", 502}, {"body", "gateway"}}})}),
         {{"instance", "firm1"}, {"auth", "access_token"}, {"access_token", "t"}},
         "authentication failed: Luminance answered 502 Bad Gateway: gateway"},
        {"not an instance",
         Json::array(),
         {{"instance", "http://firm1." + std::string(kLuminanceInstanceDomain)},
          {"auth", "access_token"},
          {"access_token", "t"}},
         "authentication failed: the Luminance instance must use https"},
        {"not a settings object",
         Json::array(),
         {{"instance", 5}, {"auth", "access_token"}},
         "authentication failed: invalid Luminance settings: invalid type: integer `5`, expected a string"},
        {"secret missing",
         Json::array(),
         {{"instance", "firm1"}, {"auth", "client_credentials"}, {"client_id", "a"}},
         "authentication failed: enter both the Client ID and the Client Secret"},
        // A line break inside the token would start a header of its own in every request.
        {"token with a line break",
         Json::array({me_ok()}),
         {{"instance", "firm1"}, {"auth", "access_token"}, {"access_token", "t\r\nX-Injected: 1"}},
         "authentication failed: the access token contains a control character"},
        {"token with another control character",
         Json::array({me_ok()}),
         {{"instance", "firm1"},
          {"auth", "access_token"},
          {"access_token", std::string("t\x7f"
                                       "1")}},
         "authentication failed: the access token contains a control character"},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        LuminanceStub stub(c2.routes);
        // A fresh secret store per case keeps stores and removes holding only this case's calls,
        // and it is made before connector() so the new connector uses it.
        secrets = std::make_shared<MemorySecrets>();
        auto c = connector(stub);
        EXPECT_EQ(failure_of(connect(*c, c2.input)), c2.error);
        EXPECT_EQ(file_text(), std::nullopt);
        EXPECT_TRUE(secrets->stores.empty());
        EXPECT_TRUE(secrets->removes.empty());
        EXPECT_EQ(c->config(), std::nullopt);
        EXPECT_EQ(c->status(), "Not connected");
    }
}

// With a client-credentials set-up already saved, connecting again with only the instance and mode
// reuses the kept id and secret and stores nothing new.
TEST_F(LuminanceSetup, KeptSecretsServeOnlyTheSameSetUp) {
    LuminanceStub stub(Json::array({token_route({token_reply("t")}), me_ok()}));
    ASSERT_TRUE(save_luminance_config(kAccount, {instance_url(), LuminanceAuth::ClientCredentials}).has_value());
    secrets->items = {{std::string(kClientIdKey), "cid"}, {std::string(kClientSecretKey), "csecret"}};
    auto c = connector(stub);

    // The trailing slash still counts as the same instance, so the kept secrets apply.
    auto same = connect(*c, Json{{"instance", instance_url() + "/"}, {"auth", "client_credentials"}});
    EXPECT_EQ(failure_of(same), "nothing stored");
    EXPECT_TRUE(secrets->stores.empty());
    // The token request authenticates with HTTP Basic over "cid:csecret", the two kept values.
    EXPECT_EQ(stub.requests_to("/auth/oauth2/token").at(0)["headers"]["authorization"],
              "Basic " + base64::encode("cid:csecret"));

    // Switching modes needs every secret of the new mode, even one that happens to be stored.
    ASSERT_TRUE(save_luminance_config(kAccount, {instance_url(), LuminanceAuth::AccessToken}).has_value());
    // A new connector reads the rewritten file, so its stored mode is now access_token while the
    // client id and secret are still in the store.
    auto pasted = connector(stub);
    EXPECT_EQ(
        failure_of(connect(*pasted, Json{{"instance", "firm1"}, {"auth", "client_credentials"}, {"client_id", "x"}})),
        "authentication failed: enter both the Client ID and the Client Secret");
}

// Connecting with a pasted token drops the stored client id and secret; afterwards the store holds
// the token alone.
TEST_F(LuminanceSetup, PastedTokenReplacesClientCredentials) {
    LuminanceStub stub(Json::array({me_ok()}));
    secrets->items = {{std::string(kClientIdKey), "cid"}, {std::string(kClientSecretKey), "csecret"}};
    auto c = connector(stub);
    ASSERT_EQ(failure_of(connect(*c, Json{{"instance", "firm1"}, {"auth", "access_token"}, {"access_token", "tok"}})),
              "stored");
    EXPECT_EQ(secrets->items, (std::map<std::string, std::string>{{std::string(kAccessTokenKey), "tok"}}));
    // The check request presents the pasted token as a Bearer credential.
    EXPECT_EQ(stub.requests_to("/api2/users/me").at(0)["headers"]["authorization"], "Bearer tok");
}

// The client secret's store is made to fail after the check passes; everything must come back: the
// file, the old token and id, the earlier config and the Ready status.
TEST_F(LuminanceSetup, StoringThatFailsHalfWayPutsTheEarlierSetUpBack) {
    LuminanceStub stub(Json::array({token_route({token_reply("t")}), me_ok()}));
    ASSERT_TRUE(save_luminance_config(kAccount, {instance_url(), LuminanceAuth::AccessToken}).has_value());
    auto earlier_file = file_text();
    secrets->items = {{std::string(kAccessTokenKey), "old-token"}, {std::string(kClientIdKey), "old-id"}};
    // Only this key's store fails, so the new client id can be written first and must then be put
    // back to "old-id".
    secrets->failing_stores = {std::string(kClientSecretKey)};
    auto c = connector(stub);
    // Set Ready so the final status check shows the earlier status restored rather than reset to
    // "Not connected".
    c->set_status(CredentialStatus::Ready);

    auto r = connect(*c, Json{{"instance", "firm1"},
                              {"auth", "client_credentials"},
                              {"client_id", "new-id"},
                              {"client_secret", "new-secret"}});
    EXPECT_EQ(failure_of(r), "authentication failed: keyring refused luminance:client_secret");
    EXPECT_EQ(file_text(), earlier_file);
    EXPECT_EQ(secrets->items, (std::map<std::string, std::string>{{std::string(kAccessTokenKey), "old-token"},
                                                                  {std::string(kClientIdKey), "old-id"}}));
    EXPECT_EQ(c->config(), (LuminanceConfig{instance_url(), LuminanceAuth::AccessToken}));
    EXPECT_EQ(c->status(), std::nullopt);
}

// Passing nullopt rechecks whatever is stored instead of taking new input.
TEST_F(LuminanceSetup, RecheckOfTheStoredSetUp) {
    LuminanceStub stub(Json::array({me_ok()}));
    auto never_set_up = connector(stub);
    EXPECT_EQ(failure_of(connect(*never_set_up, std::nullopt)), "credentials not configured");
    // Without a config file the secret store is not read at all.
    EXPECT_EQ(secrets->loads, 0);

    ASSERT_TRUE(save_luminance_config(kAccount, {instance_url(), LuminanceAuth::AccessToken}).has_value());
    auto c = connector(stub);
    // A config file without its access token counts as not configured.
    EXPECT_EQ(failure_of(connect(*c, std::nullopt)), "credentials not configured");
    secrets->items[std::string(kAccessTokenKey)] = "tok";
    EXPECT_EQ(failure_of(connect(*c, std::nullopt)), "nothing stored");
    EXPECT_EQ(c->status(), std::nullopt);
    // Once loads fail, the recheck reports unavailable secure storage and the status shows it.
    secrets->failing_loads = true;
    EXPECT_EQ(failure_of(connect(*c, std::nullopt)),
              "authentication failed: secure storage is unavailable, so the stored Luminance credentials could not be "
              "read");
    EXPECT_EQ(c->status(), "Secure storage is unavailable");
}

TEST_F(LuminanceSetup, ForgetLeavesNothingBehind) {
    LuminanceStub stub(Json::array({me_ok()}));
    auto c = connector(stub);
    ASSERT_EQ(failure_of(connect(*c, Json{{"instance", "firm1"}, {"auth", "access_token"}, {"access_token", "tok"}})),
              "stored");
    ASSERT_TRUE(std::filesystem::remove(*luminance_config_path(kAccount)));  // already gone: still fine

    // Forget must succeed although the config file was already removed by hand.
    auto forgot = runtime::block_on(c->forget());
    ASSERT_TRUE(forgot.has_value()) << forgot.error().message;
    EXPECT_TRUE(secrets->items.empty());
    EXPECT_EQ(c->status(), "Not connected");
    // The descriptor's auth goes back to a Luminance entry with a null config.
    EXPECT_EQ(c->descriptor().auth, ConnectorAuth::luminance(nullptr));
    auto call = runtime::block_on(c->call("get_system_data", nullptr));
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().kind, ToolError::Kind::NotAuthenticated);
}

}  // namespace
}  // namespace ovra::tools::connectors::luminance
