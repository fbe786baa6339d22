// The Luminance instance address check and the account's "luminance.json".

#include "tools/connectors/luminance/config.hpp"

#include "core/paths.hpp"
#include "common/files.hpp"
#include "support/test_dir.hpp"
#include "tools/connectors/luminance/luminance_connector.hpp"

#include <gtest/gtest.h>

namespace ovra::tools::connectors::luminance {
namespace {

// kDomain is built once from kLuminanceInstanceDomain, so every expected address and error text
// below is spliced from it with + and the cases hold for whatever domain is compiled in.
const std::string kDomain(kLuminanceInstanceDomain);

// Each input either normalizes to a lowercase https origin with no path, trailing slash, default
// port, query or fragment, or fails with exactly the message given; one string comparison covers
// both outcomes.
TEST(LuminanceInstance, NormalFormOrTheUsersText) {
    struct Case {
        std::string input;
        std::string want;  // the address, or the error text
    };
    const Case cases[] = {
        {"firm1", "https://firm1.app." + kDomain},
        {"  HTTPS://Firm1.App." + kDomain + "/some/path/ \n", "https://firm1.app." + kDomain},
        {"firm1.app." + kDomain + "///", "https://firm1.app." + kDomain},
        {"https://firm1.app." + kDomain + ":443", "https://firm1.app." + kDomain},
        {"https://firm1.app." + kDomain + "?q=1#top", "https://firm1.app." + kDomain},
        {" \u00a0/ ", "enter your Luminance instance"},
        {"http://firm1.app." + kDomain, "the Luminance instance must use https"},
        {"https://Evil.Example.com",
         "'evil.example.com' is not a Luminance host; use your instance moniker or its "
         "https://<moniker>.app." +
             kDomain + " address"},
        {"https://" + kDomain, "'" + kDomain +
                                   "' is not a Luminance host; use your instance moniker or its "
                                   "https://<moniker>.app." +
                                   kDomain + " address"},
        {"https://firm1.app." + kDomain + ":8443",
         "the Luminance instance address must not include a port or credentials"},
        {"https://me:pw@firm1.app." + kDomain, "the Luminance instance address must not include a port or credentials"},
        {"https://[::1", "'https://[::1' is not a valid Luminance instance"},
    };
    for (const auto& c : cases) {
        // Tags any failure with the input, so the failing row can be told apart in the output.
        SCOPED_TRACE(c.input);
        auto got = normalize_luminance_instance(c.input);
        // On failure the error's message is compared against want, so a row that should succeed
        // but fails prints the actual error text.
        EXPECT_EQ(got ? *got : got.error().message, c.want);
    }
}

// Each test gets a fresh directory and points the app directories at it, so
// luminance_config_path("acct") resolves inside it and tests share no files.
class LuminanceConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::fresh_test_dir("ovra-luminance-config");
        // Paths looked up after this call resolve under root, which is why it runs before any test
        // body touches the config.
        core::testing::set_app_dirs_root(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    // Writes raw text straight into the account's file, bypassing save_luminance_config, so reads
    // can be tried on hand-made content; the parent directories are created first because the
    // fresh root starts empty.
    void write(const std::string& text) {
        auto path = *luminance_config_path("acct");
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(files::write_atomic(path, text).has_value());
    }
    std::filesystem::path root;
};

// Round trip: a missing file reads as nullopt rather than an error, save writes two-space-indented
// JSON with instance_url before auth and no trailing newline, and read returns an equal config.
TEST_F(LuminanceConfigFile, SavedFileReadsBack) {
    EXPECT_EQ(read_luminance_config("acct").value(), std::nullopt);
    LuminanceConfig config{"https://firm1.app." + kDomain, LuminanceAuth::AccessToken};
    ASSERT_TRUE(save_luminance_config("acct", config).has_value());
    EXPECT_EQ(files::read(*luminance_config_path("acct")).value(),
              "{\n  \"instance_url\": \"https://firm1.app." + kDomain + "\",\n  \"auth\": \"access_token\"\n}");
    EXPECT_EQ(read_luminance_config("acct").value(), config);
    ASSERT_TRUE(remove_luminance_config("acct").has_value());
    // Removing an already missing file still reports success.
    EXPECT_TRUE(remove_luminance_config("acct").has_value());
    EXPECT_EQ(read_luminance_config("acct").value(), std::nullopt);
}

TEST_F(LuminanceConfigFile, ContentRules) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<LuminanceConfig> want;  // none: an error
    };
    // Rows: keys may come in any order and unknown keys are skipped; a bare moniker passes the
    // address check and is returned unexpanded; a wrong or absent auth mode, a repeated key, a
    // host outside the domain or trailing text each make the read fail.
    const Case cases[] = {
        {"keys in any order, extra keys ignored",
         R"({"auth":"client_credentials","x":1,"instance_url":"https://a.app.)" + kDomain + R"("})",
         LuminanceConfig{"https://a.app." + kDomain, LuminanceAuth::ClientCredentials}},
        {"a bare moniker passes the check and is kept as stored", R"({"instance_url":"firm1","auth":"access_token"})",
         LuminanceConfig{"firm1", LuminanceAuth::AccessToken}},
        {"unknown mode", R"({"instance_url":"firm1","auth":"password"})", std::nullopt},
        {"missing mode", R"({"instance_url":"firm1"})", std::nullopt},
        {"duplicate key", R"({"instance_url":"firm1","auth":"access_token","auth":"access_token"})", std::nullopt},
        {"address outside the domain", R"({"instance_url":"https://example.com","auth":"access_token"})", std::nullopt},
        {"text after the object", R"({"instance_url":"firm1","auth":"access_token"} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row overwrites the same file, so each read sees only that row's text.
        write(c.text);
        auto got = read_luminance_config("acct");
        if (c.want) {
            // The error message is printed when a read that should succeed fails, showing which
            // rule rejected it.
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, c.want);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST_F(LuminanceConfigFile, ConnectorStartsNotSetUpOnABadFile) {
    write(R"({"instance_url":"firm1","auth":"password"})");
    // A file with an unknown auth mode leaves the connector with no config and "Not connected",
    // yet all 112 tools are still listed, the same count as the operation table.
    LuminanceConnector c(std::make_unique<LuminanceFileStore>("acct"), nullptr, CredentialStatus::Ready);
    EXPECT_EQ(c.config(), std::nullopt);
    EXPECT_EQ(c.status(), "Not connected");
    EXPECT_EQ(c.tools().size(), 112u);  // the tools exist whatever the set-up

    write(R"({"instance_url":"firm1","auth":"access_token"})");
    // With a valid file the status text depends only on the credential status passed in: Ready
    // gives no text at all, the other two map to fixed messages.
    const std::pair<CredentialStatus, std::optional<std::string>> states[] = {
        {CredentialStatus::Ready, std::nullopt},
        {CredentialStatus::NotConnected, "Not connected"},
        {CredentialStatus::StorageUnavailable, "Secure storage is unavailable"},
    };
    for (const auto& [status, text] : states) {
        LuminanceConnector set_up(std::make_unique<LuminanceFileStore>("acct"), nullptr, status);
        EXPECT_EQ(set_up.status(), text);
    }
}

}  // namespace
}  // namespace ovra::tools::connectors::luminance
