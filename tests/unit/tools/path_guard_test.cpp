/*
 * Checks that resolve_guarded_path maps a tool's path onto allowed roots, refuses what falls
 * outside them or under protected folders, and reports the exact error text. Each test works on a
 * tree built fresh under the temp folder from symlinks and plain files. The allowed roots and
 * protected paths are passed in directly, or built by make_filesystem_access when the app's own
 * folders are involved. Helper tests cover case folding, prefix matching and canonicalization on
 * their own.
 */
#include "tools/path_guard/path_guard.hpp"

#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace ovra::tools;
using namespace ovra::tools::path_guard;

namespace {

// root-a/ notes/a.txt, link-to-b -> root-b, link-out -> outside, dangling -> missing,
//         app/ (stands in for the app's own folders)
// root-b/ b.txt
// outside/ secret.txt
class PathGuard : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes from sharing a tree. Any leftover tree from
        // an earlier run is removed first.
        auto base = fs::temp_directory_path() / ("ovra-guard-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
        // The base is canonicalized so that expected paths match resolved paths even when the temp
        // folder itself is reached through a link.
        m_base = fs::canonical(base);
        fs::create_directories(m_base / "root-a/notes");
        fs::create_directories(m_base / "root-b");
        fs::create_directories(m_base / "outside");
        fs::create_directories(m_base / "root-a/App-Data/ai.kavrin.ovra");
        std::ofstream(m_base / "root-a/notes/a.txt") << "a";
        std::ofstream(m_base / "root-b/b.txt") << "b";
        std::ofstream(m_base / "outside/secret.txt") << "s";
        fs::create_directory_symlink(m_base / "root-b", m_base / "root-a/link-to-b");
        fs::create_directory_symlink(m_base / "outside", m_base / "root-a/link-out");
        fs::create_symlink(m_base / "root-a/missing", m_base / "root-a/dangling");
        m_roots = {m_base / "root-a", m_base / "root-b"};
        // The first protected entry differs from the created folder only in letter case, so
        // protection must match case-insensitively. The second lies under a folder that does not
        // exist.
        m_protected = {m_base / "root-a/app-data/AI.KAVRIN.OVRA", m_base / "root-a/not-yet-created/x"};
    }
    void TearDown() override { fs::remove_all(m_base); }

    fs::path m_base;
    std::vector<fs::path> m_roots;
    std::vector<fs::path> m_protected;
};

TEST_F(PathGuard, ResolvesOrRefusesWithTheExactText) {
    struct Case {
        const char* name;
        std::string path;
        bool allow_missing;
        std::string want;  // a path relative to the base, or the error message
        bool ok;
    };
    const std::string base = m_base.string();
    // Relative paths resolve against the first root. Any ".." is refused, even where the result
    // would stay inside a root. A link into another root is allowed, while a link out is refused,
    // and the message shows its resolved target. A dangling link is reported as invalid rather
    // than treated as a missing new file. The protected "not-yet-created/x" does not cover its own
    // parent. The NUL case is built with an explicit length, so the embedded NUL stays in the
    // string.
    const Case cases[] = {
        {"relative under the first root", "notes/a.txt", false, "root-a/notes/a.txt", true},
        {"empty is the first root", "", false, "root-a", true},
        {"dot is the first root", ".", false, "root-a", true},
        {"absolute in the second root", base + "/root-b/b.txt", false, "root-b/b.txt", true},
        {"link into another root", "link-to-b/b.txt", false, "root-b/b.txt", true},
        {"new file in existing folder", "notes/new.txt", true, "root-a/notes/new.txt", true},
        {"traversal even inside a root", "notes/../notes/a.txt", false, "access denied: path traversal not allowed",
         false},
        {"traversal at the end", base + "/root-a/..", true, "access denied: path traversal not allowed", false},
        {"network path", "//server/share", false, "access denied: network and device paths are not allowed", false},
        {"backslash device path", "\\\\.\\pipe", false, "access denied: network and device paths are not allowed",
         false},
        {"link out of every root", "link-out/secret.txt", false,
         "access denied: path outside allowed roots: " + base + "/outside/secret.txt", false},
        {"absolute outside", base + "/outside/secret.txt", false,
         "access denied: path outside allowed roots: " + base + "/outside/secret.txt", false},
        {"missing without allow_missing", "notes/none.txt", false,
         "access denied: invalid path: No such file or directory (os error 2)", false},
        {"new file in a missing folder", "nofolder/new.txt", true,
         "invalid input: parent directory does not exist: No such file or directory (os error 2)", false},
        {"dangling link is not missing", "dangling", true,
         "access denied: invalid path: No such file or directory (os error 2)", false},
        {"protected folder in any case", "App-Data/ai.kavrin.ovra/x", true,
         "access denied: Ovra's own settings and data are not available to tools", false},
        {"protected folder itself", base + "/root-a/App-Data/ai.kavrin.ovra", false,
         "access denied: Ovra's own settings and data are not available to tools", false},
        {"protected path that does not exist yet", "not-yet-created", true, "root-a/not-yet-created", true},
        {"NUL byte", std::string("notes/new\0.txt", 14), true, "invalid input: path contains a NUL byte", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any error is compared as written by write_tool_error, including its kind prefix.
        auto got = resolve_guarded_path(m_roots, m_protected, c.path, c.allow_missing);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << write_tool_error(got.error());
            EXPECT_EQ(*got, m_base / c.want);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(write_tool_error(got.error()), c.want);
        }
    }
}

