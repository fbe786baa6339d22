#pragma once

// Drives the real app, built as the end-to-end program (ovra-desktop-e2e), for end-to-end tests: a private session bus
// per test, throwaway XDG folders, end-to-end test mode, and the app's test control (script in a labelled web view,
// window state, screenshots) over that bus. The display comes from the surrounding Xvfb.

#include "common/json.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ovra::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return fs::path(made);
}

inline fs::path artifacts_dir() {
    const char* dir = std::getenv("OVRA_TEST_ARTIFACTS");
    fs::path path = dir && *dir ? fs::path(dir) : fs::path(OVRA_BINARY_DIR) / "test-artifacts";
    fs::create_directories(path);
    return path;
}

// A child process with its own environment; killed (group and all) when dropped.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
          const fs::path& output, bool capture_stdout_pipe = false) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env_overrides) {
            if (v.empty() && k.rfind("UNSET:", 0) == 0)
                env.erase(k.substr(6));
            else
                env[k] = v;
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& s : argv_copy) args.push_back(s.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_fds[2] = {-1, -1};
        if (capture_stdout_pipe) {
            if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
            posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (capture_stdout_pipe) {
            close(pipe_fds[1]);
            m_stdout = fdopen(pipe_fds[0], "r");
        }
        if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
    }
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept {
        std::swap(m_pid, other.m_pid);
        std::swap(m_stdout, other.m_stdout);
        return *this;
    }
    ~Child() { stop(); }

    // One line of the child's standard output (when captured).
    std::string read_line() {
        if (!m_stdout) return "";
        char buffer[4096];
        if (!fgets(buffer, sizeof buffer, m_stdout)) return "";
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }

    // The exit status, waiting at most `limit`; nothing when it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    void stop() {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            if (!wait_exit(5s)) {
                kill(-m_pid, SIGKILL);
                wait_exit(5s);
            }
        }
        if (m_stdout) {
            fclose(m_stdout);
            m_stdout = nullptr;
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    FILE* m_stdout = nullptr;
};

// A session bus of the test's own, so app instances of parallel tests never meet.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) {
        m_daemon = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {},
                         dir / "dbus.log", true);
        m_address = m_daemon.read_line();
        if (m_address.empty()) throw std::runtime_error("dbus-daemon gave no address");
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection) throw std::runtime_error(error ? error->message : "no bus connection");
    }
    ~PrivateBus() {
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
    }
    const std::string& address() const { return m_address; }
    GDBusConnection* connection() const { return m_connection; }

    bool has_owner(const char* name) const {
        GVariant* r = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!r) return false;
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }

private:
    Child m_daemon;
    std::string m_address;
    GDBusConnection* m_connection = nullptr;
};

struct CallResult {
    bool ok = false;
    std::string text;  // the returned JSON text, or the error message
    json::Json json() const { return ok ? json::Json::parse(text) : json::Json(); }
};

// A display of the test's own: a shown window takes the focus display-wide, and apps of tests
// running beside this one check their focus.
struct OwnDisplay {
    Child server;
    std::string name;
    explicit OwnDisplay(const fs::path& dir)
        : server({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, dir / "xvfb.log",
                 true) {
        auto number = server.read_line();
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        name = ":" + number;
    }
};

// A desktop service started on the app's bus before the app (a notification server, a tray
// host), ready once it owns its bus name.
struct SessionService {
    std::vector<std::string> argv;
    std::string bus_name;
};

// One running app, in end-to-end test mode, with throwaway XDG folders.
class App {
public:
    static constexpr const char* kBusName = "ai.kavrin.ovra";
    static constexpr const char* kPath = "/ai/kavrin/ovra/TestControl";
    static constexpr const char* kInterface = "ai.kavrin.ovra.TestControl";

