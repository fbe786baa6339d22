/*
 * Drives the settings overlay commands against fake window, overlay, event, opener and dialog
 * services held in a state registry. Rig builds one main window with its web view, registers the
 * services and installs the settings window, then dispatches a command by finding its row in
 * window_command_rows and either running it inline or blocking on its task, turning a failure into
 * {"error": message}. FakeOverlays and FakeWindows append to one shared call list, so each
 * expected list checks the order of window and overlay steps together. The tests cover first and
 * later openings, closing, links inside the overlay, parked tabs, the hotkey setting, command
 * failures, the update gate, and main-window close and resize.
 */
#include "settings/window.hpp"

#include "common/files.hpp"
#include "core/paths.hpp"
#include "core/service_origin.hpp"
#include "core/update_state.hpp"
#include "runtime/task.hpp"
#include "settings/settings_files.hpp"
#include "shell/external_opener.hpp"
#include "support/test_dir.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace ovra::settings {
namespace {

namespace fs = std::filesystem;
using ovra::testing::FakeWindows;
using ovra::testing::RecordingEvents;

// Overlays over FakeWindows: an added overlay becomes a web view of its window; every call
// lands in the same call list as the window operations, so the order across both shows.
class FakeOverlays final : public OverlayHost {
public:
    explicit FakeOverlays(std::shared_ptr<FakeWindows> windows) : m_windows(std::move(windows)) {}
    // Last shown or hidden state per overlay label, set true on a successful add.
    std::map<std::string, bool, std::less<>> visible;
    // When set, add_overlay fails with this text.
    std::optional<std::string> fail_add;
    std::optional<std::string> last_url;
    std::optional<shell::WebViewOptions> last_view;

