/*
 * Checks the file that lists accounts whose secrets still await deletion. The file holds a sorted,
 * duplicate-free JSON array and is rewritten only when the set changes. An empty set removes the
 * file, and content that cannot be parsed blocks every change. Read and write failures carry fixed
 * message prefixes. A hook counts each atomic write by firing just before its rename.
 */
#include "tools/pending_deletes/pending_deletes.hpp"

#include "common/files.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ovra::tools::pending_deletes {
namespace {

class PendingDeletes : public ::testing::Test {
protected:
    void SetUp() override {
        dir = ovra::test::fresh_test_dir("ovra-pending");
        // Folders that do not exist yet: the first write must create them.
        path = dir / "config" / "nested" / kFileName;
        // Counts every atomic write made during the test, so tests can check that unchanged sets
        // are not rewritten.
        files::testing::set_before_rename_hook([this](const fs::path&) { ++writes; });
    }
    void TearDown() override {
        // Clears the hook before the fixture dies, because its lambda captures this.
        files::testing::set_before_rename_hook(nullptr);
        fs::remove_all(dir);
    }
    // A failed read returns a marker text instead of throwing, so comparisons fail with a readable
    // value.
    std::string content() { return files::read(path).value_or("<unreadable>"); }

    fs::path dir;
    fs::path path;
    int writes = 0;
};

TEST_F(PendingDeletes, KeepsAccountsSortedAndWritesOnlyOnChange) {
    ASSERT_TRUE(add_pending_delete(path, "connector:b:key").has_value());
    ASSERT_TRUE(add_pending_delete(path, "connector:a:key").has_value());
    ASSERT_TRUE(add_pending_delete(path, "connector:a:key").has_value());
    EXPECT_EQ(content(), "[\n  \"connector:a:key\",\n  \"connector:b:key\"\n]");
    // Two distinct accounts need two writes. The repeated add finds a listed account and writes
    // nothing.
    EXPECT_EQ(writes, 2) << "adding a listed account must not rewrite the file";

    ASSERT_TRUE(forget_pending_delete(path, "connector:not:listed").has_value());
    EXPECT_EQ(writes, 2) << "removing an unlisted account must not rewrite the file";

    ASSERT_TRUE(forget_pending_delete(path, "connector:a:key").has_value());
    EXPECT_EQ(content(), "[\n  \"connector:b:key\"\n]");
    ASSERT_TRUE(forget_pending_delete(path, "connector:b:key").has_value());
    // Forgetting the last account removes the file instead of writing an empty array.
    EXPECT_FALSE(fs::exists(path)) << "an empty set is never written";
}

TEST_F(PendingDeletes, ReadsWhatItCanAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<PendingSet> want;
        const char* error = "";
    };
    const Case cases[] = {
        {"missing file", std::nullopt, PendingSet{}},
        {"empty list", "[]", PendingSet{}},
        {"duplicates collapse, whitespace around", " [\"x\", \"x\", \"a\"]\n", PendingSet{"a", "x"}},
        {"an object", "{}", std::nullopt,
         "could not read pending secret deletes: invalid type: map, expected a sequence"},
        {"a number", "5", std::nullopt,
         "could not read pending secret deletes: invalid type: integer `5`, expected a sequence"},
        {"a non-string element", "[\"a\", 1]", std::nullopt,
         "could not read pending secret deletes: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the folder per case, so the missing-file case really finds no file.
        fs::remove_all(dir);
        if (c.file) {
            ASSERT_TRUE(files::create_dirs(path.parent_path()).has_value());
            ASSERT_TRUE(files::write_atomic(path, *c.file).has_value());
        }
        auto got = read_pending_deletes(path);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST_F(PendingDeletes, EmptyListFileIsRemovedAtTheNextEmptyWriteAndGarbageIsNeverReplaced) {
    ASSERT_TRUE(files::create_dirs(path.parent_path()).has_value());
    ASSERT_TRUE(files::write_atomic(path, "[]").has_value());
    // An existing empty list is removed when an empty set is written.
    ASSERT_TRUE(write_pending_deletes(path, {}).has_value());
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(files::write_atomic(path, "not json").has_value());
    // Unparseable content fails add and forget alike, and the file keeps its text.
    EXPECT_FALSE(add_pending_delete(path, "connector:a:k").has_value());
    EXPECT_FALSE(forget_pending_delete(path, "connector:a:k").has_value());
    EXPECT_EQ(content(), "not json");
}

TEST_F(PendingDeletes, WriteFailuresCarryTheirTemplates) {
    // A file where the folder should be: creating the folder fails with the system's text alone.
    ASSERT_TRUE(files::create_dirs(dir).has_value());
    ASSERT_TRUE(files::write_atomic(dir / "config", "").has_value());
    auto made = write_pending_deletes(path, {"connector:a:k"});
    ASSERT_FALSE(made.has_value());
    // rfind with position 0 is a prefix test. Failing to create the folder yields the system's
    // text with no "could not" prefix.
    EXPECT_EQ(made.error().message.rfind("could not", 0), std::string::npos) << made.error().message;

    // A folder where the file should be: it cannot be replaced, nor removed as a file.
    fs::path blocked = dir / "blocked" / kFileName;
    ASSERT_TRUE(files::create_dirs(blocked / "child").has_value());
    auto written = write_pending_deletes(blocked, {"connector:a:k"});
    ASSERT_FALSE(written.has_value());
    // Writing a set over a folder fails with the record template. Writing an empty set tries to
    // remove that path as a file and fails with the update template.
    EXPECT_EQ(written.error().message.rfind("could not record pending secret delete: ", 0), 0u)
        << written.error().message;
    auto removed = write_pending_deletes(blocked, {});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message.rfind("could not update pending secret deletes: ", 0), 0u)
        << removed.error().message;
}

}  // namespace
}  // namespace ovra::tools::pending_deletes
