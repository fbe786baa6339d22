// ovra-bench: what the app costs over the bare platform, each figure against a floor measured
// in the same run on the same machine, printed as a ratio (a busy machine slows both sides).
// Run through scripts/bench.sh, which builds it and provides the desktop session.

#include "e2e/app_driver.hpp"
#include "runtime/task.hpp"
#include "tools/child_process/child.hpp"
#include "tools/child_process/helper.hpp"
#include "tools/connectors/bash/bash_connector.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ovra::json::Json;

// Sorts its own copy and returns the element at index size/2, so for an even count it is the upper
// of the two middle values: of 40 timings it returns the 21st smallest. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Elapsed steady-clock time since `start`, in fractional milliseconds.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Prints one aligned row whose ratio is value/floor, e.g. 12 ms over a 10 ms floor prints 1.20; a
// floor of zero or less prints a ratio of 0. The flush makes each row appear as soon as its figure
// is done, even when stdout is a pipe.
void report(const std::string& figure, double value, double floor, const char* unit, const std::string& goal) {
    std::printf("%-44s %10.2f %-3s floor %10.2f %-3s ratio %5.2f  (goal %s)\n", figure.c_str(), value, unit, floor,
                unit, floor > 0 ? value / floor : 0.0, goal.c_str());
    std::fflush(stdout);
}

// --- starting a tool program ---------------------------------------------------------------

void bench_tool_start(const fs::path& scratch) {
    namespace cp = ovra::tools::child_process;
    // The folder the shell is given as its root must exist before the connector is made over it.
    fs::create_directories(scratch / "root");
    cp::testing::record_tools_helper(
        {fs::path(OVRA_DESKTOP_EXE).parent_path() / cp::kHelperBundleName, scratch / "data" / cp::kHelperBundleName});
    // The shell connector may work only under scratch/root and looks for commands in /usr/bin,
    // then /bin.
    auto shell = ovra::tools::connectors::bash::make_bash_connector(
        ovra::tools::connectors::bash::make_shell_access({scratch / "root"}, true),
        {.search_list = {{"/usr/bin", "/bin"}}});
    // One full connector call of `true`. A failed call or a nonzero exit code is only printed, so
    // its time still counts in the median.
    auto tool_call = [&] {
        auto got = ovra::runtime::block_on(shell->call("run", Json{{"command", "true"}}));
        if (!got || (*got)["exit_code"] != 0) std::fprintf(stderr, "shell tool failed\n");
    };
    // The floor: the same tools program runs `sh -c true` with the same pipes and its own process
    // group, and its output is captured to the end, but without the connector around it.
    auto direct = [] {
        cp::ToolCommand command;
        command.program = OVRA_TOOLS_EXE;
        command.args = {"sh", "-c", "true"};
        command.stdin_mode = cp::Stdio::null;
        command.stdout_mode = cp::Stdio::piped;
        command.stderr_mode = cp::Stdio::piped;
        command.process_group = true;
        auto child = cp::spawn_child(command);
        if (child) (void)ovra::runtime::block_on(cp::capture(std::move(*child), {}));
    };
    // Runs `run` `count` times and returns the median of the times, in milliseconds.
    auto time_each = [](const std::function<void()>& run, int count) {
        std::vector<double> out;
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            run();
            out.push_back(ms_since(start));
        }
        return median(out);
    };
    // These first three runs of each side are thrown away; they only warm caches and first-time
    // set-up.
    time_each(tool_call, 3);
    time_each(direct, 3);
    // 40 timed runs of each side, floor first, so each median is the 21st of 40.
    double floor = time_each(direct, 40);
    double value = time_each(tool_call, 40);
    report("shell tool `true` vs ovra-tools sh -c true", value, floor, "ms", "<= 1.5");
}

// --- start-up and memory --------------------------------------------------------------------

struct Started {
    pid_t pid = -1;
    // From just before the spawn to the first probe report naming the awaited page, or to the end
    // of the report stream if no such report comes.
    double load_ms = 0;
    // Summed over the root and all its descendants, so it includes the UI, web and network figures
    // below.
    double tree_rss_mb = 0;
    double ui_rss_mb = 0;
    double web_rss_mb = 0;
    double network_rss_mb = 0;
};

