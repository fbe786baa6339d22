/*
 * Runs the main window's logic against a fake window host. A second launch shows, unminimises and
 * focuses the main window unless an update is required. The navigation decision lets local pages
 * and the service origin through, refuses every other origin and ends the session on guest pages.
 * The first local page is kept as the sign-in page. The app goes back to it when the web app fails
 * on a blank view, and loads the web app once it has finished loading. Decisions and loads share
 * the registered update state and sign-in page.
 */
#include "main_window/main_window.hpp"
#include "core/service_origin.hpp"
#include "core/update_state.hpp"
#include "runtime/task.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace ovra;

namespace {

// Fixture that registers the fake windows as the WindowHost, along with a fresh update state and
// sign-in page.
struct MainWindow {
    shell::StateRegistry states;
    std::shared_ptr<ovra::testing::FakeWindows> windows = std::make_shared<ovra::testing::FakeWindows>();
    std::shared_ptr<core::UpdateState> update = std::make_shared<core::UpdateState>();
    std::shared_ptr<main_window::LoginPage> login = std::make_shared<main_window::LoginPage>();
    MainWindow() {
        states.manage<shell::WindowHost>(windows);
        states.manage(update);
        states.manage(login);
    }
};

// A URL on the built-in service origin, with path appended as given.
std::string service(std::string path) {
    return std::string(core::ovra_url()) + path;
}

}  // namespace

TEST(ShowMainWindow, ShowsUnminimisesAndFocusesUnlessBlocked) {
    MainWindow m;
    // With no main window, the call still reports success and makes no window call.
    EXPECT_TRUE(main_window::show_main_window(m.states)) << "no window: nothing to do";
    EXPECT_TRUE(m.windows->calls.empty());

    m.windows->add("ovra-window");
    m.windows->windows["ovra-window"].minimized = true;
    main_window::on_second_launch(m.states, {"kavrin-ovra://login?state=1"}, "/");
    // The order is fixed: show, then unminimise, then focus.
    EXPECT_EQ(m.windows->calls,
              (std::vector<std::string>{"show ovra-window", "unminimize ovra-window", "focus ovra-window"}));
    auto& w = m.windows->windows["ovra-window"];
    EXPECT_TRUE(w.visible && !w.minimized && w.focused);

    m.windows->calls.clear();
    w.visible = false;
    // While an update is required, both ways of showing the window do nothing, though
    // show_main_window still reports success.
    m.update->update_required = true;
    EXPECT_TRUE(main_window::show_main_window(m.states));
    main_window::on_second_launch(m.states, {}, "/");
    EXPECT_TRUE(m.windows->calls.empty()) << "nothing shows the main window while an update is required";
    EXPECT_FALSE(w.visible);
}

