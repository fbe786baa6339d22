/*
 * Tests the browser sign-in: user-code and selector checks, the page and hand-off URL builders,
 * run_browser_login, the callback handler and the start_browser_login command. SignIn wires a
 * StateRegistry with fake windows, a recording opener and a scripted reserve call, so every
 * outside effect can be read back. A sign-in reserves a fork and stores it as the pending hand-off
 * before opening the browser. A matching callback consumes that hand-off and navigates the main
 * window to it, while redeeming through the command navigates without clearing it.
 */
#include "browser_login/browser_login.hpp"
#include "browser_login/commands.hpp"
#include "shell/external_opener.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace ovra;
using namespace ovra::browser_login;

namespace {

// Completes each open synchronously, failing with the failure text when it is set. URLs are
// recorded under the mutex because the command tests read them while a sign-in may still run
// elsewhere.
class RecordingOpener final : public shell::ExternalOpener {
public:
    std::mutex mutex;
    std::vector<std::string> opened;
    std::optional<std::string> failure;
    void open(std::string url, std::function<void(Result<void>)> on_done) override {
        {
            std::lock_guard lock(mutex);
            opened.push_back(url);
        }
        on_done(failure ? Result<void>(fail(*failure)) : Result<void>());
    }
};

// Scripted reply to the reserve request: a status and body, or a transport error, plus a log of
// each URL and header list received. The default body carries an extra "Other" field, and sign-in
// still succeeds with it.
struct Reserve {
    long status = 200;
    std::string body = R"({"Selector":"a+b/c","UserCode":"0123ABCD","Other":1})";
    std::optional<std::string> error;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

// Each test builds its own SignIn, so pending forks, navigations and opened URLs never carry over
// between cases.
struct SignIn {
    shell::StateRegistry states;
    std::shared_ptr<ovra::testing::FakeWindows> windows = std::make_shared<ovra::testing::FakeWindows>();
    std::shared_ptr<PendingHandoff> pending = std::make_shared<PendingHandoff>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<Reserve> reserve = std::make_shared<Reserve>();

