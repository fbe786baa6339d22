/*
 * Tests the quick-ask pill in three parts: choose_monitor's ordered fallbacks over MonitorFacts,
 * place_on's centring arithmetic, and show_quick_ask driven through a StateRegistry holding fake
 * window services. FakeDesktop shares the FakeWindows store that the registry also exposes as the
 * WindowHost, so a window it creates is seen by the host fake too. It reports a fixed cursor on
 * kRight, a 600 by 102 outer size, and kLeft both as every window's monitor and as the primary.
 * Each ShowQuickAsk test starts from a registry with the main window added and no update required.
 */
#include "quick_ask/window.hpp"

#include "core/update_state.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

namespace ovra::quick_ask {
namespace {

using shell::ScreenPoint;
using shell::ScreenRect;

// Rectangles are {x, y, width, height}, as place_on's results show: kLeft spans x 0 to 1919, and
// kRight starts where kLeft ends, spanning x 1920 to 4479 and y 0 to 1439.
const ScreenRect kLeft{0, 0, 1920, 1080};
const ScreenRect kRight{1920, 0, 2560, 1440};

TEST(QuickAskMonitor, TakesTheFirstRuleThatGivesAMonitor) {
    struct Case {
        const char* name;
        MonitorFacts facts;
        std::optional<ScreenRect> want;
        std::string error;
    };
    // Both monitors are always listed; every other fact defaults to unknown unless a case passes
    // it.
    auto facts = [](std::optional<ScreenPoint> cursor, std::optional<ScreenRect> own = {},
                    std::optional<ScreenRect> visible = {}, std::optional<ScreenRect> primary = {}) {
        MonitorFacts f;
        f.monitors = std::vector<ScreenRect>{kLeft, kRight};
        f.cursor = cursor;
        f.window_monitor = own;
        f.visible_monitor = visible;
        f.primary = primary;
        return f;
    };
    // The cursor at {5, 5} lies inside kLeft, yet the listing error is what comes back, so a
    // failed monitor list stops the choice before the cursor rule can pick.
    MonitorFacts unlisted = facts(ScreenPoint{5, 5});
    unlisted.monitors = fail("monitors unreadable");
    // With no cursor, own window or visible window, the primary query is reached, and its error is
    // returned instead of the "No monitors found" text.
    MonitorFacts primary_fails = facts(std::nullopt);
    primary_fails.primary = fail("no primary");
    // Edge trace: {1920, 0} is kRight's top-left corner and lies outside kLeft, whose right edge
    // is exclusive. {4480, 1440} equals 1920 + 2560 and 0 + 1440, one past kRight's far corner, so
    // no monitor holds it and the window's own kLeft is chosen.
    const Case cases[] = {
        {"cursor on the second monitor wins over the window's own", facts(ScreenPoint{2000, 10}, kLeft), kRight, ""},
        {"left and top edges are inside", facts(ScreenPoint{1920, 0}, kLeft), kRight, ""},
        {"right and bottom edges are outside", facts(ScreenPoint{4480, 1440}, kLeft), kLeft, ""},
        {"unknown cursor: the window's monitor", facts(std::nullopt, kRight, kLeft, kLeft), kRight, ""},
        {"then another visible window's", facts(std::nullopt, std::nullopt, kRight, kLeft), kRight, ""},
        {"then the primary", facts(std::nullopt, std::nullopt, std::nullopt, kRight), kRight, ""},
        {"nothing at all", facts(std::nullopt), std::nullopt, "No monitors found"},
        {"an unreadable monitor list fails", unlisted, std::nullopt, "monitors unreadable"},
        {"a failing primary query fails", primary_fails, std::nullopt, "no primary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = choose_monitor(c.facts);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

// Worked numbers for kLeft: x = 0 + (1920 - 600) / 2 = 660 and y = 0 + 1080 - 102 - 150 = 828,
// leaving 150 pixels below the pill.
TEST(QuickAskMonitor, CentresAndKeepsTheLowerEdgeAboveTheBottom) {
    EXPECT_EQ(place_on(kLeft, 600, 102), (ScreenPoint{660, 1080 - 102 - 150}));
    // The monitor's origin is added: x = 1920 + (2560 - 1200) / 2 = 2600.
    EXPECT_EQ(place_on(kRight, 1200, 204), (ScreenPoint{1920 + 680, 1440 - 204 - 150}));
    // A window wider than its monitor: the odd half truncates toward zero, not down.
    EXPECT_EQ(place_on(ScreenRect{-1000, 0, 599, 800}, 600, 102), (ScreenPoint{-1000, 800 - 102 - 150}));
}

// Records what show_quick_ask asks of the desktop (scripts run, the last move, the always-on-top
// request, the created options) and answers every query with fixed geometry.
class FakeDesktop final : public shell::DesktopWindows {
public:
    explicit FakeDesktop(testing::FakeWindows& windows) : m_windows(windows) {}
    std::vector<std::string> scripts;
    std::optional<ScreenPoint> moved;
    bool on_top = false;

    Result<void> evaluate_script(std::string_view label, const std::string& script) override {
        scripts.push_back(std::string(label) + ": " + script);
        return {};
    }
    // Besides recording the options, it adds the window to the shared store and marks it visible,
    // so a later press finds the pill already existing.
    Result<void> create_floating_window(const shell::WindowOptions& options) override {
        created = options;
        m_windows.add(options.label, options.webview.url);
        m_windows.windows[options.label].visible = true;
        return {};
    }
    // An unknown label is an error rather than a false "not minimized".
    Result<bool> is_minimized(std::string_view label) const override {
        auto it = m_windows.windows.find(label);
        if (it == m_windows.windows.end()) return fail("window not found");
        return it->second.minimized;
    }
    Result<void> focus_webview(std::string_view) override { return {}; }
    Result<void> set_always_on_top(std::string_view) override {
        on_top = true;
        return {};
    }
    Result<ScreenRect> outer_rect(std::string_view) const override { return ScreenRect{0, 0, 600, 102}; }
    Result<void> move(std::string_view, ScreenPoint p) override {
        moved = p;
        return {};
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& [label, _] : m_windows.windows) out.push_back(label);
        return out;
    }
    Result<std::vector<ScreenRect>> monitors() const override { return std::vector<ScreenRect>{kLeft, kRight}; }
    // {3000, 700} lies inside kRight, so the cursor rule picks kRight even though monitor_of and
    // primary_monitor both answer kLeft.
    Result<ScreenPoint> cursor_position() const override { return ScreenPoint{3000, 700}; }
    Result<ScreenRect> monitor_of(std::string_view) const override { return kLeft; }
    Result<std::optional<ScreenRect>> primary_monitor() const override { return std::optional<ScreenRect>(kLeft); }

    std::optional<shell::WindowOptions> created;

private:
    testing::FakeWindows& m_windows;
};

// windows is declared before desktop because desktop's initializer dereferences it; reversing them
// would bind the fake to an unconstructed store.
class ShowQuickAsk : public ::testing::Test {
public:
    void SetUp() override {
        windows->add("ovra-window");
        states.manage<shell::WindowHost>(windows);
        states.manage<shell::DesktopWindows>(desktop);
        states.manage(update);
    }
    shell::StateRegistry states;
    std::shared_ptr<testing::FakeWindows> windows = std::make_shared<testing::FakeWindows>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(*windows);
    std::shared_ptr<core::UpdateState> update = std::make_shared<core::UpdateState>();
};

TEST_F(ShowQuickAsk, FirstPressCreatesThePillOnTheCursorsMonitor) {
    windows->windows["ovra-window"].visible = true;
    ASSERT_TRUE(show_quick_ask(states));
    ASSERT_TRUE(desktop->created);
    EXPECT_EQ(desktop->created->label, "search");
    EXPECT_EQ(desktop->created->webview.url, "ovra://localhost/search.html");
    EXPECT_EQ(desktop->created->width, 600);
    EXPECT_EQ(desktop->created->height, 102);
    // The pill's page is all it shows.
    EXPECT_FALSE(desktop->created->webview.on_navigation("https://example.com/"));
    // The pill goes on the cursor's monitor, sized from outer_rect: x = 1920 + (2560 - 600) / 2 =
    // 2900, y = 1440 - 102 - 150 = 1188.
    EXPECT_EQ(desktop->moved, (ScreenPoint{1920 + 980, 1440 - 102 - 150}));
    EXPECT_TRUE(desktop->on_top);
    // Creating the pill runs no reveal script; only a later press does.
    EXPECT_TRUE(desktop->scripts.empty());
    EXPECT_TRUE(windows->windows["ovra-window"].visible);
}

// The test hides the existing pill itself; the second press shows it again and runs the reveal
// script, recorded as "label: script".
TEST_F(ShowQuickAsk, SecondPressBringsItBackAndRevealsTheField) {
    ASSERT_TRUE(show_quick_ask(states));
    windows->windows["search"].visible = false;
    ASSERT_TRUE(show_quick_ask(states));
    EXPECT_TRUE(windows->windows["search"].visible);
    EXPECT_EQ(desktop->scripts, std::vector<std::string>{"search: window.__ovraRevealSearch?.()"});
}

// Left at its initial state, the main window gets a hide call and is not visible afterwards; once
// minimized, no hide call is made for it.
TEST_F(ShowQuickAsk, MainWindowPutAwayStaysAwayAndAMinimizedOneIsLeftAlone) {
    ASSERT_TRUE(show_quick_ask(states));
    EXPECT_FALSE(windows->windows["ovra-window"].visible);
    EXPECT_NE(std::find(windows->calls.begin(), windows->calls.end(), "hide ovra-window"), windows->calls.end());

    // Cleared so the check below sees only the second press's calls.
    windows->calls.clear();
    windows->windows["ovra-window"].minimized = true;
    ASSERT_TRUE(show_quick_ask(states));
    EXPECT_EQ(std::find(windows->calls.begin(), windows->calls.end(), "hide ovra-window"), windows->calls.end());
}

// The required update is reported as an error before any window is created.
TEST_F(ShowQuickAsk, NothingShowsWhileAnUpdateIsRequired) {
    update->update_required = true;
    auto shown = show_quick_ask(states);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, "Update Ovra to continue");
    EXPECT_FALSE(desktop->created);
}

}  // namespace
}  // namespace ovra::quick_ask
