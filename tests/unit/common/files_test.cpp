#include "common/files.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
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
    unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_dir), {})); }
    fs::path m_dir;
};

TEST_F(AtomicWrite, NewFileGetsTheRequestedModeWhateverTheUmask) {
    auto old_umask = ::umask(0);
    auto written = write_atomic(m_dir / "state.json", "{}");
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(mode_of(m_dir / "state.json"), 0600u);
    EXPECT_EQ(*read(m_dir / "state.json"), "{}");
}

TEST_F(AtomicWrite, ReplacingKeepsTheExistingMode) {
    auto target = m_dir / "script.sh";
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
    ovra::files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("power cut"); });
    EXPECT_THROW((void)write_atomic(target, "half-written replacement"), std::runtime_error);
    ovra::files::testing::set_before_rename_hook(nullptr);
    EXPECT_EQ(*read(target), "original");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, ErrorsCarryTheSystemText) {
    auto missing_folder = write_atomic(m_dir / "no-such-folder" / "f", "x");
    ASSERT_FALSE(missing_folder.has_value());
    EXPECT_EQ(missing_folder.error().message, "No such file or directory (os error 2)");
    auto absent = read_if_exists(m_dir / "absent");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(read(m_dir / "absent").error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
