/*
 * Exercises the per-account skill cache: file path validation, the refusal rules and texts of
 * sync_skill_bundle, replacing and retiring revisions, retain and account reset, symlink handling,
 * and script preparation. SetUp plants a stale "left-over" folder before SkillCache::create, so
 * the first test can check that creation wipes the runtime root. The fixture helpers encode file
 * data as padded standard base64 and read a skill's published directory through cache->lock().
 * SkillScripts syncs one bundle of mixed extensions and compares either the JSON input or the
 * error text of prepare_skill_script. The last test shows that a prepared script's bundle pointer
 * keeps a superseded directory on disk until it is reset.
 */
#include "skills/skill_cache.hpp"

#include "skills/script.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

namespace ovra::skills {
namespace {

// Encodes with libsodium's padded standard alphabet; the encoded length it reports counts a
// terminating NUL, so the string is one byte too long until pop_back drops it (3 bytes give 4
// characters plus the NUL, sized 5).
std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// Builds a bundle from plain path/content pairs so the cases can state contents readably and get
// valid base64.
std::vector<CacheFile> bundle(std::initializer_list<std::pair<std::string, std::string>> files) {
    std::vector<CacheFile> out;
    for (const auto& [path, bytes] : files) out.push_back({path, b64(bytes)});
    return out;
}

// The error_code overload yields an end iterator when the folder is missing, so a missing folder
// counts as 0 instead of throwing.
std::size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    return std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator());
}

class SkillCacheTest : public ::testing::Test {
protected:
    // The stale folder must exist before create() runs; otherwise the wipe check in the first test
    // would pass trivially.
    void SetUp() override {
        root = test::fresh_test_dir("ovra-skills");
        fs::create_directories(root / "skill-runtime" / "left-over");
        cache = SkillCache::create(root / "skill-runtime", "acct-a");
    }
    // Passes the fixture's active account by reference, so a test that reassigns active changes
    // what later syncs are checked against.
    Result<void> sync(const std::string& skill, const std::string& revision, const std::vector<CacheFile>& files,
                      const std::string& user = "acct-a") {
        return sync_skill_bundle(*cache, active, user, skill, revision, files);
    }
    // Maps success to "ok", so accepted and refused cases compare one string.
    std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().message; }
    // bundles.at throws when the skill has no published bundle, which makes a missing publication
    // fail the test loudly.
    fs::path published(const std::string& skill) {
        auto contents = cache->lock();
        return contents.value()->bundles.at(skill)->dir;
    }
    // Published bundles live under a folder named by the sha256 hex of the account id.
    fs::path account_dir() { return root / "skill-runtime" / sha256_hex("acct-a"); }

    fs::path root;
    std::optional<std::string> active = "acct-a";
    std::shared_ptr<SkillCache> cache;
};

// The cases pin down the rules: up to 1024 bytes is accepted and 1025 refused; empty, absolute,
// trailing-slash, doubled-slash, "." and ".." segments are refused; a trailing dot or space is
// refused; reserved device names are refused even with an extension, in any letter case, or with a
// superscript digit, while COM0, COM10, ".con" and "console" pass; control characters (tab,
// U+0085) and ':', '\\' and '?' are refused.
TEST(SkillFilePaths, WindowsAndTraversalNamesAreRefused) {
    struct Case {
        std::string path;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},          {"COM0", true},       {".env", true},       {"x/.hidden", true},
        {"console", true},    {".con", true},       {"COM10", true},      {std::string(1024, 'a'), true},
        {"", false},          {std::string(1025, 'a'), false},            {"/a", false},
        {"a/", false},        {"a//b", false},      {"a/./b", false},     {"a/../b", false},
        {"a/b.", false},      {"a/b ", false},      {"con.txt", false},   {"LPT9", false},
        {"Lpt1.log", false},  {"aux", false},       {"com\u00b9.md", false}, {"a\tb", false},
        {"a\u0085b", false},  {"a:b", false},       {"a\\b", false},      {"what?", false},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters so the 1024 and 1025 byte cases do not flood the
        // failure output.
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(validate_skill_file_path(c.path), c.valid);
    }
}

