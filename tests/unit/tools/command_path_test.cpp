/*
 * Tests finding the search path for commands: capturing a login shell's PATH, falling back to a
 * default list, caching the capture, and resolving a command name against a list. Each LoginShell
 * test gets its own fresh directory. That directory is used as the home folder and holds small sh
 * scripts that act as the login shell. A fake shell is run as `shell -ilc <script>`, so a body
 * that runs `eval "$2"` runs the capture script after changing PATH. Output printed before or
 * after that script must not leak into the captured list.
 */
#include "tools/command_path/command_path.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

using namespace ovra::tools::command_path;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ovra::runtime::block_on;

namespace {

// Gives each test an empty directory that serves as both the home folder and the place for fake
// shells and command files.
class LoginShell : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh path per test, so leftovers from another test cannot change what the default
        // list or the resolver finds.
        m_dir = ovra::test::fresh_test_dir("ovra-path");
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A stand-in login shell: called as `shell -ilc <script>`.
    std::string fake_shell(const std::string& name, const std::string& body) {
        auto path = m_dir / name;
        // The `#!/bin/sh` line lets the kernel run the file directly once the 0755 mode below
        // makes it executable.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // The mode controls whether the resolver treats the file as a command: 0644 files are skipped
    // and 0755 files are found.
    static void make_file(const fs::path& p, mode_t mode) {
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
    }
    CaptureOptions options(std::string shell) {
        CaptureOptions o;
        o.shell = std::move(shell);
        // Home points at the test directory, so the default list picks up `<dir>/.local/bin` only
        // when a test creates it.
        o.home = m_dir.string();
        // Room for a shell to start on a loaded machine; the cases that run into the limit
        // shorten it.
        o.limit = 10s;
        return o;
    }
    fs::path m_dir;
};

TEST_F(LoginShell, CapturesThePathBetweenTheMarkers) {
    // The banner prints `PATH=/wrong` before the capture runs and `goodbye` after it, and neither
    // may be taken. Only the PATH exported before `eval` counts. From
    // `/usr/bin::relative/dir:/usr/bin/:/nonexistent:/bin`, the empty entry, the relative entry,
    // the trailing-slash copy of /usr/bin and the missing folder are all dropped, which leaves
    // /usr/bin and /bin.
    auto shell = fake_shell("banner-sh",
                            "echo 'Welcome! PATH=/wrong'\n"
                            "PATH=/usr/bin::relative/dir:/usr/bin/:/nonexistent:/bin; export PATH\n"
                            "[ \"$1\" = -ilc ] || exit 1\n"
                            "eval \"$2\"\necho goodbye");
    auto list = block_on(capture_login_shell_path(options(shell)));
    EXPECT_EQ(list, (SearchList{"/usr/bin", "/bin"}));
}

TEST_F(LoginShell, FallsBackToTheDefaultList) {
    fs::create_directories(m_dir / ".local/bin");
    // With `.local/bin` present under home, the default list must contain it. Without a home it
    // has exactly one entry fewer.
    auto defaults = default_search_path(m_dir.string());
    ASSERT_FALSE(defaults.empty());
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), m_dir / ".local/bin"), defaults.end());
    EXPECT_EQ(default_search_path(std::nullopt).size() + 1, defaults.size());

    struct Case {
        const char* name;
        std::optional<std::string> shell;
    };
    // Every case must end in the default list: no shell set, a shell path that does not exist,
    // output with no markers, a shell that never exits, a background job that keeps the output
    // open, and a PATH with no absolute folder that exists.
    const Case cases[] = {
        {"SHELL unset", std::nullopt},
        {"shell missing", (m_dir / "no-such-shell").string()},
        {"no markers", fake_shell("quiet-sh", "echo $PATH")},
        {"never exits", fake_shell("stuck-sh", "exec sleep 30")},
        {"background job holds the output", fake_shell("bg-sh", "sleep 30 &\neval \"$2\"")},
        {"no usable folder", fake_shell("relative-sh", "PATH=relative:/nonexistent; eval \"$2\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // options() needs a string, so the optional is written over it next; this lets the "SHELL
        // unset" case really pass no shell.
        auto o = options(c.shell.value_or(""));
        o.shell = c.shell;
        // A slow start runs into the limit too, which falls back just the same.
        o.limit = 400ms;
        EXPECT_EQ(block_on(capture_login_shell_path(o)), defaults);
    }
}

TEST_F(LoginShell, CacheCapturesOnceAndRecaptureReplaces) {
    auto count = m_dir / "count";
    // Each run of this shell appends one line to the count file, so counting lines counts
    // captures.
    auto shell = fake_shell("counting-sh", "echo x >> '" + count.string() + "'\nPATH=/bin; eval \"$2\"");
    SearchPathCache cache(options(shell));
    // Concurrent first callers queue behind one capture.
    auto [a, b] =
        block_on([](SearchPathCache* c)
                     -> ovra::runtime::Task<std::pair<std::pair<SearchList, bool>, std::pair<SearchList, bool>>> {
            // The spawned first call and the awaited second call overlap. Both must be served by a
            // single shell run, and the third call comes after the first has joined.
            auto first = ovra::runtime::spawn(
                [](SearchPathCache* c) -> ovra::runtime::Task<void> { (void)co_await c->get(); }(c));
            auto second = co_await c->get();
            co_await first.join();
            auto third = co_await c->get();
            co_return std::pair{second, third};
        }(&cache));
    EXPECT_EQ(a.first, SearchList{"/bin"});
    // Only the third call's flag is checked: it must be false once the list is already cached.
    EXPECT_FALSE(b.second);
    std::ifstream lines(count);
    int captures = 0;
    // One line means the shell ran once for all three get calls.
    for (std::string l; std::getline(lines, l);) ++captures;
    EXPECT_EQ(captures, 1);

    // recapture runs the shell again whatever is cached, which brings the line count to two.
    EXPECT_EQ(block_on(cache.recapture()), SearchList{"/bin"});
    lines = std::ifstream(count);
    captures = 0;
    for (std::string l; std::getline(lines, l);) ++captures;
    EXPECT_EQ(captures, 2);
}

TEST_F(LoginShell, ResolvesCommands) {
    fs::create_directories(m_dir / "one");
    fs::create_directories(m_dir / "two");
    fs::create_directories(m_dir / "three");
    // `one/npx` exists but is not executable and `two` is empty, so the search must go on to
    // `three/npx`.
    make_file(m_dir / "one/npx", 0644);  // not executable: skipped
    make_file(m_dir / "three/npx", 0755);
    SearchList list = {m_dir / "one", m_dir / "two", m_dir / "three"};

    auto found = resolve_command("npx", list);
    ASSERT_TRUE(std::holds_alternative<fs::path>(found));
    EXPECT_EQ(std::get<fs::path>(found), m_dir / "three/npx");
    // An absolute path is checked directly and needs no search list, so an empty list still
    // resolves it.
    auto absolute = resolve_command((m_dir / "three/npx").string(), {});
    ASSERT_TRUE(std::holds_alternative<fs::path>(absolute));

    struct Case {
        std::string command;
        SearchList list;
        std::string want;
    };
    // Paths with a slash that are not absolute are refused outright. An existing directory and a
    // non-executable file both fail as "not an executable file". A missing bare name lists the
    // searched folders joined by ", ", so an empty list leaves nothing after "searched: ".
    const Case cases[] = {
        {"./server", list,
         "`./server` is a relative path, which this app cannot resolve; use an absolute path or a bare command name "
         "like `npx`"},
        {"bin/server", list,
         "`bin/server` is a relative path, which this app cannot resolve; use an absolute path or a bare command "
         "name like `npx`"},
        {m_dir.string(), list, "`" + m_dir.string() + "` is not an executable file"},
        {(m_dir / "one/npx").string(), list, "`" + (m_dir / "one/npx").string() + "` is not an executable file"},
        {"nothing-here", {}, "command `nothing-here` not found; searched: "},
        {"nothing-here",
         {m_dir / "one", m_dir / "two"},
         "command `nothing-here` not found; searched: " + (m_dir / "one").string() + ", " + (m_dir / "two").string()},
    };
    for (const auto& c : cases) {
        auto got = resolve_command(c.command, c.list);
        ASSERT_TRUE(std::holds_alternative<CommandPathError>(got)) << c.command;
        EXPECT_EQ(std::get<CommandPathError>(got).message(), c.want);
    }
    // Folders are joined with ':', and an empty list gives an empty string.
    EXPECT_EQ(join_search_path({"/usr/bin", "/bin"}), "/usr/bin:/bin");
    EXPECT_EQ(join_search_path({}), "");
}

}  // namespace
