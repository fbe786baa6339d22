// Every rule of the main window's navigation policy, with what each one sets off: the browser,
// the external-link prompt, the end of the session or a browser sign-in.

#include "account/active_account.hpp"
#include "browser_login/browser_login.hpp"
#include "core/service_origin.hpp"
#include "core/update_state.hpp"
#include "main_window/main_window.hpp"
#include "shell/dialogs.hpp"
#include "shell/external_opener.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace ovra;
using namespace std::chrono_literals;

namespace {

// Collects what the fakes were asked to do; effects may arrive from the runtime's threads.
struct Effects {
    // record and wait both take this mutex, so a fake's change and a waiter's check never
    // interleave.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> opened;
    std::vector<shell::MessageDialog> prompts;
    std::vector<std::function<void(int)>> answers;
    std::vector<std::string> reserves;

    // f runs under the lock and the notify comes after the lock is released, so a waiter wakes and
    // re-checks its condition against the finished change.
    template <class F>
    void record(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    // Waits (with a watchdog) until the condition holds.
    template <class F>
    bool wait(F condition) {
        std::unique_lock lock(mutex);
        // The condition is evaluated under the lock; the result is true as soon as it holds and
        // false if it still fails after 5 seconds.
        return changed.wait_for(lock, 5s, condition);
    }
};

class RecordingOpener final : public shell::ExternalOpener {
public:
    explicit RecordingOpener(Effects* effects) : m_effects(effects) {}
    void open(std::string url, std::function<void(Result<void>)> on_done) override {
        // url is captured by reference, which holds because record runs the lambda before it
        // returns.
        m_effects->record([&] { m_effects->opened.push_back(url); });
        // The done callback, if any, always gets success at once, so an open never fails in these
        // tests.
        if (on_done) on_done({});
    }

private:
    Effects* m_effects;
};

class RecordingDialogs final : public shell::DialogService {
public:
    explicit RecordingDialogs(Effects* effects) : m_effects(effects) {}
    int show_blocking(const shell::MessageDialog&) override { return -1; }
    void show(const shell::MessageDialog& dialog, std::function<void(int)> on_answer) override {
        m_effects->record([&] {
            m_effects->prompts.push_back(dialog);
            m_effects->answers.push_back(std::move(on_answer));
        });
    }

private:
    Effects* m_effects;
};

const browser_login::Handoff kPending{"sel", {}, "state-1"};

// Each case builds a fresh App, so effects and state from one case never carry into the next.
struct App {
    Effects effects;
    shell::StateRegistry states;
    std::shared_ptr<ovra::testing::FakeWindows> windows = std::make_shared<ovra::testing::FakeWindows>();
    std::shared_ptr<main_window::LoginPage> login = std::make_shared<main_window::LoginPage>();
    std::shared_ptr<account::ActiveAccount> account = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<browser_login::PendingHandoff> pending = std::make_shared<browser_login::PendingHandoff>();