TEST_F(SkillCacheTest, SyncRefusesBadBundlesWithTheirTexts) {
    EXPECT_FALSE(fs::exists(root / "skill-runtime" / "left-over"));  // wiped at creation

    std::vector<CacheFile> many;
    // 202 files are refused but the first 201 are accepted, so 201 is the largest file count
    // allowed.
    for (int i = 0; i < 202; ++i) many.push_back({"f" + std::to_string(i), b64("x")});
    std::vector<CacheFile> most(many.begin(), many.begin() + 201);
    // Six files of kMaxFileBytes make the bundle that is accepted at exactly the total limit;
    // adding a single one-byte file pushes it one byte over.
    const std::string five_mib(kMaxFileBytes, 'z');
    std::vector<CacheFile> thirty;
    for (int i = 0; i < 6; ++i) thirty.push_back({"big" + std::to_string(i), b64(five_mib)});
    std::vector<CacheFile> over = thirty;
    over.push_back({"one-more", b64("!")});

    struct Case {
        const char* name;
        std::string skill, revision;
        std::vector<CacheFile> files;
        std::string want;
    };
    // Each accepted case uses its own skill id (s1 to s4) so it leaves its own published folder,
    // while refused cases reuse "s" and must leave none; skill ids and revisions over 128 bytes
    // are refused, but an empty revision is accepted.
    const Case cases[] = {
        {"empty skill id", "", "1", bundle({{"a", "x"}}), "Invalid skill cache entry"},
        {"skill id of 129 bytes", std::string(129, 's'), "1", bundle({{"a", "x"}}), "Invalid skill cache entry"},
        {"revision of 129 bytes", "s", std::string(129, 'r'), bundle({{"a", "x"}}), "Invalid skill cache entry"},
        {"no files", "s", "1", {}, "Invalid skill file count"},
        {"202 files", "s", "1", many, "Invalid skill file count"},
        {"201 files", "s1", "1", most, "ok"},
        {"empty revision", "s2", "", bundle({{"a", "x"}}), "ok"},
        {"bad path", "s", "1", bundle({{"a/../b", "x"}}), "Invalid skill file path"},
        {"same name in another case", "s", "1", bundle({{"A.txt", "x"}, {"a.txt", "y"}}), "Duplicate skill file path"},
        {"file and folder", "s", "1", bundle({{"docs", "x"}, {"Docs/x.md", "y"}}), "Conflicting skill paths"},
        {"two folder spellings", "s", "1", bundle({{"Docs/a.md", "x"}, {"docs/b.md", "y"}}), "Conflicting skill paths"},
        {"one folder", "s3", "1", bundle({{"a/b.md", "x"}, {"a/c.md", "y"}}), "ok"},
        {"no padding", "s", "1", {{"a", "QQ"}}, "Invalid skill file data"},
        {"line break", "s", "1", {{"a", "QUJD\nRA=="}}, "Invalid skill file data"},
        {"trailing space", "s", "1", {{"a", "QUJD "}}, "Invalid skill file data"},
        {"leftover bits", "s", "1", {{"a", "QR=="}}, "Invalid skill file data"},
        {"url alphabet", "s", "1", {{"a", "-_-_"}}, "Invalid skill file data"},
        {"text too long", "s", "1", {{"a", std::string(kMaxEncodedFileBytes + 1, 'A')}},
         "Skill file exceeds runtime size limit"},
        {"file one byte over", "s", "1", bundle({{"a", five_mib + "!"}}), "Skill bundle exceeds runtime size limit"},
        {"30 MiB exactly", "s4", "1", thirty, "ok"},
        {"30 MiB and one byte", "s", "1", over, "Skill bundle exceeds runtime size limit"},
        {"another user", "s", "1", bundle({{"a", "x"}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty expected text marks the account case: a valid bundle sent for acct-b while
        // acct-a is active is still refused.
        if (c.want.empty()) {
            EXPECT_EQ(error_of(sync(c.skill, c.revision, c.files, "acct-b")),
                      "Skill cache account does not match the active account");
            continue;
        }
        EXPECT_EQ(error_of(sync(c.skill, c.revision, c.files)), c.want);
    }
    // The refused bundles left nothing behind; the four accepted ones are published.
    EXPECT_EQ(entries_in(account_dir()), 4u);
}

TEST_F(SkillCacheTest, RevisionsRetainAndAccountResets) {
    // Files land at their relative paths inside the published folder, subfolders included.
    ASSERT_TRUE(sync("s", "1", bundle({{"scripts/run.sh", "echo one"}})));
    const fs::path first = published("s");
    std::ifstream in(first / "scripts" / "run.sh");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "echo one");

    // The same revision again costs nothing, whatever the files say.
    EXPECT_TRUE(sync("s", "1", {{"x", "not base64!"}}));
    // The folder is unchanged, so the undecodable data of the repeated revision was never checked
    // or written.
    EXPECT_EQ(published("s"), first);

    // A new revision publishes into a new folder, and the old one is deleted at once because
    // nothing still holds it.
    ASSERT_TRUE(sync("s", "2", bundle({{"run.sh", "echo two"}})));
    EXPECT_NE(published("s"), first);
    EXPECT_FALSE(fs::exists(first));

    ASSERT_TRUE(sync("t", "1", bundle({{"a", "x"}})));
    const fs::path t = published("t");
    // Duplicate and unknown ids in the keep list are tolerated; only skills not named, here "t",
    // are dropped along with their folders.
    EXPECT_TRUE(retain_skills(*cache, active, "acct-a", {"s", "s", "unknown"}));
    EXPECT_FALSE(fs::exists(t));
    EXPECT_TRUE(fs::exists(published("s")));
    // An empty keep list drops every bundle.
    EXPECT_TRUE(retain_skills(*cache, active, "acct-a", {}));
    EXPECT_EQ(cache->lock().value()->bundles.size(), 0u);

    ASSERT_TRUE(sync("s", "3", bundle({{"a", "x"}})));
    clear_skill_runtime_cache(*cache, "acct-a");  // the same account: nothing happens
    EXPECT_TRUE(fs::exists(published("s")));
    // Clearing for another account removes the whole runtime root, and the cache now belongs to
    // acct-b: acct-a requests fail even though active still names acct-a, until both active and
    // the user name acct-b.
    clear_skill_runtime_cache(*cache, "acct-b");
    EXPECT_FALSE(fs::exists(root / "skill-runtime"));
    EXPECT_EQ(error_of(sync("s", "3", bundle({{"a", "x"}}))), "Skill cache account does not match the active account");
    active = "acct-b";
    EXPECT_TRUE(sync("s", "3", bundle({{"a", "x"}}), "acct-b"));

    // Once poisoned, lock() fails and syncs report "Skill cache unavailable".
    cache->poison();
    EXPECT_EQ(error_of(sync("s", "4", bundle({{"a", "x"}}), "acct-b")), "Skill cache unavailable");
    clear_skill_runtime_cache(*cache, std::nullopt);  // the exit goes ahead all the same
    EXPECT_FALSE(fs::exists(root / "skill-runtime"));
}

// Every planted link must be refused or removed as a link without touching the target; "elsewhere"
// holds one file that must survive each step.
TEST_F(SkillCacheTest, PlantedLinksAreRefusedAndNeverFollowed) {
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "keep";

    fs::create_directories(root / "skill-runtime");
    // A link standing in for the account folder is refused, and the count of 1 shows nothing was
    // written through it.
    fs::create_directory_symlink(elsewhere, account_dir());
    EXPECT_EQ(error_of(sync("s", "1", bundle({{"a", "x"}}))), "Skill runtime directory must not be a link");
    EXPECT_EQ(entries_in(elsewhere), 1u);
    // fs::remove on a symlink removes only the link, clearing the way for the next step.
    fs::remove(account_dir());

    // The runtime root itself is now replaced by a link, which must be refused in the same way.
    fs::remove_all(root / "skill-runtime");
    fs::create_directory_symlink(elsewhere, root / "skill-runtime");
    EXPECT_EQ(error_of(sync("s", "1", bundle({{"a", "x"}}))), "Skill runtime directory must not be a link");
    fs::remove(root / "skill-runtime");

    // A link inside a bundle goes as a link when the bundle is retired.
    ASSERT_TRUE(sync("s", "1", bundle({{"a", "x"}})));
    // The link is planted inside the published folder of revision 1, which the next sync retires;
    // keep.txt surviving shows the deletion did not follow the link.
    fs::create_directory_symlink(elsewhere, published("s") / "planted");
    ASSERT_TRUE(sync("s", "2", bundle({{"a", "y"}})));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

// The synced bundle covers each interpreter extension plus names that must be refused (upper-case
// ".PY", no extension) and a nested skill folder for placeholder expansion.
class SkillScripts : public SkillCacheTest {
protected:
    void SetUp() override {
        SkillCacheTest::SetUp();
        ASSERT_TRUE(sync("s", "1",
                         bundle({{"run.sh", "echo"}, {"tool.PY", "x"}, {"noext", "x"}, {"lib/m.mjs", "x"},
                                 {"lib/c.cjs", "x"}, {"lib/p.py", "x"}, {"skills/x/doc.md", "x"}})));
        bundle_dir = published("s");
    }
    // Requests always target skill "s" at revision "1"; the fields follow the aggregate order
    // skill, revision, skill path, script, arguments.
    ScriptRequest request(std::string script, std::vector<std::string> args = {}, std::string skill_path = "") {
        return ScriptRequest{"s", "1", std::move(skill_path), std::move(script), std::move(args)};
    }
    // Returns the dumped JSON input on success, else the error text, so one string compare, or a
    // prefix compare, covers both outcomes.
    std::string outcome(const ScriptRequest& r) {
        auto prepared = prepare_skill_script(*cache, active, "acct-a", r);
        return prepared ? prepared->input.dump() : prepared.error().message;
    }
    // Prepared arguments carry the canonical bundle path, so expectations are built from the
    // canonical form too.
    std::string root_text() { return fs::canonical(bundle_dir).string(); }
    fs::path bundle_dir;
};

TEST_F(SkillScripts, RequestsAreCheckedAgainstThePublishedBundle) {
    // "outside" links a folder in the bundle to the test root; a script path through it whose
    // target does not exist is reported as unavailable.
    fs::create_directory_symlink(root, bundle_dir / "outside");
    // alias.sh links to lib/p.py: the expected result runs the resolved p.py path but with sh, so
    // the interpreter follows the requested name's extension while the path follows the link.
    fs::create_symlink(bundle_dir / "lib" / "p.py", bundle_dir / "alias.sh");
    std::vector<std::string> args256(256, "a"), args257(257, "a");
    auto wrong_revision = request("run.sh");
    wrong_revision.revision = "0";
    auto unsynced = request("run.sh");
    unsynced.skill_id = "gone";
    struct Case {
        const char* name;
        ScriptRequest r;
        std::string want;  // a prefix of the input, or the error
    };
    const std::string r = root_text();
    // Arguments are limited to 256 entries of at most 131072 bytes each, with no NUL. With an
    // empty skill path ${CLAUDE_SKILL_DIR} expands to the root plus "/", so
    // "${CLAUDE_SKILL_DIR}/data" becomes root + "//data"; with skill path "skills/x" it becomes
    // root + "/skills/x/data"; ${CLAUDE_PLUGIN_ROOT} is the root alone.
    const Case cases[] = {
        {"not synced", unsynced, "Skill bundle is not synced"},
        {"other revision", wrong_revision, "Skill revision changed; retry execution"},
        {"traversal", request("../x.sh"), "Invalid skill file path"},
        {"bad skill path", request("run.sh", {}, "a/"), "Invalid skill file path"},
        {"257 arguments", request("run.sh", args257), "Invalid script arguments"},
        {"long argument", request("run.sh", {std::string(131'073, 'a')}), "Invalid script arguments"},
        {"NUL", request("run.sh", {std::string("a\0b", 3)}), "Invalid script arguments"},
        {"missing script", request("nothing.sh"), "Script is unavailable"},
        {"a folder", request("lib"), "Invalid bundled script"},
        {"a link to nothing", request("outside/nothing.sh"), "Script is unavailable"},
        {"upper-case extension", request("tool.PY"), "Unsupported script interpreter"},
        {"no extension", request("noext"), "Unsupported script interpreter"},
        {"shell", request("run.sh"), R"({"script":{"args":[")" + r + R"(/run.sh"],"program":"sh"}})"},
        {"module", request("lib/m.mjs"), R"({"script":{"args":[")" + r + R"(/lib/m.mjs"],"program":"node"}})"},
        {"common js", request("lib/c.cjs"), R"({"script":{"args":[")" + r + R"(/lib/c.cjs"],"program":"node"}})"},
        {"python", request("lib/p.py"), R"({"script":{"args":[")" + r + R"(/lib/p.py"],"program":"python3"}})"},
        {"link inside, its own extension", request("alias.sh"),
         R"({"script":{"args":[")" + r + R"(/lib/p.py"],"program":"sh"}})"},
        {"256 arguments", request("run.sh", args256), R"({"script":{"args":[")" + r + R"(/run.sh","a","a",)"},
        {"root placeholders", request("run.sh", {"${CLAUDE_SKILL_DIR}/data", "${CLAUDE_PLUGIN_ROOT}"}),
         R"({"script":{"args":[")" + r + "/run.sh\",\"" + r + "//data\",\"" + r + "\"]"},
        {"skill folder placeholder", request("run.sh", {"${CLAUDE_SKILL_DIR}/data"}, "skills/x"),
         R"({"script":{"args":[")" + r + "/run.sh\",\"" + r + "/skills/x/data\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.r).substr(0, c.want.size()), c.want);
    }
    // Unlike the dangling link above, this link resolves to an existing file outside the bundle
    // and is refused as an invalid script rather than as unavailable.
    fs::create_symlink(root / "elsewhere.sh", bundle_dir / "out.sh");
    std::ofstream(root / "elsewhere.sh") << "x";
    EXPECT_EQ(outcome(request("out.sh")), "Invalid bundled script");

    // The cache still records the bundle, but with its folder gone preparation reports the bundle
    // as unavailable.
    fs::remove_all(bundle_dir);
    EXPECT_EQ(outcome(request("run.sh")), "Skill bundle is unavailable");
}

TEST_F(SkillScripts, ARunningScriptKeepsItsSupersededBundle) {
    // The prepared script holds the bundle, which keeps the revision 1 folder alive across the
    // sync that supersedes it.
    auto running = prepare_skill_script(*cache, active, "acct-a", request("run.sh"));
    ASSERT_TRUE(running);
    ASSERT_TRUE(sync("s", "2", bundle({{"run.sh", "echo two"}})));
    EXPECT_TRUE(fs::exists(bundle_dir / "run.sh"));
    // Dropping the last holder is what deletes the superseded folder.
    running->bundle.reset();
    EXPECT_FALSE(fs::exists(bundle_dir));

    // Dropped by a retain while running: the same.
    auto again = prepare_skill_script(*cache, active, "acct-a", ScriptRequest{"s", "2", "", "run.sh", {}});
    ASSERT_TRUE(again);
    const fs::path second = again->bundle->dir;
    // A retain that drops the skill behaves like a new revision: the folder stays until the
    // running script lets go of it.
    ASSERT_TRUE(retain_skills(*cache, active, "acct-a", {}));
    EXPECT_TRUE(fs::exists(second / "run.sh"));
    again->bundle.reset();
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace ovra::skills