    explicit App(std::string exe = OVRA_DESKTOP_E2E_EXE, std::map<std::string, std::string> env = {},
                 const std::vector<SessionService>& services = {})
        : m_dir(make_temp_dir("ovra-e2e")), m_bus(m_dir), m_exe(std::move(exe)) {
        m_env = {{"DBUS_SESSION_BUS_ADDRESS", m_bus.address()},
                 {"OVRA_E2E_TESTING", "1"},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"XDG_DATA_HOME", (m_dir / "data").string()},
                 {"XDG_CACHE_HOME", (m_dir / "cache").string()},
                 {"XDG_STATE_HOME", (m_dir / "state").string()},
                 {"GTK_A11Y", "none"},
                 {"NO_AT_BRIDGE", "1"}};
        for (auto& [k, v] : env) m_env[k] = v;
        for (const auto& service : services) start_service(service);
        m_process = Child({m_exe}, m_env, log_path());
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!m_bus.has_owner(kBusName)) {
            if (auto status = m_process.wait_exit(0ms)) throw std::runtime_error("the app exited early: " + log());
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the app never started: " + log());
            std::this_thread::sleep_for(50ms);
        }
    }
    ~App() {
        m_process.stop();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Starts a desktop service on the app's bus (also after the app, as a panel that comes up
    // later) and waits until it owns its bus name. It ends with the app.
    void start_service(const SessionService& service) {
        m_services.emplace_back(service.argv, m_env, m_dir / "services.log");
        auto ready_by = std::chrono::steady_clock::now() + 20s;
        while (!m_bus.has_owner(service.bus_name.c_str())) {
            if (std::chrono::steady_clock::now() > ready_by)
                throw std::runtime_error(service.argv[0] + " never took " + service.bus_name);
            std::this_thread::sleep_for(20ms);
        }
    }

    // Ends the services started so far, as a panel that quits while the app runs.
    void stop_services() { m_services.clear(); }

    fs::path log_path() const { return m_dir / "app.log"; }
    std::string log() const {
        std::ifstream in(log_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Starts the program again with the same session (bus, folders, mode); its exit status.
    std::optional<int> launch_again(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{m_exe};
        argv.insert(argv.end(), args.begin(), args.end());
        Child second(argv, m_env, m_dir / "second.log");
        return second.wait_exit(20s);
    }

    CallResult call(const char* method, GVariant* params, std::chrono::milliseconds limit = 20s) {
        GError* error = nullptr;
        GVariant* r =
            g_dbus_connection_call_sync(m_bus.connection(), kBusName, kPath, kInterface, method, params, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &error);
        CallResult out;
        if (!r) {
            out.text = error ? error->message : "call failed";
            if (error) g_error_free(error);
            return out;
        }
        out.ok = true;
        if (g_variant_n_children(r) == 1) {
            const gchar* text = nullptr;
            g_variant_get(r, "(&s)", &text);
            out.text = text;
        }
        g_variant_unref(r);
        return out;
    }

    // Runs an async function body in the page world of the labelled web view.
    CallResult eval(const std::string& webview, const std::string& body, std::chrono::milliseconds limit = 20s) {
        return call("Eval", g_variant_new("(ss)", webview.c_str(), body.c_str()), limit);
    }
    json::Json eval_json(const std::string& webview, const std::string& body) {
        auto r = eval(webview, body);
        EXPECT_TRUE(r.ok) << r.text << "\nfor: " << body;
        return r.json();
    }
    json::Json window(const std::string& label) { return call("Window", g_variant_new("(s)", label.c_str())).json(); }
    CallResult hide(const std::string& label) { return call("Hide", g_variant_new("(s)", label.c_str())); }
    CallResult close(const std::string& label) { return call("Close", g_variant_new("(s)", label.c_str())); }
    CallResult resize(const std::string& label, int width, int height) {
        return call("Resize", g_variant_new("(sii)", label.c_str(), width, height));
    }
    // Sends SIGTERM to the app alone (not its group) and waits for it to exit; its status.
    std::optional<int> terminate(std::chrono::milliseconds limit = 20s) {
        if (m_process.pid() <= 0) return std::nullopt;
        kill(m_process.pid(), SIGTERM);
        return m_process.wait_exit(limit);
    }
    bool running() {
        (void)m_process.wait_exit(std::chrono::milliseconds(0));
        return m_process.pid() > 0;
    }
    pid_t pid() const { return m_process.pid(); }
    // The exit status once the app ended by itself within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) { return m_process.wait_exit(limit); }
    PrivateBus& bus() { return m_bus; }
    const std::map<std::string, std::string>& env() const { return m_env; }
    CallResult open_window(const std::string& window, const std::string& webview, const std::string& url) {
        return call("OpenWindow", g_variant_new("(sss)", window.c_str(), webview.c_str(), url.c_str()));
    }
    // A window whose policy allows URLs with the prefix quietly and refuses (and notes) the rest.
    CallResult open_policy_window(const std::string& window, const std::string& webview, const std::string& url,
                                  const std::string& allowed_prefix) {
        return call("OpenPolicyWindow",
                    g_variant_new("(ssss)", window.c_str(), webview.c_str(), url.c_str(), allowed_prefix.c_str()));
    }
    // What reached that window's policy, in order: a navigation's URL, or {"new_window": URL}
    // for a request to open a new window.
    json::Json policy_calls(const std::string& webview) {
        return call("PolicyCalls", g_variant_new("(s)", webview.c_str())).json();
    }
    CallResult add_accelerator(const std::string& window, const std::string& accelerator) {
        return call("AddAccelerator", g_variant_new("(ss)", window.c_str(), accelerator.c_str()));
    }
    int accelerator_count(const std::string& accelerator) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(m_bus.connection(), kBusName, kPath, kInterface, "AcceleratorCount",
                                                  g_variant_new("(s)", accelerator.c_str()), G_VARIANT_TYPE("(i)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        if (!r) {
            if (error) g_error_free(error);
            return -1;
        }
        gint count = 0;
        g_variant_get(r, "(i)", &count);
        g_variant_unref(r);
        return count;
    }
    // Runs a program in the app's session (bus, folders, mode); its exit status.
    std::optional<int> run_in_session(const std::vector<std::string>& argv) {
        Child child(argv, m_env, m_dir / "session-run.log");
        return child.wait_exit(20s);
    }

    CallResult snapshot(const std::string& webview, const fs::path& path) {
        return call("Snapshot", g_variant_new("(ss)", webview.c_str(), path.c_str()));
    }

    // A script that moves the page can lose its answer with the document it ran in: the call then
    // waits out its whole time limit. A quick check or a move waits this long at most, then asks
    // again.
    static constexpr std::chrono::milliseconds kQuickCallLimit = 3s;

    // Waits until the script (an async function body, a quick check) answers true.
    bool wait_until(const std::string& webview, const std::string& condition, std::chrono::seconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = eval(webview, condition, kQuickCallLimit);
            if (r.ok && r.text == "true") return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Navigates the web view and waits until the page is loaded with the shell's page API.
    bool open(const std::string& webview, const std::string& url) {
        auto quoted = json::to_compact(json::Json(url));
        eval(webview, "location.href = " + quoted + "; return true;", kQuickCallLimit);
        return wait_until(webview,
                          "return location.href === " + quoted +
                              " && document.readyState === 'complete' && typeof window.__OVRA__ === 'object';");
    }

    // Calls a command from the page: {"ok": value} or {"error": text}.
    json::Json invoke(const std::string& webview, const std::string& command,
                      const json::Json& args = json::Json::object()) {
        std::string body = "try { return {ok: await window.__OVRA__.core.invoke(" +
                           json::to_compact(json::Json(command)) + ", " + json::to_compact(args) +
                           ")}; } catch (e) { return {error: String(e)}; }";
        auto r = eval_json(webview, body);
        if (r.is_object() && r.contains("ok") && !r.contains("error") && r["ok"].is_null())
            return json::Json{{"ok", nullptr}};
        return r;
    }

private:
    fs::path m_dir;
    PrivateBus m_bus;
    std::string m_exe;
    std::map<std::string, std::string> m_env;
    std::vector<Child> m_services;
    Child m_process;
};

// The loopback stand-in of the hosted web app: a small HTTPS server of ours on two ports of
// 127.0.0.1 (the second is another origin, for cross-origin frames), with a fresh self-signed
// certificate. The system picks the ports, so no connection another test holds can take one
// first; the app learns the origin from `environment()`.
class StandIn {
public:
    StandIn() : m_dir(make_temp_dir("ovra-standin")) {
        m_server =
            Child({"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/e2e/standin/standin.py", m_dir.string(),
                   std::string(OVRA_SOURCE_DIR) + "/tests/e2e/standin/www", "127.0.0.1", "0", "0"},
                  {}, m_dir / "standin.log", true);
        std::string line = m_server.read_line();
        std::istringstream words(line);
        std::string ready, first, second;
        words >> ready >> first >> second;
        if (ready != "ready" || first.empty() || second.empty())
            throw std::runtime_error("stand-in did not start: " + line);
        m_origin = "https://127.0.0.1:" + first;
        m_other_origin = "https://127.0.0.1:" + second;
    }
    ~StandIn() {
        m_server.stop();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path certificate() const { return m_dir / "cert.pem"; }
    // The hosted web app's origin, and another one.
    const std::string& origin() const { return m_origin; }
    const std::string& other_origin() const { return m_other_origin; }
    // What the app needs to take the stand-in for the service origin, with `more` of the test's.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> more = {}) const {
        more.insert({{"OVRA_TEST_SERVICE_ORIGIN", m_origin}, {"OVRA_TEST_ORIGIN_CERT", certificate().string()}});
        return more;
    }

private:
    fs::path m_dir;
    Child m_server;
    std::string m_origin;
    std::string m_other_origin;
};

}  // namespace ovra::e2e