    // The call is logged before fail_add is checked, so a failed add still appears in the list. On
    // success the label is mapped to the window so has_webview finds it, and the view's link
    // handler is tried once with an outside address.
    Result<void> add_overlay(std::string_view window, const shell::WebViewOptions& view) override {
        m_windows->calls.push_back("add " + view.label + " to " + std::string(window));
        if (fail_add) return fail(*fail_add);
        m_windows->webview_window[view.label] = std::string(window);
        visible[view.label] = true;
        last_url = view.url;
        last_view = view;
        new_window_allowed = view.on_new_window && view.on_new_window("https://elsewhere.example/");
        return {};
    }
    Result<void> set_webview_visible(std::string_view label, bool shown) override {
        m_windows->calls.push_back(std::string(shown ? "show view " : "hide view ") + std::string(label));
        // Fails for a label never added, so hiding or showing an overlay that does not exist is
        // reported as an error.
        if (!m_windows->has_webview(label)) return fail("webview not found");
        visible[std::string(label)] = shown;
        return {};
    }
    Result<void> focus_webview(std::string_view label) override {
        m_windows->calls.push_back("focus view " + std::string(label));
        return {};
    }
    Result<void> fit_to_window(std::string_view label, std::string_view window) override {
        m_windows->calls.push_back("fit " + std::string(label) + " to " + std::string(window));
        return {};
    }
    // True until the first successful add; after that it holds the handler's answer, or false when
    // the view has no on_new_window handler.
    bool new_window_allowed = true;

private:
    std::shared_ptr<FakeWindows> m_windows;
};

// The main window with its web view, overlays, events and the app folders of one test.
struct Rig {
    // Every service is registered before install_settings_window runs, and the app folders point
    // at root before any settings file is touched.
    Rig() {
        root = ovra::test::fresh_test_dir("ovra-settings-window");
        core::testing::set_app_dirs_root(root);
        // The main window gets a web view of the same label, matching the window and web view
        // labels in the command context below.
        windows->add("ovra-window", "https://app.example/");
        states.manage<shell::WindowHost>(windows);
        states.manage<OverlayHost>(overlays);
        states.manage<shell::EventSink>(events);
        states.manage(update);
        install_settings_window(states);
    }
    ~Rig() { fs::remove_all(root); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The context carries the command name, the calling window and web view labels, the origin and
    // the registry. Rows with run_inline are called directly; others return a task that block_on
    // runs to completion. An unknown name yields {"error": "no such command"} instead of failing
    // the test.
    json::Json call(std::string_view name, json::Json args = json::Json::object()) {
        core::CommandContext context{std::string(name), "ovra-window", "ovra-window", "ovra://localhost", &states};
        for (const auto& row : window_command_rows()) {
            if (row.name != name) continue;
            auto result =
                row.run_inline ? row.run_inline(context, args) : runtime::block_on(row.run_task(context, args));
            if (!result) return json::Json{{"error", result.error().message}};
            return *result;
        }
        return json::Json{{"error", "no such command"}};
    }

    fs::path root;
    shell::StateRegistry states;
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    // Members initialise in declaration order, so windows must stay above overlays, whose
    // initialiser reads it.
    std::shared_ptr<FakeOverlays> overlays = std::make_shared<FakeOverlays>(windows);
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<core::UpdateState> update = std::make_shared<core::UpdateState>();
};

// As a base, Rig gives each fixture test a fresh root and registry; the failure table below builds
// Rig directly, once per case.
class SettingsWindowTest : public ::testing::Test, public Rig {};

TEST_F(SettingsWindowTest, FirstOpeningCreatesTheOverlayAndLaterOnesReuseIt) {
    EXPECT_EQ(call("open_settings_window", {{"source", "app-ui"}}), nullptr);
    // First opening: the main window is shown, unminimized and focused, the overlay is added and
    // hidden, then fitted, and only then the main view is hidden and the overlay shown and
    // focused.
    std::vector<std::string> first{
        "show ovra-window",
        "unminimize ovra-window",
        "focus ovra-window",
        "add settings-overlay to ovra-window",
        "hide view settings-overlay",
        "fit settings-overlay to ovra-window",
        "hide view ovra-window",
        "show view settings-overlay",
        "focus view settings-overlay",
    };
    EXPECT_EQ(windows->calls, first);
    EXPECT_EQ(overlays->last_url, "ovra://localhost/settings.html");
    // During the add, the overlay's handler refused the outside address tried by the fake.
    EXPECT_FALSE(overlays->new_window_allowed);
    // No tab was given, so no event is sent.
    EXPECT_TRUE(events->sent.empty());

    windows->calls.clear();
    EXPECT_EQ(call("close_settings_window"), nullptr);
    // Closing reverses the swap: overlay view hidden, main view shown and focused.
    std::vector<std::string> closed{"hide view settings-overlay", "show view ovra-window", "focus view ovra-window"};
    EXPECT_EQ(windows->calls, closed);

    windows->calls.clear();
    // A null tab counts as no tab; the existing overlay is fitted again but not added a second
    // time.
    EXPECT_EQ(call("open_settings_window", {{"source", "app-ui"}, {"tab", nullptr}}), nullptr);
    std::vector<std::string> again{
        "show ovra-window",
        "unminimize ovra-window",
        "focus ovra-window",
        "fit settings-overlay to ovra-window",
        "hide view ovra-window",
        "show view settings-overlay",
        "focus view settings-overlay",
    };
    EXPECT_EQ(windows->calls, again);
}

// Links with a target in the overlay (the set-up links of the settings dialogs) go where the
// main window's would: the maker's sites to the browser, others to the external-link prompt.
// The overlay itself never opens a window.
TEST_F(SettingsWindowTest, NewWindowLinksInTheOverlayReachTheBrowserOrThePrompt) {
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> opened, prompts;
        // The list is changed under the lock, and waiters are notified after it is released so a
        // woken waiter can take it at once.
        void add(std::vector<std::string>& list, std::string what) {
            {
                std::lock_guard lock(mutex);
                list.push_back(std::move(what));
            }
            changed.notify_all();
        }
    };
    struct Opener final : shell::ExternalOpener {
        Seen* seen;
        explicit Opener(Seen* s) : seen(s) {}
        void open(std::string url, std::function<void(Result<void>)> done) override {
            seen->add(seen->opened, url);
            // done is called synchronously with success.
            if (done) done({});
        }
    };
    struct Dialogs final : shell::DialogService {
        Seen* seen;
        explicit Dialogs(Seen* s) : seen(s) {}
        int show_blocking(const shell::MessageDialog&) override { return -1; }
        void show(const shell::MessageDialog& dialog, std::function<void(int)> answer) override {
            if (answer) answer(1);  // Cancel, before the test hears of it: the next link may prompt
            seen->add(seen->prompts, dialog.message);
        }
    };
    ::unsetenv("OVRA_E2E_TESTING");
    Seen seen;
    // These services are registered after install_settings_window ran, and the test still expects
    // them to be used when links are handled.
    states.manage<shell::ExternalOpener>(std::make_shared<Opener>(&seen));
    states.manage<shell::DialogService>(std::make_shared<Dialogs>(&seen));
    ASSERT_EQ(call("open_settings_window", {{"source", "app-ui"}}), nullptr);
    ASSERT_TRUE(overlays->last_view && overlays->last_view->on_new_window);
    // A reference into last_view, valid as long as no further overlay is added.
    const auto& on_new_window = overlays->last_view->on_new_window;
    // The fake overlay host tries a link to elsewhere.example as the overlay is added; only one
    // link prompt is open at a time, so that one is answered first.
    {
        std::unique_lock lock(seen.mutex);
        // wait_for with a predicate returns false on timeout, failing the assertion instead of
        // hanging.
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.prompts.size() == 1; }));
    }

    const std::string bridge = "https://" + std::string(core::maker_domain()) + "/mail/bridge";
    // The handler returns false for both links since the overlay opens no window of its own; the
    // maker's link goes to the opener and the other link to the prompt, both asynchronously.
    EXPECT_FALSE(on_new_window(bridge));
    EXPECT_FALSE(on_new_window("https://support.zendesk.example/hc/en-us/articles/1"));
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return !seen.opened.empty() && seen.prompts.size() == 2; }));
    EXPECT_EQ(seen.opened, std::vector<std::string>{bridge});
    // rfind with position 0 returns 0 only when the prompt begins with the given text.
    EXPECT_EQ(seen.prompts.back().rfind("This link goes to support.zendesk.example, outside Kavrin.", 0), 0u)
        << seen.prompts.back();
    for (const auto& prompt : seen.prompts)
        EXPECT_EQ(prompt.find(std::string(core::maker_domain())), std::string::npos);
}

