/*
 * Tests that per-account connector state survives parsing, writing, loading and interrupted or
 * out-of-order writes. Each fixture test points the app directories at a fresh temporary directory
 * through set_app_dirs_root, so connector_state_path resolves inside it. The put helper seeds a
 * state file with raw text, and load_connector_state then reads it back. TearDown clears the
 * before-rename hook before deleting the directory, so a hook left throwing by one test cannot
 * reach the next.
 */
#include "tools/registry/connector_state.hpp"
#include "common/files.hpp"
#include "core/paths.hpp"
#include "tools/registry/tool_registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace ovra::tools {
namespace {

namespace fs = std::filesystem;

class ConnectorStateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/ovra-state-XXXXXX";
        m_root = mkdtemp(pattern);
        core::testing::set_app_dirs_root(m_root);
    }
    void TearDown() override {
        files::testing::set_before_rename_hook(nullptr);
        fs::remove_all(m_root);
    }
    // The optional path is dereferenced unchecked, so it relies on the root that SetUp installed.
    fs::path state_path(const std::string& account) { return *connector_state_path(account); }
    void put(const std::string& account, std::string_view text) {
        // The account's directory may not exist yet, and the atomic write needs its parent to be
        // there.
        fs::create_directories(state_path(account).parent_path());
        ASSERT_TRUE(files::write_atomic(state_path(account), text));
    }

    fs::path m_root;
};

TEST_F(ConnectorStateFile, ReadsWhatItWritesAndToleratesMissingKeys) {
    struct Case {
        const char* name;
        std::string text;
        ConnectorState want;
    };
    // Every field is set, so the "everything" case, which serializes this value with
    // connector_state_to_json and to_pretty and parses it back, covers each field's round trip.
    ConnectorState full;
    full.disabled_connectors = {"bash"};
    full.tool_policies["mcp-a"]["search"] = ToolPolicy::Ask;
    full.tool_policies["mcp-a"]["send"] = ToolPolicy::Disable;
    full.approved_tools["mcp-a"]["search"] = std::string(64, 'f');
    full.always_allowed["filesystem"]["fs_read"] = "";
    full.succeeded_once = {"mcp-a"};
    full.exposed_conversations["c1"] = Exposure{.seq = 3, .mail = true};
    ConnectorState mail_only;
    // Only mail is given; the other flags and seq must come back as their defaults for the
    // comparison to hold.
    mail_only.exposed_conversations["c1"] = Exposure{.mail = true};
    ConnectorState policy_object;
    policy_object.tool_policies["bash"]["run"] = ToolPolicy::Disable;

    // Unknown top-level keys are skipped, and a policy may also be spelled as a one-key object
    // whose key names the variant.
    const Case cases[] = {
        {"empty object", "{}", ConnectorState{}},
        {"unknown keys ignored", R"({"future": [1, 2], "succeeded_once": []})", ConnectorState{}},
        {"everything", json::to_pretty(connector_state_to_json(full)), full},
        {"exposure with missing flags", R"({"exposed_conversations": {"c1": {"mail": true}}})", mail_only},
        {"policy as one-key object", R"({"tool_policies": {"bash": {"run": {"disable": null}}}})", policy_object},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = parse_connector_state(c.text);
        // On failure the parser's message is printed so a broken case shows why it was refused.
        ASSERT_TRUE(state) << state.error().message;
        EXPECT_EQ(*state, c.want);
    }
}