// VmRSS is given in kB, so "VmRSS:   51200 kB" gives 50.0 MB; stod stops at the unit. A process
// that is gone, or has no such line, counts as 0.
double rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Builds a parent-to-children map from every numeric /proc entry, then walks it breadth first from
// `root`. The result starts with `root` itself.
std::vector<pid_t> tree_of(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* proc = ::opendir("/proc");
    while (dirent* d = proc ? ::readdir(proc) : nullptr) {
        // Entries that are not numbers, such as "self", give 0 and are skipped.
        pid_t pid = std::atoi(d->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name in stat sits in parentheses and may itself hold spaces or ')', so
        // parsing starts after the last ')'. For "123 (Web Content) S 100 ..." the text from
        // close+2 gives state S and parent 100.
        auto close = text.rfind(')');
        // A process that ended between readdir and the open leaves the text empty and is skipped.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        children[parent].push_back(pid);
    }
    if (proc) ::closedir(proc);
    // `out` grows while it is walked, so an index is used rather than iterators, which push_back
    // could invalidate.
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (pid_t child : children[out[i]]) out.push_back(child);
    return out;
}

// Starts the program with the load probe, waits until a page whose address contains `page`
// has loaded, lets it settle and measures its process tree; then ends it.
Started start_and_measure(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                          const std::string& page, const fs::path& log) {
    // The write end of the pipe becomes descriptor 3 in the child, and OVRA_BENCH_PROBE_FD tells
    // the preloaded probe to write its "loaded <uri>" lines there.
    int report_pipe[2];
    if (::pipe(report_pipe) != 0) throw std::runtime_error("pipe failed");
    env["LD_PRELOAD"] = OVRA_BENCH_PROBE;
    env["OVRA_BENCH_PROBE_FD"] = "3";
    env["GTK_A11Y"] = "none";
    env["NO_AT_BRIDGE"] = "1";
    // The child gets this process's environment with `env` laid over it; the map keeps one entry
    // per name.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    merged.erase("OVRA_E2E_TESTING");  // the real first page, not the test stand-in
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn wants non-const char*, so the pointers come from copies that must outlive the
    // spawn call.
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: the pipe goes to 3 first, then the log is opened as stdout, then stdout is
    // copied onto stderr, so both streams are appended to the same log across runs.
    posix_spawn_file_actions_adddup2(&actions, report_pipe[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    Started out;
    // The clock starts before the spawn, so the load time includes process start-up.
    auto start = Clock::now();
    int rc = ::posix_spawn(&out.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(report_pipe[1]);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
    FILE* reports = ::fdopen(report_pipe[0], "r");
    char line[4096];
    bool loaded = false;
    // The match is on a substring: any reported URI that contains `page` ends the wait. If the
    // stream ends first, `loaded` stays false.
    while (!loaded && std::fgets(line, sizeof line, reports))
        loaded = std::string(line).find(page) != std::string::npos;
    out.load_ms = ms_since(start);
    std::fclose(reports);
    if (!loaded) std::fprintf(stderr, "%s never loaded %s (see %s)\n", argv[0].c_str(), page.c_str(), log.c_str());
    // Memory is read only after 1.5 s, so the tree has settled after the load.
    std::this_thread::sleep_for(1500ms);
    for (pid_t pid : tree_of(out.pid)) {
        double rss = rss_mb(pid);
        out.tree_rss_mb += rss;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        // The kernel keeps the first 15 bytes of the engine's process names.
        if (name.starts_with("WebKitWebProces")) out.web_rss_mb += rss;
        if (name.starts_with("WebKitNetworkPr")) out.network_rss_mb += rss;
    }
    out.ui_rss_mb = rss_mb(out.pid);
    ::kill(out.pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(out.pid, nullptr, WNOHANG) == out.pid) return out;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(out.pid, SIGKILL);
    ::waitpid(out.pid, nullptr, 0);
    return out;
}

void bench_start_and_memory(const fs::path& scratch) {
    auto page = scratch / "page.html";
    std::ofstream(page) << "<!doctype html><title>floor</title><p>A local page.</p>";
    std::vector<Started> apps, floors;
    // Each program keeps one cache folder over its runs (the GL shader cache lives there, warm on
    // a user's machine), and its first run only warms it; the app starts with a fresh
    // configuration every run.
    const std::map<std::string, std::string> bare_env = {{"XDG_CACHE_HOME", (scratch / "bare-cache").string()}};
    // Six runs, each starting the floor and then the app back to back. Run 0 only warms, so five
    // are measured.
    for (int run = 0; run <= 5; ++run) {
        auto floor = start_and_measure({OVRA_BENCH_BARE_WINDOW, "--load", "file://" + page.string()}, bare_env,
                                       "page.html", scratch / "bare.log");
        auto xdg = scratch / ("app-" + std::to_string(run));
        // Each run gets fresh config, data and state folders under app-<run>, but all runs share
        // app-cache, just as the bare window shares bare-cache.
        auto app = start_and_measure({OVRA_DESKTOP_EXE},
                                     {{"XDG_CONFIG_HOME", (xdg / "config").string()},
                                      {"XDG_DATA_HOME", (xdg / "data").string()},
                                      {"XDG_CACHE_HOME", (scratch / "app-cache").string()},
                                      {"XDG_STATE_HOME", (xdg / "state").string()}},
                                     "login.html", scratch / "app.log");
        if (run == 0) continue;
        floors.push_back(floor);
        apps.push_back(app);
    }
    // Median of one field over the runs, chosen by pointer to member, e.g. &Started::load_ms.
    auto pick = [](const std::vector<Started>& runs, double Started::*field) {
        std::vector<double> values;
        for (const auto& r : runs) values.push_back(r.*field);
        return median(values);
    };
    report("start to the sign-in page loaded", pick(apps, &Started::load_ms), pick(floors, &Started::load_ms), "ms",
           "<= 1.15");
    report("resident memory, UI + web + network", pick(apps, &Started::tree_rss_mb),
           pick(floors, &Started::tree_rss_mb), "MB", "<= 1.10");
    double ui = pick(apps, &Started::ui_rss_mb), ui_floor = pick(floors, &Started::ui_rss_mb);
    // The difference is cut to whole MB, e.g. 137.8 - 120.1 shows "17 MB".
    report("resident memory, UI process", ui, ui_floor, "MB",
           "within 20 MB: " + std::to_string(int(ui - ui_floor)) + " MB");
    // Where the rest of the difference lives; no goal of their own.
    report("resident memory, web process", pick(apps, &Started::web_rss_mb), pick(floors, &Started::web_rss_mb), "MB",
           "-");
    report("resident memory, network process", pick(apps, &Started::network_rss_mb),
           pick(floors, &Started::network_rss_mb), "MB", "-");
    // Lowest to highest value, each cut to a whole number, e.g. "812-870"; "-" when there are no
    // runs.
    auto spread = [](const std::vector<Started>& runs, double Started::*field) {
        std::vector<double> values;
        for (const auto& r : runs) values.push_back(r.*field);
        std::sort(values.begin(), values.end());
        return values.empty() ? std::string("-")
                              : std::to_string(int(values.front())) + "-" + std::to_string(int(values.back()));
    };
    std::printf("spread over %zu runs: start %s ms (floor %s), memory %s MB (floor %s), UI %s MB (floor %s)\n",
                apps.size(), spread(apps, &Started::load_ms).c_str(), spread(floors, &Started::load_ms).c_str(),
                spread(apps, &Started::tree_rss_mb).c_str(), spread(floors, &Started::tree_rss_mb).c_str(),
                spread(apps, &Started::ui_rss_mb).c_str(), spread(floors, &Started::ui_rss_mb).c_str());
}

// --- page → command → page ------------------------------------------------------------------

void bench_round_trips(const fs::path& scratch) {
    // Each round runs kCalls calls per side. Rounds 0 to kRounds make 10 rounds; the first is
    // dropped, leaving 9 measured.
    constexpr int kCalls = 400;
    constexpr int kRounds = 9;
    ovra::e2e::App app;
    // Waits until the page in the "ovra-window" window has fully loaded and exposes its bridge
    // object.
    if (!app.wait_until("ovra-window",
                        "return document.readyState === 'complete' && typeof window.__OVRA__ === 'object';")) {
        std::fprintf(stderr, "the app did not come up: %s\n", app.log().c_str());
        return;
    }
    // One round of the page's calls, as the mean of kCalls in microseconds.
    auto app_round = [&](const std::string& command, const Json& args) -> std::optional<double> {
        // The script uses await, so it is run as an async function body. It returns the mean per
        // call in microseconds: the total in ms × 1000 / 400.
        auto got =
            app.eval("ovra-window", "const t0 = performance.now(); for (let i = 0; i < " + std::to_string(kCalls) +
                                        "; ++i) await window.__OVRA__.core.invoke(" +
                                        ovra::json::to_compact(Json(command)) + ", " + ovra::json::to_compact(args) +
                                        "); return (performance.now() - t0) * 1000 / " + std::to_string(kCalls) + ";");
        if (got.ok) return std::stod(got.text);
        std::fprintf(stderr, "%s: %s\n", command.c_str(), got.text.c_str());
        return std::nullopt;
    };
    // The floor: a bare script-message handler that replies at once, in a window of its own that
    // stays up; its rounds alternate with the app's, so a machine that gets busier or quieter
    // meanwhile moves both alike, and both are warm (the first round of each only warms).
    const Json echo_args = {{"connectorId", "echo"}, {"toolName", "auto"}, {"input", {{"message", "x"}}}};
    // In round-trip mode the bare window prints "ready" only after its page has finished loading,
    // so the first read_line waits for that.
    ovra::e2e::Child bare({OVRA_BENCH_BARE_WINDOW, "--roundtrip", std::to_string(kCalls)},
                          {{"GTK_A11Y", "none"}, {"NO_AT_BRIDGE", "1"}}, scratch / "roundtrip.log", true);
    if (bare.read_line() != "ready") {
        std::fprintf(stderr, "the floor window did not come up (see %s)\n", (scratch / "roundtrip.log").c_str());
        return;
    }
    // Each SIGUSR2 makes the bare window run one round and print its mean on one line. An empty
    // line counts as a failed round.
    auto bare_round = [&]() -> std::optional<double> {
        ::kill(bare.pid(), SIGUSR2);
        auto line = bare.read_line();
        if (line.empty()) return std::nullopt;
        return std::stod(line);
    };
    std::vector<double> floors, themes, tools;
    // Within a round the order is always floor, theme, tool, so all three share the machine's
    // state of that moment.
    for (int round = 0; round <= kRounds; ++round) {
        auto floor = bare_round();
        auto theme = app_round("get_web_theme", Json::object());
        auto tool = app_round("invoke_tool", echo_args);
        if (round == 0) continue;
        // A failed round is dropped on its own, so a median may rest on fewer than 9 rounds.
        if (floor) floors.push_back(*floor);
        if (theme) themes.push_back(*theme);
        if (tool) tools.push_back(*tool);
    }
    // One floor, the bare reply-at-once handler, serves both app figures.
    double floor = median(floors);
    report("round trip get_web_theme", median(themes), floor, "us", "-");
    report("round trip echo tool call", median(tools), floor, "us", "<= 1.5");
}

}  // namespace

int main(int argc, char** argv) {
    std::string only = argc > 1 ? argv[1] : "";
    // Everything runs under one temporary folder, which is removed at the end; errors from the
    // removal are ignored.
    auto scratch = ovra::e2e::make_temp_dir("ovra-bench");
    std::printf("%-44s %14s %18s %11s\n", "figure", "value", "floor", "ratio");
    // An argument picks one group, "tools", "roundtrip" or "start"; any other argument runs none.
    // With no argument, round trips run before the start-up runs.
    if (only.empty() || only == "tools") bench_tool_start(scratch / "tools");
    if (only.empty() || only == "roundtrip") bench_round_trips(scratch);
    if (only.empty() || only == "start") bench_start_and_memory(scratch);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
