/*
 * Tests install_tools_helper, which copies a helper bundle tree from its source to a destination
 * and returns the launcher path inside the copy. A copy that already matches is left as it is. One
 * that differs in content, has extra files, or is a plain file or a link is rebuilt from the
 * source. A symlink inside the source makes installation fail and removes the old copy.
 * list_helper_tree, which the tests use to compare trees, lists relative paths depth first in byte
 * order.
 */
#include "tools/child_process/helper.hpp"

#include "common/files.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

using namespace ovra::tools::child_process;
namespace fs = std::filesystem;

namespace {

class HelperCopy : public ::testing::Test {
protected:
    // Only the source bundle is built, with a 0755 launcher script and a 0644 plain file; the
    // destination is left for install_tools_helper to create.
    void SetUp() override {
        m_root = ovra::test::fresh_test_dir("ovra-helper");
        m_helper = {m_root / "app" / kHelperBundleName, m_root / "data" / kHelperBundleName};
        fs::create_directories(m_helper.source / "Contents/MacOS");
        write(m_helper.source / kHelperLauncherPath, "#!/bin/sh\nexec \"$@\"\n", 0755);
        write(m_helper.source / "Contents/Info.txt", "helper", 0644);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // chmod after writing sets the exact mode, whatever the process umask made of the new file.
    static void write(const fs::path& p, const std::string& bytes, mode_t mode) {
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), mode);
    }
    static std::string read(const fs::path& p) { return *ovra::files::read(p); }
    // lstat reports a link as itself rather than what it points to.
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    }

    fs::path m_root;
    ToolsHelper m_helper;
};

TEST_F(HelperCopy, InstallsTheTreeWithItsModesAndLeavesACurrentCopyAlone) {
    auto launcher = install_tools_helper(m_helper);
    ASSERT_TRUE(launcher.has_value()) << launcher.error().kind;
    EXPECT_EQ(*launcher, m_helper.destination / "Contents/MacOS/ovra-tools");
    EXPECT_EQ(read(*launcher), read(m_helper.source / kHelperLauncherPath));
    // Masking with 07777 keeps the permission bits and drops the file type.
    EXPECT_EQ(stat_of(*launcher).st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of(m_helper.destination / "Contents/Info.txt").st_mode & 07777, 0644u);

    auto before = stat_of(*launcher);
    ASSERT_TRUE(install_tools_helper(m_helper).has_value());
    auto after = stat_of(*launcher);
    // The same inode and modification time show that the second install neither replaced nor
    // rewrote the launcher.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(HelperCopy, RepairsACopyThatDiffers) {
    struct Case {
        const char* name;
        void (*tamper)(const ToolsHelper&);
    };
    // In the first case the final newline becomes a carriage return, which keeps the length and
    // changes one byte; the last two cases replace the whole copy with a plain file or with a link
    // back to the source.
    const Case cases[] = {
        {"one byte changed",
         [](const ToolsHelper& h) { write(h.destination / kHelperLauncherPath, "#!/bin/sh\nexec \"$@\"\r", 0755); }},
        {"extra file", [](const ToolsHelper& h) { write(h.destination / "Contents/extra", "x", 0644); }},
        {"destination is a file",
         [](const ToolsHelper& h) {
             fs::remove_all(h.destination);
             write(h.destination, "not a bundle", 0644);
         }},
        {"destination is a link",
         [](const ToolsHelper& h) {
             fs::remove_all(h.destination);
             fs::create_directory_symlink(h.source, h.destination);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installing first gives each case a correct copy to tamper with, whatever the previous
        // case left.
        ASSERT_TRUE(install_tools_helper(m_helper).has_value());
        c.tamper(m_helper);
        auto launcher = install_tools_helper(m_helper);
        ASSERT_TRUE(launcher.has_value());
        EXPECT_FALSE(fs::is_symlink(m_helper.destination));
        EXPECT_EQ(read(*launcher), read(m_helper.source / kHelperLauncherPath));
        EXPECT_FALSE(fs::exists(m_helper.destination / "Contents/extra"));
        auto listed = list_helper_tree(m_helper.destination);
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(*listed, *list_helper_tree(m_helper.source));
    }
}

TEST_F(HelperCopy, ALinkInsideTheSourceMakesInstallationFail) {
    ASSERT_TRUE(install_tools_helper(m_helper).has_value());
    // Changing the source first makes the existing copy stale, so its removal below can be seen.
    write(m_helper.source / "Contents/MacOS/ovra-tools", "changed", 0755);
    fs::create_symlink("/etc/passwd", m_helper.source / "Contents/link");
    auto result = install_tools_helper(m_helper);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "InvalidData");
    // The stale copy is gone rather than left to run.
    EXPECT_FALSE(fs::exists(m_helper.destination / kHelperLauncherPath));
}

TEST_F(HelperCopy, ListsDepthFirstInByteOrder) {
    fs::create_directories(m_root / "t/b");
    write(m_root / "t/a", "", 0644);
    write(m_root / "t/B", "", 0644);
    write(m_root / "t/b/z", "", 0644);
    auto listed = list_helper_tree(m_root / "t");
    ASSERT_TRUE(listed.has_value());
    // The root appears as an empty path; "B" precedes "a" because uppercase bytes sort first, a
    // folder is listed before its contents, and the flag is true for files.
    std::vector<HelperTreeEntry> want = {{"", false}, {"B", true}, {"a", true}, {"b", false}, {"b/z", true}};
    EXPECT_EQ(*listed, want);
    EXPECT_EQ(list_helper_tree(m_root / "missing").error().kind, "NotFound");
}

}  // namespace
