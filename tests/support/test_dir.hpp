#pragma once

// Per-test scratch folders and process checks shared by the unit tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ovra::test {

// "{prefix}-{pid}-{test name}" in the temporary folder, with anything an earlier run left
// there removed. The folder itself is not created: some tests need it absent.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
    auto dir =
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    return dir;
}

// The process has gone, or is only waiting to be reaped by someone else; waits up to 2 s.
inline bool process_gone(int pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        auto state = line.substr(line.rfind(')') + 2, 1);
        if (state == "Z" || state == "X") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace ovra::test
