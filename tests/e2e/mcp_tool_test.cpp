/*
 * Drives the built desktop app end to end against a temporary configuration root. The page saves a
 * stdio MCP server, the test reads back the account's server file, and a tool call is run through
 * the approval event. A page bridge then reports an http server's manifest URL. A marker in the
 * spawned node process's environment lets a /proc scan confirm the process runs while the app
 * lives and is gone once the app's scope closes.
 */
#include "app_driver.hpp"

#include "core/app_info.hpp"
#include "core/paths.hpp"
#include "common/files.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <thread>

using namespace ovra;
using namespace ovra::e2e;

namespace {

// Processes whose environment carries the marker.
std::vector<int> processes_marked(const std::string& marker) {
    std::vector<int> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        std::string name = entry->d_name;
        // Only all-digit entries under /proc are process directories; every other name is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + name + "/environ", std::ios::binary);
        // The environment file is read whole, as NUL-separated entries. A process whose file
        // cannot be read yields an empty string and so never matches.
        std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(marker) == std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter sits two characters after the last ')', because the command name in
        // parentheses may itself hold spaces or ')'. For example, "123 (node) S 1 ..." gives "S".
        auto state = line.substr(line.rfind(')') + 2, 1);
        // Zombie and dead processes count as ended, so a server that exited but has not yet been
        // reaped does not fail the final check.
        if (state != "Z" && state != "X") out.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return out;
}

}  // namespace

// A server the page saves with `save_mcp_server` lands in the account's server file, connects,
// answers a page's tool call through the approval road, and does not outlive the app.
TEST(McpEndToEnd, SavedServerAnswersAPageToolCallAndEndsWithTheApp) {
    // The value carries the test's own pid, matching the variable set on the server below. This
    // means only this run's node process has the full string in its environment.
    const std::string marker = "OVRA_E2E_MCP_MARKER=" + std::to_string(::getpid());
    const std::string script = std::string(OVRA_SOURCE_DIR) +
                               "/tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    // The folder is per pid and cleared first, so a file left by an earlier run cannot satisfy the
    // read-back.
    auto xdg = fs::temp_directory_path() / ("ovra-e2e-mcp-" + std::to_string(::getpid()));
    fs::remove_all(xdg);
    // Where the app keeps the end-to-end account's server file, under its configuration folder.
    core::testing::set_app_dirs_root(xdg / "layout");
    auto in_layout = tools::connectors::mcp::mcp_servers_path("e2e-test-account");
    ASSERT_TRUE(in_layout);
    // The account's path is taken relative to the layout's config folder and rejoined under
    // XDG_CONFIG_HOME plus the bundle id. That gives the file the launched app is expected to
    // write.
    auto file = xdg / "config" / std::string(core::kBundleId) / in_layout->lexically_relative(xdg / "layout" / "config");
    tools::connectors::mcp::McpServerConfig server{
        "everything", "Everything", std::nullopt,
        tools::connectors::mcp::StdioTransport{
            "node", {script, "stdio"}, {{"OVRA_E2E_MCP_MARKER", std::to_string(::getpid())}}, {}}};
    const std::string server_json = tools::connectors::mcp::mcp_server_to_json(server).dump();
    {
        App app(OVRA_DESKTOP_E2E_EXE, {{"XDG_CONFIG_HOME", (xdg / "config").string()}});
        ASSERT_TRUE(app.wait_until("ovra-window",
                                   "return document.readyState === 'complete' && !!document.getElementById('stub');"))
            << app.log();
        json::Json saved = app.eval_json("ovra-window", "try { return {ok: await window.__OVRA__.core.invoke("
                                                        "'save_mcp_server', {server: " +
                                                            server_json + "})}; } catch (e) { return {error: String(e)}; }");
        ASSERT_FALSE(saved.contains("error")) << saved.dump() << app.log();
        auto text = files::read(file);
        ASSERT_TRUE(text) << text.error().message;
        auto stored = tools::connectors::mcp::parse_mcp_servers_file(*text);
        ASSERT_TRUE(stored) << stored.error().message;
        // The file must hold exactly this one server, and it must serialize back to the same JSON
        // that was sent.
        ASSERT_EQ(stored->size(), 1u);
        EXPECT_EQ(tools::connectors::mcp::mcp_server_to_json(stored->front()).dump(), server_json);

        // The connector id the page calls is "mcp-" followed by the saved server's id.
        json::Json got = app.eval_json("ovra-window", R"js(
            const request = new Promise((resolve) => {
                window.__OVRA__.event.listen("tool:approval_request", (e) => resolve(e.payload));
            });
            const call = window.__OVRA__.core.invoke("invoke_tool",
                {connectorId: "mcp-everything", toolName: "echo", input: {message: "from the page"}});
            const asked = await request;
            await window.__OVRA__.core.invoke("respond_tool_approval", {requestId: asked.request_id, approved: true});
            try {
                return {answer: await call};
            } catch (e) {
                return {error: String(e)};
            }
        )js");
        ASSERT_TRUE(got.contains("answer")) << got.dump() << app.log();
        EXPECT_EQ(got["answer"]["content"][0]["text"], "Echo: from the page") << got.dump();
        // While the app is open, the node server it launched must be running.
        EXPECT_FALSE(processes_marked(marker).empty());

        // The connectors bridge hands the page an http server's address with its manifest.
        const std::string remote_json =
            tools::connectors::mcp::mcp_server_to_json(
                {"remote", "Remote", std::nullopt,
                 tools::connectors::mcp::HttpTransport{"http://127.0.0.1:9/mcp", tools::connectors::mcp::NoAuth{}, {}}})
                .dump();
        // The bridge object may appear after the document is complete, so the test waits for it
        // separately.
        ASSERT_TRUE(app.wait_until("ovra-window", "return typeof window.OvraConnectors === 'object';")) << app.log();
        json::Json manifest = app.eval_json("ovra-window", "try { await window.__OVRA__.core.invoke('save_mcp_server', "
                                                           "{server: " + remote_json + R"js(});
                await window.OvraConnectors.loadRegistry();
                const found = window.OvraConnectors.getManifests().find((m) => m.id === "mcp-remote");
                return {url: found ? found.url ?? "(none)" : "(no manifest)"};
            } catch (e) {
                return {error: String(e)};
            })js");
        // Only the manifest's url field is checked here.
        EXPECT_EQ(manifest["url"], "http://127.0.0.1:9/mcp") << manifest.dump() << app.log();
    }
    // The app has ended (SIGTERM, as a session logout would): its server is gone too.
    std::vector<int> left;
    // Polls up to 100 times, 20 ms apart (about two seconds), for the server to end after the app
    // has shut down.
    for (int i = 0; i < 100; ++i) {
        left = processes_marked(marker);
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(left.empty());
    fs::remove_all(xdg);
}
