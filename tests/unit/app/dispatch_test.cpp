/*
 * Tests for the IPC entry and for command dispatch. Entry sends calls through app::handle_ipc,
 * where the permission check, then the update gate, then name lookup and argument reading decide
 * the answer. dispatch_command_in is run on small private row tables to check inline against task
 * rows and ordered results, and QuickAsk drives the quick-ask commands against fake windows and a
 * clock the test sets. Answers come back through an Answer's responder, and a failed call answers
 * with an object holding only an error field.
 */
#include "app/dispatch.hpp"
#include "app/quick_ask.hpp"
#include "app/web_theme.hpp"
#include "core/service_origin.hpp"
#include "core/update_state.hpp"
#include "main_window/main_window.hpp"
#include "runtime/notify.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using ovra::testing::Answer;

namespace {

struct Entry {
    shell::StateRegistry states;
    // The hub's first callback drops what it is given and the second runs each job straight away,
    // so listen and unlisten take effect before call returns.
    shell::EventHub events{[](const std::string&, const std::string&) {}, [](std::function<void()> job) { job(); }};
    std::shared_ptr<ovra::testing::RecordingEvents> sink = std::make_shared<ovra::testing::RecordingEvents>();
    std::shared_ptr<core::UpdateState> update = std::make_shared<core::UpdateState>();
    // nullopt grants every call; a string refuses it, and that text comes back as the error.
    std::optional<std::string> refuse;  // what the permission check answers
    app::IpcEntry entry;

    Entry() {
        states.manage(std::make_shared<app::WebThemeState>());
        states.manage(std::make_shared<app::QuickAskState>());
        states.manage<shell::EventSink>(sink);
        states.manage(update);
        entry.states = &states;
        entry.events = &events;
        // The lambda captures this, so an Entry must not be copied or moved once built.
        entry.check_permission = [this](const shell::IpcCall&) { return refuse; };
    }

    json::Json call(std::string command, json::Json args = json::Json::object(), std::string label = "ovra-window") {
        Answer answer;
        shell::IpcCall c{std::move(command), std::move(args), label, label, "ovra://localhost", true};
        app::handle_ipc(entry, std::move(c), answer.responder());
        return answer.result();
    }
};

// The shape of every failed answer: an object holding only the error text.
json::Json error(std::string text) {
    return json::Json{{"error", std::move(text)}};
}

}  // namespace

