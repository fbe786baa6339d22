/*
 * Starts the Python file server as a child with its stdout on a pipe and takes the first line it
 * prints as the port. The destructor sends SIGTERM and reaps the child. requests() reads the log
 * file one line per entry.
 */
#pragma once

// A loopback HTTP server over one folder (tests/peers/file_server.py) that records every
// request it receives. Ends with the fixture.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ovra::test {

class FileServer {
public:
    // Serves `root`; the request log lies beside it.
    explicit FileServer(const std::filesystem::path& root) : m_log(root.string() + ".requests") {
        // Clears any earlier log so requests() sees only this server's traffic.
        std::filesystem::remove(m_log);
        int out[2];
        // Without a pipe no child starts, m_pid stays -1 and port() stays 0.
        if (::pipe(out) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl("/usr/bin/python3", "python3", OVRA_SOURCE_DIR "/tests/peers/file_server.py", root.c_str(),
                    m_log.c_str(), static_cast<char*>(nullptr));
            ::_exit(126);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // An empty line, as when exec failed and the child exited, gives port 0. std::stoi throws
        // on a line with no leading number.
        m_port = line.empty() ? 0 : std::stoi(line);
    }
    ~FileServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Copies are refused so that only one object kills and reaps the child.
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // A missing log file yields an empty list.
    std::vector<std::string> requests() const {
        std::ifstream in(m_log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::filesystem::path m_log;
    int m_pid = -1;
    int m_port = 0;
};

}  // namespace ovra::test