    SignIn() {
        // The main window starts on the local login page. Any navigation shows up in
        // windows->calls.
        windows->add("ovra-window", "ovra://localhost/login.html");
        states.manage<shell::WindowHost>(windows);
        states.manage(pending);
        states.manage<shell::ExternalOpener>(opener);
        // The reserve lambda holds its own shared_ptr to the reply, so tests can change status,
        // body or error after construction and before run.
        auto r = reserve;
        states.manage(std::make_shared<BrowserLoginServices>(BrowserLoginServices{
            [r](const std::string& url, const std::vector<std::string>& headers) -> Result<ReserveReply> {
                r->calls.emplace_back(url, headers);
                if (r->error) return fail(*r->error);
                return ReserveReply{r->status, r->body};
            }}));
    }
    // Blocks until the sign-in task finishes and returns its result.
    Result<void> run() { return runtime::block_on(run_browser_login(&states)); }
};

// Builds a key whose every byte is the given value, which makes its base64 form predictable in the
// URL expectations.
ForkKey key_of(unsigned char byte) {
    ForkKey key;
    key.fill(byte);
    return key;
}

}  // namespace

TEST(BrowserLogin, UserCodesAndSelectors) {
    // A valid user code has exactly eight characters drawn from upper-case letters and digits,
    // with I, L, O and U refused. Lower case, seven or nine characters, and empty all fail.
    for (auto [code, ok] : std::vector<std::pair<std::string, bool>>{{"0123ABCD", true},
                                                                     {"ZZZZ9999", true},
                                                                     {"0123ABCI", false},
                                                                     {"0123ABCL", false},
                                                                     {"0123ABCO", false},
                                                                     {"0123ABCU", false},
                                                                     {"0123abcd", false},
                                                                     {"0123ABC", false},
                                                                     {"0123ABCDE", false},
                                                                     {"", false}}) {
        EXPECT_EQ(valid_user_code(code), ok) << code;
    }
    // Selectors may be one to 256 characters long, and single characters such as '~' or '!' pass.
    // Length 257, empty, blanks, tabs and non-ASCII bytes all fail.
    for (auto [selector, ok] : std::vector<std::pair<std::string, bool>>{{std::string(256, '~'), true},
                                                                         {"!", true},
                                                                         {std::string(257, 'a'), false},
                                                                         {"", false},
                                                                         {"a b", false},
                                                                         {"a\tb", false},
                                                                         {"caf\xc3\xa9", false}}) {
        EXPECT_EQ(valid_selector(selector), ok) << selector;
    }
}

TEST(BrowserLogin, UrlsCarryTheirFieldsEncoded) {
    // Only letters, digits and -._~ pass through unchanged. Every other byte, including space, '%'
    // and each byte of a UTF-8 sequence, becomes %XX with upper-case hex.
    EXPECT_EQ(percent_encode_component("aZ09-._~ :/?=+&%\xc3\xa9"), "aZ09-._~%20%3A%2F%3F%3D%2B%26%25%C3%A9");

    // The redirect URL carrying the state is percent-encoded as one query value. The fragment
    // payload joins its fields with colons, which appear as %3A. The zero key appears as padded
    // standard base64: all 'A's ending in one '='.
    auto page = browser_page_url("https://account.kavrin.test", "0123ABCD", key_of(0), "St4te_-x");
    ASSERT_TRUE(page);
    EXPECT_EQ(*page,
              "https://account.kavrin.test/desktop/login?app=ovra&pv=3"
              "&redirectUrl=kavrin-ovra%3A%2F%2Flogin%3Fstate%3DSt4te_-x"
              "#payload=0%3A0123ABCD%3AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D%3Alinux-ovra");

    // The selector is percent-encoded into the hand-off fragment, and the key goes in sk as
    // unpadded URL-safe base64.
    Handoff handoff{"a+b/c", key_of(0xfb), "s"};
    // 32 bytes of 0xfb: "+" and "/" in the standard alphabet, "-" and "_" in the URL-safe one.
    EXPECT_EQ(handoff_url("https://ovra.kavrin.test", handoff),
              "https://ovra.kavrin.test/"
              "login#selector=a%2Bb%2Fc&sk=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s&pv=3&p=1&returnUrl=%2F");
    // The version header is a single "name: value" line.
    EXPECT_EQ(app_version_header(), "x-kv-appversion: linux-ovra@0.5.11");
}

TEST(BrowserLogin, ASignInReservesStoresTheForkAndOpensTheBrowser) {
    SignIn s;
    ASSERT_TRUE(s.run());
    // Exactly one reserve request is sent, to the forks endpoint on the service origin, with the
    // version header as its only header.
    ASSERT_EQ(s.reserve->calls.size(), 1u);
    EXPECT_EQ(s.reserve->calls[0].first, "https://ovra.kavrin.test/api/auth/v4/sessions/forks");
    EXPECT_EQ(s.reserve->calls[0].second, (std::vector<std::string>{"x-kv-appversion: linux-ovra@0.5.11"}));

    auto pending = s.pending->copy();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->selector, "a+b/c");
    EXPECT_EQ(pending->state.size(), 22u);
    // The state uses only the URL-safe base64 alphabet, so it can sit in the redirect query
    // without padding or '+' and '/'.
    EXPECT_EQ(pending->state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    ASSERT_EQ(s.opener->opened.size(), 1u);
    // The opened URL must equal the page URL rebuilt from the stored fork, so the browser and the
    // pending hand-off agree on key and state.
    auto want = browser_page_url("https://account.kavrin.test", "0123ABCD", pending->fork_key, pending->state);
    EXPECT_EQ(s.opener->opened[0], *want);

    // A second sign-in replaces the fork and its state.
    ASSERT_TRUE(s.run());
    // Each run picks a new state and overwrites the stored hand-off.
    EXPECT_NE(s.pending->copy()->state, pending->state);
}

// Reserve failures leave nothing pending because the fork is stored only after a good reply. A
// browser that fails to open still leaves the stored fork pending.
TEST(BrowserLogin, FailuresEndTheSignInWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(SignIn&)> arrange;
        std::string error;
        bool stays_pending;
    };
    const std::vector<Case> cases{
        {"not sent", [](SignIn& s) { s.reserve->error = "Could not resolve host"; },
         "reserve request failed: Could not resolve host", false},
        {"rejected",
         [](SignIn& s) {
             s.reserve->status = 403;
             s.reserve->body = "nope";
         },
         "reserve rejected (403 Forbidden): nope", false},
        {"an unknown status has its number alone", [](SignIn& s) { s.reserve->status = 599; },
         "reserve rejected (599): " + Reserve{}.body, false},
        {"not JSON", [](SignIn& s) { s.reserve->body = "<html>"; }, "could not parse reserve response: ", false},
        {"lower-case user code", [](SignIn& s) { s.reserve->body = R"({"Selector":"x","UserCode":"0123abcd"})"; },
         "reserve returned an invalid user code", false},
        {"selector with a blank", [](SignIn& s) { s.reserve->body = R"({"Selector":"a b","UserCode":"0123ABCD"})"; },
         "reserve returned an invalid selector", false},
        {"the browser does not open", [](SignIn& s) { s.opener->failure = "no handler for https"; },
         "failed to open browser: no handler for https", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignIn s;
        c.arrange(s);
        auto result = s.run();
        ASSERT_FALSE(result);
        // Messages are matched by prefix so that parser detail after the fixed text is not pinned.
        EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
        EXPECT_EQ(s.pending->copy().has_value(), c.stays_pending);
    }
}

TEST(BrowserLogin, CallbacksHandTheMatchingForkToTheWebApp) {
    const Handoff fork{"sel", key_of(1), "good+state"};
    const std::string handoff = handoff_url("https://ovra.kavrin.test", fork);
    std::vector<std::string> oauth;
    // The sink captures the local vector by reference. It is reset before the test ends so no
    // later callback reaches a dead vector.
    set_oauth_callback_sink([&oauth](const std::string& url) { oauth.push_back(url); });
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        bool pending_before;
        std::vector<std::string> navigations;
        bool pending_after;
        std::vector<std::string> oauth;
    };
    // The state is compared after query decoding, where '+' means a blank, so "good+state" does
    // not match. The host is ignored and the first state parameter wins. A consumed fork cannot
    // match twice. Only the exact path /oauth/callback goes to the OAuth sink, and it leaves the
    // fork untouched. Other schemes are ignored. If any text in the event fails to parse, the
    // whole event is dropped.
    const std::vector<Case> cases{
        {"matching state", {"kavrin-ovra://login?state=good%2Bstate"}, true, {"navigate " + handoff}, false, {}},
        {"\"+\" decodes to a blank", {"kavrin-ovra://login?state=good+state"}, true, {}, true, {}},
        {"wrong state leaves the fork", {"kavrin-ovra://login?state=other"}, true, {}, true, {}},
        {"the host is not looked at",
         {"kavrin-ovra://other?x=1&state=good%2Bstate&state=no"},
         true,
         {"navigate " + handoff},
         false,
         {}},
        {"no state", {"kavrin-ovra://login?x=1"}, true, {}, true, {}},
        {"nothing pending", {"kavrin-ovra://login?state=good%2Bstate"}, false, {}, false, {}},
        {"the second of two matching callbacks finds nothing",
         {"kavrin-ovra://login?state=good%2Bstate", "kavrin-ovra://login?state=good%2Bstate"},
         true,
         {"navigate " + handoff},
         false,
         {}},
        {"OAuth callbacks go to the MCP sign-in, pending or not",
         {"kavrin-ovra://oauth/callback?state=good%2Bstate"},
         true,
         {},
         true,
         {"kavrin-ovra://oauth/callback?state=good%2Bstate"}},
        {"a trailing slash makes it a sign-in callback",
         {"kavrin-ovra://oauth/callback/?state=good%2Bstate"},
         true,
         {"navigate " + handoff},
         false,
         {}},
        {"other schemes are ignored", {"https://ovra.kavrin.test/login?state=good%2Bstate"}, true, {}, true, {}},
        {"one text that is no URL drops the whole event",
         {"kavrin-ovra://login?state=good%2Bstate", "not a url"},
         true,
         {},
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignIn s;
        oauth.clear();
        // The fork is stored only for cases that expect something pending before the callback.
        if (c.pending_before) s.pending->replace(fork);
        browser_login_callback(s.states, c.urls);
        EXPECT_EQ(s.windows->calls, c.navigations);
        EXPECT_EQ(s.pending->copy().has_value(), c.pending_after);
        EXPECT_EQ(oauth, c.oauth);
    }
    set_oauth_callback_sink(nullptr);
}

TEST(BrowserLogin, TheCommandRedeemsAPendingForkOrStartsASignIn) {
    // The name check guards against command_rows changing its order.
    auto command = command_rows()[0];
    ASSERT_EQ(command.name, "start_browser_login");
    auto call = [command](SignIn& s, json::Json args) {
        core::CommandContext context{"start_browser_login", "ovra-window", "ovra-window", "ovra://localhost",
                                     &s.states};
        return runtime::block_on(command.run_task(context, args));
    };

    SignIn missing;
    // A missing redeem key fails argument decoding, and the decoder's text is wrapped with the
    // argument and command names.
    EXPECT_EQ(call(missing, json::Json::object()).error().message,
              "invalid args `redeem` for command `start_browser_login`: command start_browser_login missing required "
              "key redeem");

    // "I've signed in" with a fork waiting: it goes to the web app and stays pending.
    SignIn redeem;
    const Handoff fork{"sel", key_of(2), "st"};
    redeem.pending->replace(fork);
    // Redeeming with a fork waiting only navigates the main window to its hand-off URL. The fork
    // stays pending and no reserve request is made.
    EXPECT_EQ(call(redeem, {{"redeem", true}}), json::Json(nullptr));
    EXPECT_EQ(redeem.windows->calls,
              (std::vector<std::string>{"navigate " + handoff_url("https://ovra.kavrin.test", fork)}));
    EXPECT_EQ(redeem.pending->copy(), std::optional(fork));
    EXPECT_TRUE(redeem.reserve->calls.empty());

    // The first click, or "I've signed in" with nothing waiting, starts a sign-in that drops
    // any pending fork before reserving.
    for (bool flag : {false, true}) {
        SignIn fresh;
        if (!flag) fresh.pending->replace(fork);
        EXPECT_EQ(call(fresh, {{"redeem", flag}}), json::Json(nullptr));
        // opened is read under the opener's mutex because the opener writes it from the sign-in.
        std::lock_guard lock(fresh.opener->mutex);
        EXPECT_EQ(fresh.opener->opened.size(), 1u);
        // The old fork is gone, replaced by the new reservation's fork.
        EXPECT_NE(fresh.pending->copy(), std::optional(fork));
    }
}

// The command answers once the browser has opened. A sign-in that cannot start fails with the
// task's own text, so the page does not tell the user to finish in a browser that never came;
// one slower than the bound answers null and goes on.
TEST(BrowserLogin, TheCommandFailsWhenTheSignInCannotStart) {
    auto command = command_rows()[0];
    auto call = [command](SignIn& s) {
        core::CommandContext context{"start_browser_login", "ovra-window", "ovra-window", "ovra://localhost",
                                     &s.states};
        return runtime::block_on(command.run_task(context, {{"redeem", false}}));
    };
    struct Case {
        const char* name;
        std::optional<std::string> reserve_error;
        long status;
        std::optional<std::string> opener_error;
        std::string want;
    };
    const std::vector<Case> cases{
        {"offline", "Could not resolve host: ovra.kavrin.test", 200, std::nullopt,
         "reserve request failed: Could not resolve host: ovra.kavrin.test"},
        {"refused", std::nullopt, 503, std::nullopt, "reserve rejected (503 Service Unavailable): "},
        {"no browser", std::nullopt, 200, "no handler for https", "failed to open browser: no handler for https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignIn s;
        s.reserve->error = c.reserve_error;
        s.reserve->status = c.status;
        // Rejected cases get an empty body, so the expected text ends right after the bracketed
        // status.
        if (c.status != 200) s.reserve->body = "";
        s.opener->failure = c.opener_error;
        auto answer = call(s);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.want);
    }

    // Past the bound the command answers null; the reserve still completes and the browser opens.
    SignIn slow;
    // The wrapped reserve waits on a shared future until released. This guarantees the 1 ms start
    // bound expires while the sign-in is still reserving.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto services = slow.states.try_get<BrowserLoginServices>();
    auto reserve = services->reserve;
    services->reserve = [released, reserve](const std::string& url, const std::vector<std::string>& headers) {
        released.wait();
        return reserve(url, headers);
    };
    // start_wait bounds how long the command waits for the browser to open before answering.
    services->start_wait = std::chrono::milliseconds(1);
    EXPECT_EQ(call(slow), json::Json(nullptr));
    release->set_value();
    // Polls for up to 1000 rounds of 10 ms for the released sign-in to finish reserving and open
    // the browser.
    for (int i = 0; i < 1000 && slow.opener->opened.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(slow.opener->mutex);
    EXPECT_EQ(slow.opener->opened.size(), 1u);
}
