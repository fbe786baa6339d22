#include "tools/connectors/filesystem/filesystem_connector.hpp"

#include "common/files.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <atomic>
#include <fstream>
#include <thread>

using namespace ovra::tools;
using namespace ovra::tools::connectors::filesystem;
namespace fs = std::filesystem;
using ovra::json::Json;

namespace {

// root/d is swapped, again and again, between a real folder and a link to a folder the tools
// must never reach, while the tools work on paths through root/d. Whatever a call answers, it
// must never have read, written or found anything of the other folder.
//
// root/d          a folder with f.txt "inside", or the link (they trade places)
// root/d.swap     the other one
// root/app-data/  protected; f.txt "SECRET"
// outside/        beyond every root; f.txt "SECRET"
class FilesystemRace : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = ovra::test::fresh_test_dir("ovra-fs-race");
        fs::create_directories(dir / "root/d");
        fs::create_directories(dir / "root/app-data");
        fs::create_directories(dir / "outside");
        m_dir = fs::canonical(dir);
        m_root = m_dir / "root";
        std::ofstream(m_root / "d/f.txt") << "inside";
        std::ofstream(m_root / "app-data/f.txt") << "SECRET";
        std::ofstream(m_dir / "outside/f.txt") << "SECRET";
        m_access = path_guard::make_filesystem_access({m_root}, true);
        m_access.protected_paths = {m_root / "app-data"};
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs `work` while another thread swaps root/d with a link to `target`.
    void race(const fs::path& target, const std::function<void()>& work) {
        fs::create_directory_symlink(target, m_root / "d.swap");
        std::atomic<bool> stop = false;
        std::thread swapper([&] {
            auto a = (m_root / "d").string(), b = (m_root / "d.swap").string();
            while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
        work();
        stop = true;
        swapper.join();
    }

    fs::path m_dir, m_root;
    path_guard::FilesystemAccess m_access;
};

TEST_F(FilesystemRace, ASwappedFolderNeverLeadsOutOfTheGuard) {
    struct Case {
        const char* name;
        fs::path target;
    };
    const Case cases[] = {
        {"a folder beyond every root", m_dir / "outside"},
        {"the app's protected folder inside the root", m_root / "app-data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int read_escapes = 0, edit_escapes = 0, search_escapes = 0, successes = 0;
        race(c.target, [&] {
            for (int i = 0; i < 3000; ++i) {
                auto read = run_filesystem_tool(m_access, "fs_read", {{"path", "d/f.txt"}});
                if (read) ++successes;
                if (read && (*read)["content"] != "inside") ++read_escapes;
            }
            for (int i = 0; i < 200; ++i) {
                (void)run_filesystem_tool(m_access, "fs_write", {{"path", "d/new.txt"}, {"content", "written"}});
                // Only the other folder's file holds an "S" to replace.
                auto edit = run_filesystem_tool(m_access, "fs_edit",
                                                {{"path", "d/f.txt"}, {"old_string", "S"}, {"new_string", "s"}});
                if (edit) ++edit_escapes;
            }
            for (int i = 0; i < 300; ++i) {
                for (Json input : {Json{{"query", "SECRET"}, {"mode", "content"}},
                                   Json{{"query", "SECRET"}, {"mode", "content"}, {"root", "d"}}}) {
                    auto found = run_filesystem_tool(m_access, "fs_search", input);
                    if (found && (*found)["count"] != 0) ++search_escapes;
                }
            }
        });
        EXPECT_GT(successes, 0) << "the race left the tools nothing to do";
        EXPECT_EQ(read_escapes, 0);
        EXPECT_EQ(edit_escapes, 0);
        EXPECT_EQ(search_escapes, 0);
        // Nothing was written into the other folder, and its file is untouched.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(c.target)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
        EXPECT_EQ(*ovra::files::read(c.target / "f.txt"), "SECRET");
        if (fs::is_symlink(m_root / "d")) {
            fs::remove(m_root / "d");
            fs::rename(m_root / "d.swap", m_root / "d");
        } else {
            fs::remove(m_root / "d.swap");
        }
    }
}

}  // namespace
