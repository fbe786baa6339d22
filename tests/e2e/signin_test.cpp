// Browser sign-in in the real app: the sign-in page's button reserves a fork with a loopback
// stand-in of the service, the browser (a recording stand-in found through the desktop's own
// handler lookup) gets the account service's page, and the deep link comes back through a
// second start of the app, launched the way the desktop does it, by its desktop entry.

#include "app_driver.hpp"
#include "common/base64.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using namespace ovra::e2e;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// "0:{code}:{key}:{client}" out of the page URL's fragment.
std::string fragment_payload(const std::string& url) {
    auto at = url.find("#payload=");
    if (at == std::string::npos) return "";
    std::string encoded = url.substr(at + 9), out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

class SignInStandIn {
public:
    SignInStandIn() : m_dir(make_temp_dir("ovra-signin")) {
        m_server = Child(
            {"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/e2e/standin/signin_standin.py", m_dir.string()},
            {}, m_dir / "standin.log", true);
        m_port = m_server.read_line();
        if (m_port.empty()) throw std::runtime_error("the sign-in stand-in did not start");
    }
    ~SignInStandIn() {
        m_server.stop();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string origin() const { return "https://ovra.localhost:" + m_port; }
    std::string account() const { return "https://account.localhost:" + m_port; }
    fs::path certificate() const { return m_dir / "cert.pem"; }
    std::string reserves() const { return read_file(m_dir / "reserves.jsonl"); }

private:
    fs::path m_dir;
    Child m_server;
    std::string m_port;
};

}  // namespace

TEST(SignInEndToEnd, BrowserSignInHandsTheForkToTheWebAppOnTheDeepLink) {
    SignInStandIn service;
    fs::path home = make_temp_dir("ovra-signin-home");
    fs::path opened = home / "browser-opened.txt";
    // The user's browser: whatever the desktop's associations name for https links.
    write_file(home / "bin/record-browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n",
               fs::perms::owner_all);
    write_file(
        home / "data/applications/recording-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + (home / "bin/record-browser").string() +
            " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    write_file(home / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n"
               "x-scheme-handler/http=recording-browser.desktop\n");
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"OVRA_TEST_SERVICE_ORIGIN", service.origin()},
                                           {"OVRA_TEST_ENVIRONMENT_DOMAIN", "localhost"},
                                           {"OVRA_TEST_ORIGIN_CERT", service.certificate().string()}};
    // The desktop entry the run command installs, for this build.
    {
        std::string command = "XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
                              (home / "config").string() + "' '" + OVRA_SOURCE_DIR +
                              "/scripts/install-desktop-entry.sh' '" + OVRA_DESKTOP_E2E_EXE + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    App app(OVRA_DESKTOP_E2E_EXE, env);
    // The start page itself, not the view's first about:blank, which is complete at once: a move
    // from there would replace the start page's pending load, and a page with no origin may not
    // send the window to a local page.
    ASSERT_TRUE(
        app.wait_until("ovra-window", "return location.protocol === 'ovra:' && document.readyState === 'complete';"))
        << app.log();
    ASSERT_TRUE(app.open("ovra-window", "ovra://localhost/login.html")) << app.log();

    ASSERT_TRUE(app.eval("ovra-window", "document.getElementById('sign-in').click(); return true;").ok);
    ASSERT_TRUE(
        app.wait_until("ovra-window", "return document.getElementById('sign-in').textContent === \"I've signed in\";"))
        << app.log();
    for (int i = 0; i < 400 && read_file(opened).empty(); ++i) std::this_thread::sleep_for(50ms);
    std::string page = read_file(opened);
    ASSERT_FALSE(page.empty()) << app.log();
    page.pop_back();  // line end
    EXPECT_EQ(service.reserves(), "{\"appversion\": \"linux-ovra@0.5.11\"}\n");

    const std::string head =
        service.account() + "/desktop/login?app=ovra&pv=3&redirectUrl=kavrin-ovra%3A%2F%2Flogin%3Fstate%3D";
    ASSERT_EQ(page.rfind(head, 0), 0u) << page;
    std::string state = page.substr(head.size(), 22);
    EXPECT_EQ(page.substr(head.size() + 22, 9), "#payload=") << page;
    std::string payload = fragment_payload(page);
    ASSERT_EQ(payload.size(), 2 + 9 + 45 + 10) << payload;
    EXPECT_EQ(payload.substr(0, 11), "0:0123ABCD:");
    EXPECT_EQ(payload.substr(55), ":linux-ovra");
    auto key = base64::decode(payload.substr(11, 44));
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 32u);

    // A deep link with another state changes nothing.
    EXPECT_EQ(app.run_in_session({"gio", "open", "kavrin-ovra://login?state=not-the-one"}), std::optional<int>(0));
    for (int i = 0; i < 400 && app.log().find("ignoring callback with an unrecognised state") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(app.log().find("callback did not match a sign-in in progress"), std::string::npos) << app.log();
    EXPECT_EQ(app.eval_json("ovra-window", "return location.href;"), "ovra://localhost/login.html");

    // The browser's return: the web app gets the fork in its sign-in page's fragment.
    EXPECT_EQ(app.run_in_session({"gio", "open", "kavrin-ovra://login?state=" + state}), std::optional<int>(0));
    const std::string handoff =
        service.origin() + "/login#selector=sel%2B1%2Fx&sk=" + base64::encode(*key, base64::Alphabet::url_safe, false) +
        "&pv=3&p=1&returnUrl=%2F";
    EXPECT_TRUE(app.wait_until("ovra-window", "return location.href === " + json::to_compact(json::Json(handoff)) +
                                                  " && !!document.getElementById('handoff');"))
        << app.log();
    EXPECT_NE(app.log().find("handed the fork to the web app"), std::string::npos);
    std::error_code ec;
    fs::remove_all(home, ec);
}

// Offline, the sign-in cannot start: the page says so and keeps its first label, every time the
// button is pressed, instead of sending the user to a browser that never opened.
TEST(SignInEndToEnd, ASignInThatCannotStartSaysSo) {
    // Nothing listens on port 1 of loopback: the reserve request is refused at once.
    App app(OVRA_DESKTOP_E2E_EXE,
            {{"OVRA_TEST_SERVICE_ORIGIN", "https://ovra.localhost:1"}, {"OVRA_TEST_ENVIRONMENT_DOMAIN", "localhost"}});
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    // The sign-in page in a window of its own: the main window's start page stays as it is.
    const std::string view = "signin-view";
    ASSERT_TRUE(app.open_window("signin-window", view, "ovra://localhost/login.html").ok);
    // The new view's first document is about:blank, complete at once: wait for the page itself.
    ASSERT_TRUE(app.wait_until(view,
                               "return location.protocol === 'ovra:' && document.readyState === 'complete' "
                               "&& typeof window.__OVRA__ === 'object';"))
        << app.log();

    const std::string failed = "Something went wrong starting sign-in. Please try again.";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(app.eval(view,
                             "document.getElementById('hint').textContent = ''; "
                             "document.getElementById('sign-in').click(); return true;")
                        .ok);
        EXPECT_TRUE(app.wait_until(view, "return document.getElementById('hint').textContent === " +
                                             json::to_compact(json::Json(failed)) + ";"))
            << app.log();
        EXPECT_EQ(app.eval_json(view, "return document.getElementById('sign-in').textContent;"),
                  "Sign in with your browser");
    }
    EXPECT_NE(app.log().find("reserve request failed: "), std::string::npos) << app.log();
}