    App() {
        ::unsetenv("OVRA_E2E_TESTING");
        // The main window starts on the web app; session-end cases expect it moved to the local
        // login page.
        windows->add("ovra-window", "https://ovra.kavrin.test/chat");
        states.manage<shell::WindowHost>(windows);
        states.manage(std::make_shared<core::UpdateState>());
        states.manage(login);
        states.manage(account);
        states.manage(std::make_shared<account::AccountHooks>());
        states.manage(pending);
        states.manage<shell::ExternalOpener>(std::make_shared<RecordingOpener>(&effects));
        states.manage<shell::DialogService>(std::make_shared<RecordingDialogs>(&effects));
        Effects* e = &effects;
        // The reserve service records the URL it was asked for and always fails, so sign-in can be
        // seen without a network.
        states.manage(std::make_shared<browser_login::BrowserLoginServices>(browser_login::BrowserLoginServices{
            [e](const std::string& url, const std::vector<std::string>&) -> Result<browser_login::ReserveReply> {
                e->record([&] { e->reserves.push_back(url); });
                return fail("no network in unit tests");
            }}));
        (void)login->remember_first("ovra://localhost/login.html");
    }
};

enum class Effect { none, browser, prompt, session_end, sign_in };

}  // namespace

TEST(NavigationRules, EachRuleInOrderWithItsEffect) {
    // Every case hard-codes this origin, so a different service origin would make the whole table
    // meaningless.
    ASSERT_EQ(core::ovra_url(), "https://ovra.kavrin.test");
    struct Case {
        const char* name;
        std::string url;
        // The expected return of decide_main_navigation: true lets the main window load the URL.
        bool load;
        Effect effect;
    };
    // Cases follow the order the rules are checked in, and pairs such as the sign-out login URL
    // show that a URL matching two rules gets the earlier rule's effect.
    const Case cases[] = {
        {"a later local page", "ovra://localhost/settings.html", true, Effect::none},
        {"the web app", "https://ovra.kavrin.test/", true, Effect::none},
        {"a sign-out reason on the service origin is no sign-out", "https://ovra.kavrin.test/?reason=signout", true,
         Effect::none},
        {"a guest page", "https://ovra.kavrin.test/guest", false, Effect::session_end},
        {"only six characters count", "https://ovra.kavrin.test/guestbook", false, Effect::session_end},
        {"the artifact shell", "https://ovra-api.kavrin.test/ovra/v1/artifact-shell", true, Effect::none},
        {"the artifact shell with a slash", "https://ovra-api.kavrin.test/ovra/v1/artifact-shell/", false,
         Effect::none},
        {"another API page", "https://ovra-api.kavrin.test/ovra/v1/other", false, Effect::none},
        {"the artifact path on the service origin is a web-app page", "https://ovra.kavrin.test/ovra/v1/artifact-shell",
         true, Effect::none},
        {"sign-out is tested before sign-in", "https://account.kavrin.test/login?reason=signout", false,
         Effect::session_end},
        {"an expired session, percent-encoded", "https://account.kavrin.test/?reason=session%2Dexpired", false,
         Effect::session_end},
        {"the account service's login", "https://account.kavrin.test/login", false, Effect::sign_in},
        {"empty segments are skipped", "https://account.kavrin.test//login", false, Effect::sign_in},
        {"only the first segment counts", "https://account.kavrin.test/login/extra", false, Effect::sign_in},
        {"switch", "https://account.kavrin.test/switch?x=1", false, Effect::sign_in},
        {"authorize", "https://account.kavrin.test/authorize", false, Effect::sign_in},
        {"a login further down is an external link", "https://account.kavrin.test/u/1/login", false, Effect::browser},
        {"the maker's site", "https://kavrin.test/pricing", false, Effect::browser},
        {"a subdomain over plain http", "http://blog.kavrin.test/", false, Effect::browser},
        {"a look-alike without the dot", "https://evilkavrin.test/", false, Effect::prompt},
        {"an outside site", "https://example.com/path?q=1", false, Effect::prompt},
        {"mail links", "mailto:someone@example.com", false, Effect::none},
        {"files", "file:///etc/passwd", false, Effect::none},
        {"ftp", "ftp://example.com/x", false, Effect::none},
        {"data", "data:text/html,hi", false, Effect::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a;
        // A signed-in account and a pending handoff give session end and sign-in something to
        // clear, so their absence is meaningful in the other cases.
        ASSERT_TRUE(a.account->set_active_account_if_changed(std::string("alice")));
        a.pending->replace(kPending);

        EXPECT_EQ(main_window::decide_main_navigation(a.states, c.url), c.load);

        switch (c.effect) {
            case Effect::browser:
                EXPECT_EQ(a.effects.opened, (std::vector<std::string>{c.url}));
                break;
            case Effect::prompt: {
                // The prompt may be shown from another thread, so the test waits for it instead of
                // checking at once.
                ASSERT_TRUE(a.effects.wait([&] { return a.effects.prompts.size() == 1; }));
                EXPECT_EQ(a.effects.prompts[0].title, "Open link in your browser?");
                EXPECT_EQ(a.effects.prompts[0].buttons, (std::vector<std::string>{"Open", "Cancel"}));
                // Index 1 is "Cancel" in the button order checked on the line above.
                a.effects.answers[0](1);  // Cancel: nothing opens
                EXPECT_TRUE(a.effects.opened.empty());
                break;
            }
            case Effect::session_end:
                EXPECT_TRUE(a.effects.wait([&] { return !a.account->active_account_id().has_value(); }));
                // The fake window is not part of Effects and gives no notification, so its URL is
                // polled for up to 200 × 10 ms = 2 s.
                for (int i = 0; i < 200 && a.windows->windows["ovra-window"].url != "ovra://localhost/login.html"; ++i)
                    std::this_thread::sleep_for(10ms);
                EXPECT_EQ(a.windows->windows["ovra-window"].url, "ovra://localhost/login.html");
                break;
            case Effect::sign_in:
                // Checked before waiting on the reserve, so the pending handoff is already gone
                // when decide_main_navigation returns.
                EXPECT_FALSE(a.pending->copy()) << "a new sign-in drops the pending one before reserving";
                EXPECT_TRUE(a.effects.wait([&] { return a.effects.reserves.size() == 1; }));
                // The reserve goes to the service origin's forks path whichever account-service
                // URL set off the sign-in.
                EXPECT_EQ(a.effects.reserves[0], "https://ovra.kavrin.test/api/auth/v4/sessions/forks");
                break;
            case Effect::none:
                break;
        }
        if (c.effect != Effect::browser) EXPECT_TRUE(a.effects.opened.empty());
        if (c.effect != Effect::prompt) EXPECT_TRUE(a.effects.prompts.empty());
        if (c.effect != Effect::sign_in) EXPECT_EQ(a.pending->copy(), std::optional(kPending));
        if (c.effect != Effect::session_end) EXPECT_EQ(a.account->active_account_id(), "alice");
    }
}

// One prompt at a time: while it is up, other outside links are refused unasked; once
// answered, the next one asks again, and "Open" hands the URL to the browser.
TEST(NavigationRules, OneExternalLinkPromptAtATime) {
    // One App serves every step, so whether a prompt is open carries from one call to the next.
    App a;
    // An outside link is never loaded; only answering the prompt can open it.
    EXPECT_FALSE(main_window::decide_main_navigation(a.states, "https://one.example/"));
    ASSERT_TRUE(a.effects.wait([&] { return a.effects.prompts.size() == 1; }));
    EXPECT_FALSE(main_window::decide_main_navigation(a.states, "https://two.example/"));
    // A prompt that must not appear cannot be waited for, so the test sleeps 50 ms and then checks
    // the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.effects.prompts.size(), 1u) << "refused while a prompt is open";
    // Cancelling the first prompt frees the slot for the next link.
    a.effects.answers[0](1);

    EXPECT_FALSE(main_window::decide_main_navigation(a.states, "https://three.example/x"));
    ASSERT_TRUE(a.effects.wait([&] { return a.effects.prompts.size() == 2; }));
    // The message names the host, then gives the full URL after a blank line.
    EXPECT_EQ(a.effects.prompts[1].message,
              "This link goes to three.example, outside Kavrin.\n\nhttps://three.example/x");
    // Index 0 is "Open", which sends the URL to the opener.
    a.effects.answers[1](0);
    EXPECT_EQ(a.effects.opened, (std::vector<std::string>{"https://three.example/x"}));

    // A dismissed prompt (no button) counts as Cancel and frees the next one too.
    EXPECT_FALSE(main_window::decide_main_navigation(a.states, "https://four.example/"));
    ASSERT_TRUE(a.effects.wait([&] { return a.effects.prompts.size() == 3; }));
    a.effects.answers[2](-1);
    EXPECT_FALSE(main_window::decide_main_navigation(a.states, "https://five.example/"));
    ASSERT_TRUE(a.effects.wait([&] { return a.effects.prompts.size() == 4; }));
    a.effects.answers[3](1);
    // Only three.example was opened; the dismissed four and the cancelled five opened nothing.
    EXPECT_EQ(a.effects.opened.size(), 1u);
}

TEST(NavigationRules, PromptTextShowsAtMostThreeHundredCharacters) {
    const std::string head = "https://example.com/";
    // 20 bytes of head plus 280 ASCII letters make exactly 300 characters, which are shown whole.
    const std::string at_limit = head + std::string(300 - head.size(), 'a');
    // At 301 characters the text keeps the first 300 and adds an ellipsis.
    const std::string over = at_limit + "b";
    // "é" is two bytes and one character: it is the 300th and stays whole.
    const std::string wide = head + std::string(299 - head.size(), 'a') + "\xc3\xa9zz";
    EXPECT_EQ(main_window::external_link_prompt_text(at_limit),
              "This link goes to example.com, outside Kavrin.\n\n" + at_limit);
    EXPECT_EQ(main_window::external_link_prompt_text(over),
              "This link goes to example.com, outside Kavrin.\n\n" + at_limit + "\u2026");
    // wide has 299 characters before "é", so "é" is the 300th; the cut keeps both of its bytes and
    // drops "zz", which shows it counts characters, not bytes.
    EXPECT_TRUE(main_window::external_link_prompt_text(wide).ends_with("a\xc3\xa9\u2026"));
    // A URL with no host gives an empty host name, and the URL itself is still shown.
    EXPECT_EQ(main_window::external_link_prompt_text("https:/"), "This link goes to , outside Kavrin.\n\nhttps:/");
}

TEST(NavigationRules, SignOutReasonAndSignInRequest) {
    struct Case {
        const char* url;
        bool sign_out;
        bool sign_in;
    };
    // Both checks run on every URL, and the first one satisfies both. The reason must equal a
    // known value exactly, percent-encoding decoded; the key and the path segment are matched
    // case-sensitively. A "login" below the first path segment, or one in a mailto address, does
    // not ask for sign-in.
    const Case cases[] = {
        {"https://a.test/login?reason=signout", true, true},
        {"https://a.test/?x=1&reason=session-expired", true, false},
        {"https://a.test/?reason=sign%6Fut", true, false},
        {"https://a.test/?reason=signout-later", false, false},
        {"https://a.test/?REASON=signout", false, false},
        {"https://a.test/", false, false},
        {"https://a.test/u/1/login", false, false},
        {"https://a.test///switch/", false, true},
        {"https://a.test/Login", false, false},
        {"mailto:login", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(main_window::has_sign_out_reason(c.url), c.sign_out);
        EXPECT_EQ(main_window::requests_sign_in(c.url), c.sign_in);
    }
}