TEST_F(ConnectorStateFile, RefusesInvalidContentAsAWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // One bad value anywhere fails the whole parse; each expected error is matched as a substring
    // of the message, not compared whole.
    const Case cases[] = {
        {"unknown policy", R"({"tool_policies": {"bash": {"run": "never"}}})",
         "unknown variant `never`, expected one of `auto_approve`, `ask`, `disable`"},
        {"duplicate key", "{\"succeeded_once\": [],\n \"succeeded_once\": []}", "duplicate field `succeeded_once`"},
        {"not an object", "[]", "expected struct ConnectorState"},
        {"negative seq", R"({"exposed_conversations": {"c": {"seq": -1}}})", "invalid type"},
        {"flag of the wrong type", R"({"exposed_conversations": {"c": {"web": "yes"}}})", "expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = parse_connector_state(c.text);
        ASSERT_FALSE(state);
        EXPECT_NE(state.error().message.find(c.error), std::string::npos) << state.error().message;
    }
}

TEST_F(ConnectorStateFile, WritesPrettyJsonInFieldOrderAndDropsTheToolsFlag) {
    // The stored file carries a tools flag that the loaded state keeps, but the rewritten text
    // below has no tools key.
    put("acct", R"({"exposed_conversations": {"c1": {"mail": true, "tools": true}}})");
    auto loaded = load_connector_state("acct");
    ASSERT_EQ(loaded.outcome, LoadedConnectorState::Outcome::Loaded);
    EXPECT_TRUE(loaded.state.exposed_conversations["c1"].tools);
    ASSERT_TRUE(write_connector_state("acct", loaded.state));
    auto text = files::read(state_path("acct"));
    ASSERT_TRUE(text);
    // The output uses two-space indentation, lists fields in declaration order and writes every
    // flag and seq even when they are false or zero.
    EXPECT_EQ(*text, R"({
  "disabled_connectors": [],
  "tool_policies": {},
  "approved_tools": {},
  "always_allowed": {},
  "succeeded_once": [],
  "exposed_conversations": {
    "c1": {
      "private": false,
      "mail": true,
      "web": false,
      "shell": false,
      "service": false,
      "seq": 0
    }
  }
})");
}

TEST_F(ConnectorStateFile, LoadingTellsMissingFromBroken) {
    // A missing file and a file that fails to parse give different outcomes; the failed one sets
    // invalid and leaves a default state.
    EXPECT_EQ(load_connector_state("nobody").outcome, LoadedConnectorState::Outcome::Missing);
    put("broken", R"({"tool_policies": {"bash": {"run": "never"}}})");
    auto broken = load_connector_state("broken");
    EXPECT_EQ(broken.outcome, LoadedConnectorState::Outcome::Failed);
    EXPECT_TRUE(broken.invalid);
    EXPECT_EQ(broken.state, ConnectorState{});
}

TEST_F(ConnectorStateFile, CrashBeforeRenameLeavesThePreviousFileReadable) {
    ConnectorState first;
    first.disabled_connectors = {"bash"};
    ASSERT_TRUE(write_connector_state("acct", first));

    ConnectorState second;
    second.disabled_connectors = {"bash", "filesystem"};
    // The hook throws after the new content is staged but before it replaces the file, standing in
    // for a crash; the exception propagates out of write_connector_state.
    files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("power cut"); });
    EXPECT_THROW((void)write_connector_state("acct", second), std::runtime_error);
    // Cleared at once so the load below is not affected by the throwing hook.
    files::testing::set_before_rename_hook(nullptr);

    auto loaded = load_connector_state("acct");
    ASSERT_EQ(loaded.outcome, LoadedConnectorState::Outcome::Loaded) << loaded.error;
    EXPECT_EQ(loaded.state, first);
}

TEST_F(ConnectorStateFile, AnOlderSnapshotNeverOverwritesANewerOne) {
    ToolRegistry registry;
    // Each change raises the registry's revision, and a snapshot carries the revision current at
    // that moment.
    ASSERT_TRUE(registry.set_connector_enabled_state("bash", false));
    auto older = registry.connector_state_snapshot();
    ASSERT_TRUE(registry.set_connector_enabled_state("bash", true));
    auto newer = registry.connector_state_snapshot();
    ASSERT_TRUE(older && newer);
    ASSERT_LT(older->revision, newer->revision);

    // The later change reaches the disk first; the earlier one arrives late and is dropped.
    ASSERT_TRUE(write_connector_state("acct", *newer));
    // The stale write still reports success but keeps the newer content, so bash stays enabled and
    // the disabled list is empty.
    ASSERT_TRUE(write_connector_state("acct", *older));
    EXPECT_TRUE(load_connector_state("acct").state.disabled_connectors.empty());
}

}  // namespace
}  // namespace ovra::tools