TEST(MainNavigation, DecidesByOriginAndPath) {
    ::unsetenv("OVRA_E2E_TESTING");
    struct Case {
        const char* name;
        std::string url;
        bool want;
    };
    // No window host: the decisions alone, without the web-app load they start. The registry
    // lives as long as the app's does: ending the session at the guest page goes on on a runtime
    // worker after the decision has returned, and it reads the registry there.
    struct Registry {
        shell::StateRegistry states;
        std::shared_ptr<core::UpdateState> update = std::make_shared<core::UpdateState>();
        std::shared_ptr<main_window::LoginPage> login = std::make_shared<main_window::LoginPage>();
    };
    auto& m = *new Registry;
    m.states.manage(m.update);
    m.states.manage(m.login);
    // The first local page is remembered and allowed.
    EXPECT_TRUE(main_window::decide_main_navigation(m.states, "ovra://localhost/login.html"));
    EXPECT_EQ(m.login->get(), "ovra://localhost/login.html");
    const Case cases[] = {
        {"a later local page is allowed", "ovra://localhost/settings.html", true},
        {"the service origin", service("/"), true},
        {"a page of the web app", service("/chat/123?x=1"), true},
        {"a guest page ends the session", service("/guest"), false},
        {"only six characters are compared", service("/guestbook"), false},
        {"another port is another origin", "https://ovra.kavrin.test:8443/", false},
        {"http is another origin", "http://ovra.kavrin.test/", false},
        {"a look-alike host", "https://ovra.kavrin.test.example.net/", false},
        {"a local host over http is no local page", "http://localhost/login.html", false},
        {"file URLs are refused", "file:///etc/passwd", false},
        {"data URLs are refused", "data:text/html,hi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(main_window::decide_main_navigation(m.states, c.url), c.want);
    }
    EXPECT_EQ(m.login->get(), "ovra://localhost/login.html") << "later local pages never replace the first";

    m.update->update_required = true;
    // While an update is required, even the remembered sign-in page is refused.
    EXPECT_FALSE(main_window::decide_main_navigation(m.states, "ovra://localhost/login.html"));
    EXPECT_FALSE(main_window::decide_main_navigation(m.states, service("/")));
}

TEST(MainNavigation, EndToEndModeAllowsAnyPageAndLoadsNoWebApp) {
    ::setenv("OVRA_E2E_TESTING", "1", 1);
    MainWindow m;
    // The window starts on the stub page, which is then remembered as the first local page.
    m.windows->add("ovra-window", "ovra://localhost/e2e_testing_stub.html");
    EXPECT_TRUE(main_window::decide_main_navigation(m.states, "ovra://localhost/e2e_testing_stub.html"));
    EXPECT_EQ(m.login->get(), "ovra://localhost/e2e_testing_stub.html");
    EXPECT_TRUE(main_window::decide_main_navigation(m.states, "https://example.test/anything"));
    EXPECT_TRUE(main_window::decide_main_navigation(m.states, service("/guest")));
    EXPECT_TRUE(m.windows->calls.empty()) << "no web-app load in end-to-end test mode";
    ::unsetenv("OVRA_E2E_TESTING");
}

TEST(MainNavigation, AFailedWebAppLoadOnABlankViewBringsBackSignIn) {
    struct Case {
        const char* name;
        std::string failed;
        bool blank;
        bool remembered;
        bool returns;
    };
    // Sign-in comes back only when the view is blank, a sign-in page is known and the failed URL
    // is not a local page.
    const Case cases[] = {
        {"web app failed before anything showed", service("/"), true, true, true},
        {"a page is showing: it stays", service("/chat/1"), false, true, false},
        {"a failed local page is not retried", "ovra://localhost/login.html", true, true, false},
        {"no sign-in page known yet", service("/"), true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow m;
        m.windows->add("ovra-window", c.failed);
        // The result of remember_first is not needed here.
        if (c.remembered) (void)m.login->remember_first("ovra://localhost/login.html");
        main_window::on_main_load_failed(m.states, c.failed, c.blank);
        if (c.returns) {
            EXPECT_EQ(m.windows->calls, (std::vector<std::string>{"navigate ovra://localhost/login.html"}));
        } else {
            EXPECT_TRUE(m.windows->calls.empty());
        }
    }
}

// The web app loads behind the sign-in page once that page has finished loading, and only once.
TEST(MainNavigation, TheWebAppLoadsOnceTheSignInPageHasLoaded) {
    ::unsetenv("OVRA_E2E_TESTING");
    // As long as the app's: the load goes on on the runtime after the calls below return.
    auto& m = *new MainWindow;
    m.windows->add("ovra-window");
    const std::string login = "ovra://localhost/login.html";
    // The fake's calls are read on the main thread, where the load makes them.
    auto calls = [&m] {
        // Calls are read by posting a copy job to the main thread and blocking on it, so the read
        // never overlaps the load's writes.
        return runtime::block_on(runtime::on_main([&m] { return m.windows->calls; }));
    };
    auto wait_for_calls = [&](std::size_t n) {
        // Polls for up to 400 × 5 ms, which is 2 seconds, until at least n calls are seen.
        for (int i = 0; i < 400 && calls().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return calls();
    };

    EXPECT_TRUE(main_window::decide_main_navigation(m.states, login));
    // Another local page finishing does not count as the sign-in page loading.
    main_window::on_main_load_finished(m.states, "ovra://localhost/settings.html");
    EXPECT_TRUE(calls().empty()) << "nothing interrupts the sign-in page while it loads";

    main_window::on_main_load_finished(m.states, login);
    // The web app loads at the bare service origin, with no path.
    EXPECT_EQ(wait_for_calls(1), (std::vector<std::string>{"navigate " + service("")}));

    // The sign-in page shown again later (the web app failed, the session ended) stays.
    main_window::on_main_load_finished(m.states, login);
    // Leaves time for a second load to show up before checking that none came.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls().size(), 1u);
}