TEST_F(PathGuard, RootProblems) {
    auto none = resolve_guarded_path({}, {}, "a", false);
    EXPECT_EQ(write_tool_error(none.error()), "access denied: no allowed directories configured");
    // A root that vanished is only reported when the walk over the roots reaches it.
    std::vector<fs::path> with_missing = {m_base / "root-a", m_base / "gone"};
    // The path resolves inside the first root before the walk reaches the missing root, so no
    // error is raised.
    EXPECT_TRUE(resolve_guarded_path(with_missing, {}, "notes/a.txt", false).has_value());
    // A path outside every root makes the walk visit all roots, and the missing one fails first.
    auto reached = resolve_guarded_path(with_missing, {}, (m_base / "outside").string(), false);
    EXPECT_EQ(write_tool_error(reached.error()), "access denied: invalid root: No such file or directory (os error 2)");
    // With "/" as the only root, "/" itself resolves.
    auto root_itself = resolve_guarded_path({"/"}, {}, "/", true);
    EXPECT_TRUE(root_itself.has_value());
}

TEST_F(PathGuard, TheAppsOwnFoldersAreProtectedUnderAHomeRoot) {
    // Redirects the app's own folders under root-a, so they fall inside an allowed root.
    ovra::core::testing::set_app_dirs_root(m_base / "root-a/home-app");
    fs::create_directories(m_base / "root-a/home-app/data/Ovra Tools.app");
    fs::create_directories(m_base / "root-a/home-app/config");
    fs::create_directories(m_base / "root-a/home-app/state/logs");
    // A root that does not exist is dropped from access.roots rather than kept.
    auto access = make_filesystem_access({m_base / "root-a", m_base / "no-such-root"}, true);
    EXPECT_EQ(access.roots, std::vector<fs::path>{m_base / "root-a"});
    for (const char* inside :
         {"home-app/data/Ovra Tools.app", "home-app/config/settings.json", "home-app/state/logs/x.log"}) {
        auto got = resolve_guarded_path(access.roots, access.protected_paths, inside, true);
        ASSERT_FALSE(got.has_value()) << inside;
        // The error's bare text is compared here, without the "access denied: " prefix that
        // write_tool_error adds.
        EXPECT_EQ(got.error().text, "Ovra's own settings and data are not available to tools");
    }
    EXPECT_TRUE(resolve_guarded_path(access.roots, access.protected_paths, "notes/a.txt", false).has_value());
}

TEST(PathGuardHelpers, ComparisonFormAndDisplay) {
    EXPECT_EQ(comparison_form("/Home/STRASSE/Stra\xC3\x9F"
                              "e/\xEF\xAC\x81le"),
              "/home/strasse/strasse/file");
    EXPECT_EQ(comparison_form("/caf\xC3\x89/\xff"), "/caf\xC3\xA9/\xEF\xBF\xBD");
    // Protected paths compare case-insensitively, and everything below them is protected.
    EXPECT_TRUE(is_protected_path({"/Data/App"}, "/data/app/x"));
    // A shared name prefix is not enough: protection ends at a path-component boundary.
    EXPECT_FALSE(is_protected_path({"/data/app"}, "/data/apple"));
    // The existing prefix is canonicalized, and the missing rest is appended as given.
    auto kept = canonicalize_allowing_missing({"/usr/bin/../bin/no/such/file", "relative-missing"});
    EXPECT_EQ(kept[0], fs::canonical("/usr/bin") / "no/such/file");
    // Roots that exist are shown in canonical form. Missing roots are shown as given.
    EXPECT_EQ(display_roots({"/usr/bin/../bin", "/no/such/root"}),
              (std::vector<std::string>{fs::canonical("/usr/bin").string(), "/no/such/root"}));
}

}  // namespace
