// Unpacking update archives: what a release needs comes through, nothing may land outside.

#include "updater/archive.hpp"
#include "support/child_run.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ovra::updater {
namespace {

namespace fs = std::filesystem;

// Builds a .tar.gz with Python's tarfile, which writes what GNU tar would refuse to.
// Each entry: "file NAME", "dir NAME", "exec NAME", "link NAME TARGET", "hard NAME TARGET".
fs::path make_archive(const fs::path& dir, const std::vector<std::string>& entries) {
    // The folder must exist before the script writes the archive into it.
    fs::create_directories(dir);
    // PAX format stores names longer than the classic 100-byte tar field, which the long-name test
    // needs; each file body is "content of " plus its name, which the tests read back.
    std::string script =
        "import io, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
        "    for line in sys.argv[2:]:\n"
        "        kind, name, *rest = line.split(' ')\n"
        "        info = tarfile.TarInfo(name)\n"
        "        data = b''\n"
        "        if kind in ('file', 'exec'):\n"
        "            data = ('content of ' + name).encode()\n"
        "            info.size = len(data)\n"
        "            info.mode = 0o755 if kind == 'exec' else 0o644\n"
        "        elif kind == 'dir': info.type = tarfile.DIRTYPE\n"
        "        elif kind == 'link': info.type, info.linkname = tarfile.SYMTYPE, rest[0]\n"
        "        elif kind == 'hard': info.type, info.linkname = tarfile.LNKTYPE, rest[0]\n"
        "        t.addfile(info, io.BytesIO(data))\n";
    fs::path archive = dir / "release.tar.gz";
    // Under python3 -c, sys.argv[0] is "-c", so the archive path is sys.argv[1] and the entry
    // lines follow it.
    std::vector<std::string> args{"/usr/bin/python3", "-c", script, archive.string()};
    args.insert(args.end(), entries.begin(), entries.end());
    auto run = test::run_child(args);
    // A failed build is reported with the script's stderr, though the path is still returned.
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    return archive;
}

// Reads the whole file, following a symlink to its target.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ArchiveTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder, removed again afterwards.
    void SetUp() override { dir = test::fresh_test_dir("ovra-archive"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(ArchiveTest, UnpacksFilesFoldersModesAndInnerLinks) {
    // A 120-character folder name makes the path too long for a classic tar header.
    std::string long_name = "share/" + std::string(120, 'n') + "/icon.png";
    // Inner links: lib/current climbs from lib back to share/page.html, here points at the top
    // folder, and page reaches share/page.html by way of here and lib/current.
    auto archive = make_archive(dir / "in", {"dir ./share", "exec ./ovra-desktop", "file ./share/page.html",
                                             "file " + long_name, "link ./lib/current ../share/page.html",
                                             "link ./here .", "link ./page here/share/../lib/current"});
    fs::path target = dir / "out";
    auto done = unpack_tar_gz(archive, target);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(read(target / "ovra-desktop"), "content of ./ovra-desktop");
    EXPECT_NE(fs::status(target / "ovra-desktop").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(target / "share/page.html").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::exists(target / long_name));
    // The link text is stored as written, not rewritten to an absolute path.
    EXPECT_EQ(fs::read_symlink(target / "lib/current"), "../share/page.html");
    EXPECT_EQ(read(target / "lib/current"), "content of ./share/page.html");
    EXPECT_EQ(read(target / "page"), "content of ./share/page.html") << "a chain that stays inside is kept";
}

// Chains are judged through the other links in the archive whatever their order: with d pointing
// at the top folder, e = d/.. lands one level above it; a pair like a -> b/x and b -> a/y is
// refused as a loop.
TEST_F(ArchiveTest, RefusesEntriesThatReachOutsideTheTarget) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::string want;
    } cases[] = {
        {"absolute name", {"file /tmp/ovra-escape"}, "archive entry has an absolute name: /tmp/ovra-escape"},
        {"parent folder", {"file ok", "file ../escape"}, "archive entry leaves the install folder: ../escape"},
        {"absolute link", {"link etc /etc"}, "archive link points outside the install folder: etc"},
        {"link climbing out", {"link a/up ../../outside"}, "archive link points outside the install folder: a/up"},
        // A link to a folder outside, then a file written "through" it: the link is refused
        // before anything could follow it.
        {"write through a link",
         {"link sub ..", "file sub/escape"},
         "archive link points outside the install folder: sub"},
        // Each link's text alone stays inside; followed through the other links it does not.
        {"chain of links", {"link d .", "link e d/.."}, "archive link points outside the install folder: e"},
        {"chain given backwards", {"link e d/..", "link d ."}, "archive link points outside the install folder: e"},
        {"link through a link",
         {"dir lib", "link lib/up ..", "link x lib/up/.."},
         "archive link points outside the install folder: x"},
        {"absolute link behind a link",
         {"link a b/etc", "link b /"},
         "archive link points outside the install folder: b"},
        {"links in a loop", {"link a b/x", "link b a/y"}, "archive links form a loop: a"},
        {"hard link", {"file a", "hard b a"}, "archive entry of an unsupported kind: b"},
        {"same file twice", {"file a", "file a"}, "could not create "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path work = dir / c.name;
        auto archive = make_archive(work, c.entries);
        // Only the parent is created, so "../escape" relative to out would land in root, where the
        // check below looks.
        fs::path target = work / "root" / "out";
        fs::create_directories(target.parent_path());
        auto done = unpack_tar_gz(archive, target);
        // The message is checked by prefix because some refusals, such as "could not create ",
        // carry more text after it.
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message.starts_with(c.want)) << done.error().message;
        EXPECT_FALSE(fs::exists(target)) << "a refused archive leaves nothing behind";
        EXPECT_FALSE(fs::exists(work / "root" / "escape"));
    }
    // The absolute-name case must not have written its file outside the test folder.
    EXPECT_FALSE(fs::exists("/tmp/ovra-escape"));
}

TEST_F(ArchiveTest, RefusesCorruptAndOversizedArchives) {
    fs::create_directories(dir);
    std::ofstream(dir / "junk.tar.gz") << "this is no archive at all, only text that is long enough";
    auto junk = unpack_tar_gz(dir / "junk.tar.gz", dir / "junk");
    ASSERT_FALSE(junk);
    EXPECT_FALSE(fs::exists(dir / "junk"));

    auto archive = make_archive(dir / "big", {"file a", "file b"});
    // Both bodies are 12 bytes, so the archive unpacks to 24 bytes, over the limit of 20, though
    // either file alone would fit.
    auto big = unpack_tar_gz(archive, dir / "big-out", UnpackLimits{20});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "the archive unpacks to more than allowed");
}

}  // namespace
}  // namespace ovra::updater