TEST(CommandEntry, AnswersInOrderOfTheChecks) {
    Entry e;
    struct Case {
        const char* name;
        std::string command;
        json::Json args;
        bool update_required;
        std::optional<std::string> refusal;
        json::Json want;
    };
    // The rows fix the order of the checks: refusal first, then the update gate, which blocks even
    // unknown names but lets plugin: shell commands through, then exact name lookup, then argument
    // reading.
    const Case cases[] = {
        {"granted inline command", "get_web_theme", json::Json::object(), false, std::nullopt, nullptr},
        {"refused before the update gate", "get_web_theme", json::Json::object(), true,
         "Command get_web_theme not allowed by ACL", error("Command get_web_theme not allowed by ACL")},
        {"update gate on a known command", "get_web_theme", json::Json::object(), true, std::nullopt,
         error("Update Ovra to continue")},
        {"update gate on a task command's name", "invoke_tool", json::Json::object(), true, std::nullopt,
         error("Update Ovra to continue")},
        {"update gate on a made-up name", "no_such_command", json::Json::object(), true, std::nullopt,
         error("Update Ovra to continue")},
        {"shell commands pass the update gate", "plugin:event|listen", json::Json{{"event", "x"}, {"handler", 3}}, true,
         std::nullopt, 3},
        {"unknown name", "no_such_command", json::Json::object(), false, std::nullopt,
         error("Command no_such_command not found")},
        {"names are case-sensitive", "Get_Web_Theme", json::Json::object(), false, std::nullopt,
         error("Command Get_Web_Theme not found")},
        {"no trimming", "get_web_theme ", json::Json::object(), false, std::nullopt,
         error("Command get_web_theme  not found")},
        {"unknown shell command", "plugin:event|emit", json::Json::object(), false, std::nullopt,
         error("Command plugin:event|emit not found")},
        {"missing argument", "report_web_theme", json::Json::object(), false, std::nullopt,
         error("invalid args `theme` for command `report_web_theme`: command report_web_theme missing required key "
               "theme")},
        {"null for a required argument", "report_web_theme", json::Json{{"theme", nullptr}}, false, std::nullopt,
         error("invalid args `theme` for command `report_web_theme`: command report_web_theme missing required key "
               "theme")},
        {"unknown variant names the expected values", "report_web_theme", json::Json{{"theme", "Dark"}}, false,
         std::nullopt,
         error("invalid args `theme` for command `report_web_theme`: unknown variant `Dark`, expected `light` or "
               "`dark`")},
        {"wrong type", "take_quick_ask", json::Json{{"nonce", 5}}, false, std::nullopt,
         error("invalid args `nonce` for command `take_quick_ask`: invalid type: integer `5`, expected a string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One Entry serves every row, so both the gate and the refusal are set anew for each case.
        e.update->update_required = c.update_required;
        e.refuse = c.refusal;
        EXPECT_EQ(e.call(c.command, c.args), c.want);
    }
}

TEST(CommandEntry, ShellEventCommandsTrackListenersPerView) {
    Entry e;
    // listen answers with the handler number it was given; listeners are tracked per webview
    // label, and the listing puts ovra-window first though it listened second.
    EXPECT_EQ(e.call("plugin:event|listen", {{"event", "web-theme:changed"}, {"handler", 1}}, "settings-overlay"), 1);
    EXPECT_EQ(e.call("plugin:event|listen", {{"event", "web-theme:changed"}, {"handler", 2}}, "ovra-window"), 2);
    EXPECT_EQ(e.events.listeners_of("web-theme:changed"),
              (std::vector<std::string>{"ovra-window", "settings-overlay"}));
    // unlisten takes the handler number as eventId and removes only the listener of the calling
    // view.
    EXPECT_EQ(e.call("plugin:event|unlisten", {{"event", "web-theme:changed"}, {"eventId", 1}}, "settings-overlay"),
              nullptr);
    EXPECT_EQ(e.events.listeners_of("web-theme:changed"), (std::vector<std::string>{"ovra-window"}));
    EXPECT_EQ(e.call("plugin:event|listen", {{"event", "x"}}),
              error("invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing "
                    "required key handler"));
    // A log message holding brace placeholders is accepted and answers null.
    EXPECT_EQ(e.call("plugin:log|log", {{"level", "info"}, {"message", "hello {} {:x}"}}), nullptr);
}

TEST(WebTheme, StoresAndAnnouncesOnlyChanges) {
    Entry e;
    // Before any report the theme is null.
    EXPECT_EQ(e.call("get_web_theme"), nullptr);
    EXPECT_EQ(e.call("report_web_theme", {{"theme", "dark"}}), nullptr);
    // The repeated dark is stored without a new event: the sink gets one event per real change,
    // and the rejected blue sends none.
    EXPECT_EQ(e.call("report_web_theme", {{"theme", "dark"}}), nullptr);
    EXPECT_EQ(e.call("get_web_theme"), "dark");
    EXPECT_EQ(e.call("report_web_theme", {{"theme", "light"}}), nullptr);
    EXPECT_NE(e.call("report_web_theme", {{"theme", "blue"}}), nullptr);
    // The stored theme can be read from any webview label.
    EXPECT_EQ(e.call("get_web_theme", json::Json::object(), "settings-overlay"), "light");
    using Sent = std::vector<std::pair<std::string, json::Json>>;
    EXPECT_EQ(e.sink->sent, (Sent{{"web-theme:changed", "dark"}, {"web-theme:changed", "light"}}));
}

// --- inline and task rows ------------------------------------------------------------------

namespace {

// slow_task waits until the generation passes g_slow_seen; the test samples the generation before
// starting it, so its later notify_all releases the task.
runtime::Notify g_release_slow;
std::uint64_t g_slow_seen = 0;

core::CommandResult inline_echo(const core::CommandContext& call, const json::Json& args) {
    return json::Json{{"inline", args}, {"label", call.webview_label}};
}

runtime::Task<core::CommandResult> slow_task(core::CommandContext, json::Json) {
    co_await g_release_slow.wait_past(g_slow_seen);
    co_return json::Json("slow");
}

runtime::Task<core::CommandResult> quick_task(core::CommandContext call, json::Json args) {
    core::ArgReader reader(call.command, args);
    // A missing text key ends the task early with the reader's argument error as its result.
    OVRA_CO_TRY(std::string text, reader.text("text"));
    co_return json::Json(text);
}

// Each row here sets exactly one of the inline and task functions.
constexpr core::CommandRow kTestRows[] = {
    {"inline_echo", inline_echo, nullptr},
    {"slow_task", nullptr, slow_task},
    {"quick_task", nullptr, quick_task},
};

}  // namespace

TEST(Dispatch, InlineAnswersAtOnceTasksAnswerWhenTheyEnd) {
    shell::StateRegistry states;
    auto call = [&](std::string name, Answer& answer, json::Json args) {
        shell::Responder r = answer.responder();
        // Returns whether a row matched; the answer arrives through r, at once for an inline row
        // and when the task ends for a task row.
        bool handled = app::dispatch_command_in(
            kTestRows, core::CommandContext{name, "ovra-window", "ovra-window", "", &states}, std::move(args), r);
        return handled;
    };
    Answer inline_answer;
    ASSERT_TRUE(call("inline_echo", inline_answer, json::Json(nullptr)));
    ASSERT_TRUE(inline_answer.ready());
    // A null args value reaches inline_echo as an empty object, as the expected answer shows.
    EXPECT_EQ(inline_answer.result(), (json::Json{{"inline", json::Json::object()}, {"label", "ovra-window"}}));

    // A task that waits does not hold up a later one: answers may come back in either order.
    g_slow_seen = g_release_slow.generation();
    Answer slow, quick, bad;
    ASSERT_TRUE(call("slow_task", slow, json::Json::object()));
    ASSERT_TRUE(call("quick_task", quick, json::Json{{"text", "fast"}}));
    ASSERT_TRUE(call("quick_task", bad, json::Json::object()));
    // quick and bad both answer while slow is still waiting, so task rows do not run one after
    // another.
    EXPECT_EQ(quick.result(), "fast");
    EXPECT_EQ(bad.result(),
              error("invalid args `text` for command `quick_task`: command quick_task missing required key text"));
    EXPECT_FALSE(slow.ready());
    g_release_slow.notify_all();
    EXPECT_EQ(slow.result(), "slow");

    Answer unknown;
    shell::Responder r = unknown.responder();
    // Lookup is case-sensitive; an unmatched name returns false and leaves the responder
    // unanswered.
    EXPECT_FALSE(app::dispatch_command_in(kTestRows, core::CommandContext{"Inline_echo", "", "", "", &states},
                                          json::Json::object(), r));
    EXPECT_FALSE(r.answered());
}

TEST(Dispatch, ADroppedResponderStillSettlesThePage) {
    Answer answer;
    { shell::Responder r = answer.responder(7); }
    EXPECT_EQ(answer.reply(), (json::Json{{"id", 7}, {"ok", false}, {"error", "command ended without an answer"}}));
}

// --- quick ask -------------------------------------------------------------------------------

namespace {

struct QuickAsk {
    // QuickAskState reads the time through the lambda below, so a test ages a request by advancing
    // now.
    runtime::Clock::time_point now{};
    shell::StateRegistry states;
    std::shared_ptr<ovra::testing::FakeWindows> windows = std::make_shared<ovra::testing::FakeWindows>();
    std::shared_ptr<app::QuickAskState> state =
        std::make_shared<app::QuickAskState>([this] { return now; }, std::chrono::seconds(60));
    std::shared_ptr<core::UpdateState> update = std::make_shared<core::UpdateState>();

    QuickAsk() {
        states.manage<shell::WindowHost>(windows);
        states.manage(state);
        states.manage(update);
        // The main window starts on the chat page of the service origin; only the search window
        // may inject.
        windows->add("ovra-window", std::string(core::ovra_url()) + "/chat");
        windows->add("search");
    }

    json::Json run(const char* command, json::Json args, std::string webview, std::string window) {
        Answer answer;
        shell::Responder r = answer.responder();
        core::CommandContext call{command, std::move(webview), std::move(window), "ovra://localhost", &states};
        EXPECT_TRUE(app::dispatch_command(std::move(call), std::move(args), r));
        return answer.result();
    }
    json::Json inject(std::string query, std::string window = "search") {
        return run("inject_search", {{"query", std::move(query)}}, window, window);
    }
    json::Json take(std::string nonce, std::string webview = "ovra-window") {
        return run("take_quick_ask", {{"nonce", std::move(nonce)}}, webview, webview);
    }
    // Empty when no request is stored.
    std::string nonce() const { return state->peek() ? state->peek()->nonce : ""; }
};

}  // namespace

TEST(QuickAsk, InjectRefusalsStoreNothing) {
    QuickAsk q;
    // Only the search window may inject; every refusal leaves nothing stored, as the peeks below
    // check.
    EXPECT_EQ(q.inject("what?", "ovra-window"), error("Quick ask is only available from the quick-ask window"));
    EXPECT_EQ(q.inject("what?", "settings-overlay"), error("Quick ask is only available from the quick-ask window"));
    EXPECT_EQ(q.inject(" \t\n "), error("Nothing to ask"));
    // A login page in the main window counts as not signed in, and the window is shown so the user
    // can sign in.
    q.windows->windows["ovra-window"].url = "ovra://localhost/login.html";
    EXPECT_EQ(q.inject("what?"), error("Sign in to Ovra first"));
    EXPECT_TRUE(q.windows->windows["ovra-window"].visible) << "the main window is shown to sign in";
    EXPECT_FALSE(q.state->peek());
    // Removing both the window and its webview entry models a closed main window.
    q.windows->windows.erase("ovra-window");
    q.windows->webview_window.erase("ovra-window");
    EXPECT_EQ(q.inject("what?"), error("Ovra window is not open"));
    EXPECT_FALSE(q.state->peek());
}

TEST(QuickAsk, InjectNavigatesTheMainWindowAndTakeConsumesOnce) {
    QuickAsk q;
    // The query is stored trimmed; its nonce is 22 characters from the URL-safe base64 alphabet,
    // and the main window navigates to the origin with the nonce in the fragment.
    EXPECT_EQ(q.inject("  what is new?  "), nullptr);
    std::string nonce = q.nonce();
    ASSERT_EQ(nonce.size(), 22u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(q.windows->windows["ovra-window"].url, std::string(core::ovra_url()) + "/#quickask=" + nonce);
    EXPECT_TRUE(q.windows->windows["ovra-window"].visible);

    // take is limited to the main webview; a wrong nonce answers null but keeps the request, and
    // the right one removes it.
    EXPECT_EQ(q.take(nonce, "settings-overlay"), error("Quick ask is only available to the main window"));
    EXPECT_EQ(q.take("wrong-nonce"), nullptr);
    EXPECT_EQ(q.take(nonce), "what is new?") << "a wrong nonce leaves the request";
    EXPECT_EQ(q.take(nonce), nullptr) << "taken once";

    // A newer request replaces an older one.
    q.windows->windows["ovra-window"].url = std::string(core::ovra_url()) + "/";
    EXPECT_EQ(q.inject("first"), nullptr);
    std::string first = q.nonce();
    // The second inject replaces the first, so the first nonce no longer matches.
    EXPECT_EQ(q.inject("second"), nullptr);
    EXPECT_EQ(q.take(first), nullptr);
    EXPECT_EQ(q.take(q.nonce()), "second");
}

TEST(QuickAsk, ExpiresAfterSixtySecondsOnTheGivenClock) {
    struct Case {
        const char* name;
        std::chrono::milliseconds age;
        json::Json want;
    };
    // The limit is inclusive: an age of exactly 60 s still answers, one millisecond more does not.
    const Case cases[] = {
        {"fresh", std::chrono::milliseconds(0), "q"},
        {"exactly 60 s is still valid", std::chrono::seconds(60), "q"},
        {"just past 60 s", std::chrono::seconds(60) + std::chrono::milliseconds(1), nullptr},
        {"61 s", std::chrono::seconds(61), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh QuickAsk per case, so each request starts with the clock at its initial value.
        QuickAsk q;
        ASSERT_EQ(q.inject("q"), nullptr);
        std::string nonce = q.nonce();
        q.now += c.age;
        EXPECT_EQ(q.take(nonce), c.want);
        EXPECT_FALSE(q.state->peek()) << "a match or an expired request is removed";
    }
}

TEST(QuickAsk, FailedNavigationEmptiesTheStateAndHideSearchHidesTheCaller) {
    QuickAsk q;
    q.windows->fail_navigation = "navigation refused";
    // A failed navigation answers with its text and drops the stored request.
    EXPECT_EQ(q.inject("q"), error("navigation refused"));
    EXPECT_FALSE(q.state->peek());

    q.windows->windows["ovra-window"].visible = true;
    EXPECT_EQ(q.run("hide_search", json::Json::object(), "ovra-window", "ovra-window"), nullptr);
    EXPECT_FALSE(q.windows->windows["ovra-window"].visible) << "no label check: the caller hides its own window";

    q.update->update_required = true;
    q.windows->windows["ovra-window"].url = std::string(core::ovra_url()) + "/";
    q.windows->fail_navigation.reset();
    EXPECT_EQ(q.inject("q"), nullptr);
    EXPECT_FALSE(q.windows->windows["ovra-window"].visible)
        << "nothing shows the main window while an update is required";
}

TEST(NotificationSettings, OnlyTheMainWebViewMayAsk) {
    shell::StateRegistry states;
    Answer answer;
    shell::Responder r = answer.responder();
    // The webview label is settings-overlay while the window is ovra-window; the refusal goes by
    // the webview label.
    ASSERT_TRUE(
        app::dispatch_command({"desktop_notification_open_settings", "settings-overlay", "ovra-window", "", &states},
                              json::Json::object(), r));
    EXPECT_EQ(answer.result(), error("notifications require the main webview"));
}

namespace {

// OrderedJson keeps keys in insertion order, so the record reads runId, scheduleId, late.
runtime::Task<core::OrderedCommandResult> ordered_record(core::CommandContext, json::Json) {
    json::OrderedJson record = json::OrderedJson::object();
    record["runId"] = "r";
    record["scheduleId"] = "s";
    record["late"] = false;
    co_return json::OrderedJson::array({record});
}

}  // namespace

TEST(CommandEntry, RecordsOfAFixedFormReachThePageInTheirFieldOrder) {
    // The designated initializers leave the row's other functions empty, so only run_ordered_task
    // can run.
    const core::CommandRow rows[] = {{.name = "records", .run_ordered_task = ordered_record}};
    auto reply = std::make_shared<std::promise<std::string>>();
    auto text = reply->get_future();
    // The responder hands over the raw reply text; the promise passes it to the test thread, which
    // waits up to 10 s.
    shell::Responder responder(json::Json(7), [reply](std::string sent) { reply->set_value(std::move(sent)); });
    core::CommandContext call{"records", "ovra-window", "ovra-window", "ovra://localhost", nullptr};
    ASSERT_TRUE(app::dispatch_command_in(rows, call, json::Json::object(), responder));
    ASSERT_EQ(text.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Compared as text, so the field order of the serialized record is checked, not just its
    // content.
    EXPECT_EQ(text.get(), R"({"id":7,"ok":true,"value":[{"runId":"r","scheduleId":"s","late":false}]})");
}
