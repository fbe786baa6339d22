/*
 * Tests write_atomic, read and read_if_exists, error texts, and the stale-temporary cleaner, each
 * atomic-write case in a fresh directory. write_atomic must give a new file mode 0600 whatever the
 * umask, keep the mode of a file it replaces, and leave neither new content nor a temporary when
 * it fails before the rename. The before-rename hook is the seam used to fail at that point.
 * TearDown clears it so a throwing hook never reaches a later test.
 */
#include "common/files.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace ovra::files;

namespace {

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ovra::test::fresh_test_dir("ovra-files");
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        ovra::files::testing::set_before_rename_hook(nullptr);
        fs::remove_all(m_dir);
    }
    // Masks to the permission, setuid, setgid and sticky bits, dropping the file-type bits.
    unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // Counting directory entries shows whether a temporary file was left next to the target.
    std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_dir), {})); }
    fs::path m_dir;
};

TEST_F(AtomicWrite, NewFileGetsTheRequestedModeWhateverTheUmask) {
    // With umask 0 the process mask removes nothing, so getting 0600 shows write_atomic sets the
    // mode itself.
    auto old_umask = ::umask(0);
    auto written = write_atomic(m_dir / "state.json", "{}");
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(mode_of(m_dir / "state.json"), 0600u);
    EXPECT_EQ(*read(m_dir / "state.json"), "{}");
}

TEST_F(AtomicWrite, ReplacingKeepsTheExistingMode) {
    auto target = m_dir / "script.sh";
    // The file is created as 0755 and then changed to 0751. Keeping 0751 proves the mode comes
    // from the existing file, not from the first request or a default.
    ASSERT_TRUE(write_atomic(target, "old", 0755).has_value());
    ::chmod(target.c_str(), 0751);
    ASSERT_TRUE(write_atomic(target, "new").has_value());
    EXPECT_EQ(mode_of(target), 0751u);
    EXPECT_EQ(*read(target), "new");
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(AtomicWrite, ACrashBeforeTheRenameLeavesTheOldContentAndNoTemporary) {
    auto target = m_dir / "settings.json";
    ASSERT_TRUE(write_atomic(target, "original").has_value());
    // The hook throws just before the rename, as a crash at that point would stop the save.
    ovra::files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("power cut"); });
    // The exception escapes write_atomic, yet the entry count below shows the temporary was
    // removed.
    EXPECT_THROW((void)write_atomic(target, "half-written replacement"), std::runtime_error);
    ovra::files::testing::set_before_rename_hook(nullptr);
    EXPECT_EQ(*read(target), "original");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, ErrorsCarryTheSystemText) {
    auto missing_folder = write_atomic(m_dir / "no-such-folder" / "f", "x");
    ASSERT_FALSE(missing_folder.has_value());
    // Errors read as the system's text followed by "(os error N)" with the errno value.
    EXPECT_EQ(missing_folder.error().message, "No such file or directory (os error 2)");
    // For a missing file, read_if_exists succeeds with an empty optional, while read fails with
    // the system text.
    auto absent = read_if_exists(m_dir / "absent");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(read(m_dir / "absent").error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace

// Only the writers' own temporary names count as left over from an interrupted save.
TEST(StaleWriteTemps, OnlyTheWritersOwnNamesMatch) {
    struct Case {
        const char* name;
        bool stale;
    };
    // A match needs a leading dot, a non-empty name, a dot, exactly sixteen lower-case hex digits
    // and ".tmp" at the very end. The other accepted shape is ".schedules-" followed by a full
    // hyphenated UUID, where one digit short or a wrong separator fails.
    const Case cases[] = {
        {".settings.json.0123456789abcdef.tmp", true},
        {".connector_state.json.fedcba9876543210.tmp", true},
        {".x.0000000000000000.tmp", true},
        {".schedules-0f8fad5b-d9cb-469f-a165-70867728950e.tmp", true},
        {"settings.json", false},
        {"settings.json.0123456789abcdef.tmp", false},    // not hidden
        {"..0123456789abcdef.tmp", false},                // no name
        {".settings.json.0123456789ABCDEF.tmp", false},   // not the writer's digits
        {".settings.json.0123456789abcde.tmp", false},    // 15 digits
        {".settings.json.0123456789abcdef0.tmp", false},  // 17 digits
        {".settings.json-0123456789abcdef.tmp", false},   // no dot before the token
        {".settings.json.0123456789abcdef.tmp.bak", false},
        {".schedules-0f8fad5b-d9cb-469f-a165-70867728950.tmp", false},
        {".schedules-0f8fad5bxd9cb-469f-a165-70867728950e.tmp", false},
        {".notes.tmp", false},
        {".tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_stale_write_temp(c.name), c.stale) << c.name;
}

TEST_F(AtomicWrite, StaleTempsAreRemovedAndNothingElse) {
    // The outside folder is a sibling of the test directory, so the symlink's target lies beyond
    // the folder being cleaned.
    const fs::path outside = m_dir.parent_path() / (m_dir.filename().string() + "-outside");
    fs::create_directories(outside);
    auto make = [](const fs::path& p) { std::ofstream(p) << "x"; };
    make(m_dir / ".settings.json.0123456789abcdef.tmp");
    make(m_dir / ".schedules-0f8fad5b-d9cb-469f-a165-70867728950e.tmp");
    make(m_dir / "settings.json");
    make(m_dir / ".notes.tmp");
    make(outside / ".target.0123456789abcdef.tmp");
    // A link or a folder by a matching name is not a temporary file of ours.
    fs::create_symlink(outside / ".target.0123456789abcdef.tmp", m_dir / ".link.0123456789abcdef.tmp");
    fs::create_directories(m_dir / ".dir.0123456789abcdef.tmp");
    fs::create_directories(m_dir / "sub");
    make(m_dir / "sub" / ".deep.0123456789abcdef.tmp");

    // Only the two regular files with matching names are removed. The matching symlink and its
    // target, the matching folder, and the file inside the subfolder all survive, so the scan is
    // neither recursive nor link-following.
    EXPECT_EQ(remove_stale_write_temps(m_dir), 2u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_dir)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"settings.json", ".notes.tmp", ".link.0123456789abcdef.tmp",
                                           ".dir.0123456789abcdef.tmp", "sub"}));
    EXPECT_TRUE(fs::exists(outside / ".target.0123456789abcdef.tmp"));
    EXPECT_TRUE(fs::exists(m_dir / "sub" / ".deep.0123456789abcdef.tmp"));
    // A directory that does not exist yields zero removals rather than an error.
    EXPECT_EQ(remove_stale_write_temps(m_dir / "missing"), 0u);
    fs::remove_all(outside);
}