TEST_F(SettingsWindowTest, CloseBeforeAnyOpeningShowsAndFocusesTheMainView) {
    EXPECT_EQ(call("close_settings_window"), nullptr);
    // With no overlay yet, closing only restores the main view and records no hide for
    // settings-overlay.
    std::vector<std::string> expected{"show view ovra-window", "focus view ovra-window"};
    EXPECT_EQ(windows->calls, expected);
}

TEST_F(SettingsWindowTest, ATabIsParkedForTheLoadingPageAndSentToARunningOne) {
    EXPECT_EQ(call("open_settings_window", {{"source", "app-ui"}, {"tab", "connectors/mail"}}), nullptr);
    // The recorded name has no label prefix, so the tab went out through emit rather than emit_to.
    ASSERT_EQ(events->sent.size(), 1u);
    EXPECT_EQ(events->sent[0].first, "settings:show-tab");
    EXPECT_EQ(events->sent[0].second, "connectors/mail");

    // A later target replaces the earlier one; the page takes it once.
    EXPECT_EQ(call("open_settings_window", {{"source", "app-ui"}, {"tab", "general"}}), nullptr);
    // The parked tab is handed out once; a second take finds nothing.
    EXPECT_EQ(call("take_pending_settings_tab"), "general");
    EXPECT_EQ(call("take_pending_settings_tab"), nullptr);
}

TEST_F(SettingsWindowTest, PoisonedPendingTabIsNeitherStoredNorAnError) {
    // The pointer is dereferenced unchecked, so the test relies on install_settings_window having
    // registered a PendingSettingsTab.
    states.try_get<PendingSettingsTab>()->tab.poison();
    EXPECT_EQ(call("open_settings_window", {{"source", "app-ui"}, {"tab", "general"}}), nullptr);
    // Even with the tab poisoned, opening succeeds and the event is still sent.
    EXPECT_EQ(events->sent.size(), 1u);
    EXPECT_EQ(call("take_pending_settings_tab"), nullptr);
}

TEST_F(SettingsWindowTest, HotkeyOpeningFollowsTheDeviceSetting) {
    DeviceSettings off;
    off.settings_hotkey_enabled = false;
    ASSERT_TRUE(save_device_settings(off));
    EXPECT_EQ(call("open_settings_window", {{"source", "hotkey"}, {"tab", "general"}}), nullptr);
    // With the hotkey disabled, the command succeeds but touches no window, sends nothing and
    // parks no tab.
    EXPECT_TRUE(windows->calls.empty());
    EXPECT_TRUE(events->sent.empty());
    EXPECT_EQ(call("take_pending_settings_tab"), nullptr);

    // Saving the default record enables the hotkey again.
    ASSERT_TRUE(save_device_settings(DeviceSettings{}));
    EXPECT_EQ(call("open_settings_window", {{"source", "hotkey"}}), nullptr);
    EXPECT_TRUE(overlays->visible["settings-overlay"]);

    // An unreadable settings file ends the command with the load error.
    auto path = device_settings_path();
    ASSERT_TRUE(path);
    // Malformed text makes the next hotkey opening end with the parse error instead of opening
    // anything.
    ASSERT_TRUE(files::write_atomic(*path, "{not json"));
    auto broken = call("open_settings_window", {{"source", "hotkey"}});
    ASSERT_TRUE(broken.contains("error"));
    EXPECT_NE(broken["error"].get<std::string>().find("Failed to parse settings"), std::string::npos);
}

TEST(SettingsWindowFailures, EndTheCommand) {
    struct Case {
        const char* name;
        json::Json args;
        std::function<void(Rig&)> arrange;
        std::string error;
    };
    std::vector<Case> cases{
        {"missing source", json::Json::object(), nullptr,
         "invalid args `source` for command `open_settings_window`: command open_settings_window missing required key "
         "source"},
        {"unknown source", {{"source", "menu"}}, nullptr, "unknown variant"},
        {"no main window",
         {{"source", "app-ui"}, {"tab", "general"}},
         [](Rig& t) {
             // Clearing both maps removes the main window and its web view.
             t.windows->windows.clear();
             t.windows->webview_window.clear();
         },
         "Main window not found"},
        {"overlay cannot be added",
         {{"source", "app-ui"}, {"tab", "general"}},
         [](Rig& t) { t.overlays->fail_add = "could not add web view"; },
         "could not add web view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own Rig, so a broken main window or overlay host does not carry into
        // the next case.
        Rig rig;
        if (c.arrange) c.arrange(rig);
        auto result = rig.call("open_settings_window", c.args);
        ASSERT_TRUE(result.contains("error")) << result.dump();
        EXPECT_NE(result["error"].get<std::string>().find(c.error), std::string::npos) << result.dump();
        // No case sends a tab event, including those given a tab.
        EXPECT_TRUE(rig.events->sent.empty());
    }
}

TEST_F(SettingsWindowTest, UpdateRequiredShowsNothingButSucceeds) {
    update->update_required = true;
    EXPECT_EQ(call("open_settings_window", {{"source", "app-ui"}}), nullptr);
    // With update_required set, opening succeeds without a single window call.
    EXPECT_TRUE(windows->calls.empty());
}

TEST_F(SettingsWindowTest, MainWindowCloseHidesAndResizeRefitsOnlyAnExistingOverlay) {
    windows->windows["ovra-window"].visible = true;
    // Before any opening there is no overlay, so a resize makes no call.
    on_main_window_resized(states);
    EXPECT_TRUE(windows->calls.empty());

    // The close request returns true, and the window is hidden but still exists.
    EXPECT_TRUE(on_main_window_close_requested(states));
    EXPECT_FALSE(windows->is_visible("ovra-window"));
    EXPECT_TRUE(windows->has_window("ovra-window"));

    ASSERT_EQ(call("open_settings_window", {{"source", "app-ui"}}), nullptr);
    // Opening the overlay shows the hidden main window again.
    EXPECT_TRUE(windows->is_visible("ovra-window"));
    windows->calls.clear();
    on_main_window_resized(states);
    // With the overlay in place, a resize only fits it to the main window.
    EXPECT_EQ(windows->calls, std::vector<std::string>{"fit settings-overlay to ovra-window"});
}

}  // namespace
}  // namespace ovra::settings
