/*
 * Checks the downloads record. Destinations queued per URL by requested() are used up in order by
 * finished(), a failure records nothing, and only the newest hundred ids stay findable.
 * Server-given file names are cleaned and numbered on a clash, the reveal command turns down other
 * views, unknown ids and missing files, and download events send their feedback as a script to the
 * webview that downloaded. Feedback is a struct that feedback_json turns into JSON and
 * feedback_script wraps in a page call.
 */
#include "downloads/downloads.hpp"

#include "shell/desktop_windows.hpp"
#include "support/test_dir.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace ovra::downloads {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, FinishedDownloadsTakeTheirDestinationsInOrder) {
    Downloads d;
    // Two requests for the same URL queue two destinations. Each finished() without an engine path
    // takes the oldest one still queued.
    d.requested("https://x/file", "/dl/a");
    d.requested("https://x/file", "/dl/b");
    auto first = d.finished("https://x/file", std::nullopt, true);
    auto second = d.finished("https://x/file", std::nullopt, true);
    ASSERT_TRUE(first.id && second.id);
    EXPECT_EQ(d.find(*first.id), fs::path("/dl/a"));
    EXPECT_EQ(d.find(*second.id), fs::path("/dl/b"));
    // The feedback name is the last component of the destination, so "/dl/a" gives "a".
    EXPECT_EQ(first.name, "a");
    EXPECT_FALSE(first.mac);

    // The engine's own path wins; the queued one is used up all the same.
    d.requested("https://x/other", "/dl/queued");
    auto own = d.finished("https://x/other", fs::path("/dl/real.pdf"), true);
    EXPECT_EQ(d.find(*own.id), fs::path("/dl/real.pdf"));
    // The queued "/dl/queued" was used up by the previous call, so this finish finds nothing to
    // record and gets no id. It still reports success.
    auto none = d.finished("https://x/other", std::nullopt, true);
    EXPECT_FALSE(none.id);
    EXPECT_TRUE(none.success);
}

TEST(Downloads, AFailureRecordsNothingAndTellsThePage) {
    Downloads d;
    d.requested("https://x/f", "/dl/f");
    auto failed = d.finished("https://x/f", fs::path("/dl/f"), false);
    // Even with a path given, a failure leaves id and name null, so the page learns only that the
    // download failed.
    EXPECT_EQ(feedback_json(failed), R"({"id":null,"mac":false,"name":null,"success":false})");
    // The optional call ?.( ) means a page without the handler registered ignores the feedback
    // instead of raising a script error.
    EXPECT_EQ(feedback_script(failed),
              R"(window.__ovraDownloadFeedback?.({"id":null,"mac":false,"name":null,"success":false});)");
}

TEST(Downloads, KeepsTheLastHundredUnderFreshIds) {
    Downloads d;
    std::vector<std::string> ids;
    // Records 101 paths, /dl/0 through /dl/100, which is one more than the record keeps.
    for (int i = 0; i <= 100; ++i) ids.push_back(d.record_download("/dl/" + std::to_string(i)));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    // Ids are fresh and 36 characters long, the same hyphenated form as the unknown id used in the
    // reveal test.
    EXPECT_EQ(ids[0].size(), 36u);
    // The 101st record pushed out the oldest one, so only /dl/1 through /dl/100 remain.
    EXPECT_FALSE(d.find(ids[0]));
    EXPECT_EQ(d.find(ids[1]), fs::path("/dl/1"));
}

TEST(Downloads, FeedbackNamesInvalidUtf8Readably) {
    Downloads d;
    // A lone \xe9 byte is not valid UTF-8. It becomes U+FFFD (EF BF BD) in the name, so the
    // feedback can still be written as JSON.
    auto feedback = d.finished("u", fs::path("/dl/caf\xe9.txt"), true);
    EXPECT_EQ(feedback.name, "caf\xef\xbf\xbd.txt");
    EXPECT_NO_THROW((void)feedback_json(feedback));
}

TEST(DownloadNames, ServerNamesCannotLeaveTheFolderNorHide) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"a\\..\\b.txt", "b.txt"},
        {"..", "download"},
        {"", "download"},
        {"bad\nname\t.txt", "badname.txt"},
        {"trailing. ", "trailing"},
        // A server never gets to create a hidden file: leading dots go, with any spaces among them.
        {"...profile", "profile"},
        {". .env", "env"},
        {"dir/. . .", "download"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(safe_file_name(in), want);
    }
}

TEST(DownloadNames, NumbersAClashInsteadOfReplacingTheFile) {
    // A fake existence check over this set stands in for the filesystem.
    std::set<fs::path> taken{"/dl/report.pdf", "/dl/report (1).pdf", "/dl/data.tar.gz", "/dl/.hidden", "/dl/plain"};
    auto exists = [&](const fs::path& p) { return taken.count(p) > 0; };
    // Numbering takes the first free number: "report (1).pdf" is taken, so "report.pdf" becomes
    // "(2)". The number goes before the first dot after the start, so "data.tar.gz" becomes "data
    // (1).tar.gz". A name whose only dot is leading gets the number at its end, as in ".hidden
    // (1)".
    const std::pair<const char*, const char*> cases[] = {
        {"new.txt", "/dl/new.txt"},     {"report.pdf", "/dl/report (2).pdf"}, {"data.tar.gz", "/dl/data (1).tar.gz"},
        {".hidden", "/dl/.hidden (1)"}, {"plain", "/dl/plain (1)"},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(unique_destination("/dl", name, exists), fs::path(want));
    }
}

class RevealDownload : public ::testing::Test {
public:
    // Registers the shared record so the command can reach it through the registry.
    void SetUp() override { states.manage(downloads); }

    core::CommandResult reveal(const std::string& id, const std::string& webview = "ovra-window") {
        core::CommandContext call{"reveal_download", webview, webview, "ovra://localhost", &states};
        // Runs the first registered command (the reveal_download row, per the context it is given)
        // with the chosen webview as the caller, and blocks until its task completes.
        return runtime::block_on(command_rows()[0].run_task(std::move(call), json::Json{{"id", id}}));
    }

    shell::StateRegistry states;
    std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();
};

TEST_F(RevealDownload, RefusesOtherViewsUnknownIdsAndMovedFiles) {
    auto dir = test::fresh_test_dir("ovra-downloads");
    // The file is recorded but never created in the fresh directory, so a reveal of it sees a file
    // that has moved.
    std::string id = downloads->record_download(dir / "gone.txt");
    // The view is checked before the id, so even a valid id is turned down from the settings
    // overlay and the search window.
    const std::tuple<const char*, std::string, std::string, std::string> cases[] = {
        {"settings overlay, valid id", id, "settings-overlay", "Downloads require the main webview"},
        {"quick-ask window", id, "search", "Downloads require the main webview"},
        {"unknown id", "00000000-0000-4000-8000-000000000000", "ovra-window", "Download is no longer available"},
        {"file removed after the download", id, "ovra-window", "The downloaded file has moved or was removed"},
    };
    for (const auto& [name, which, webview, want] : cases) {
        SCOPED_TRACE(name);
        auto r = reveal(which, webview);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, want);
    }
    // The entry stays: the file may come back.
    EXPECT_TRUE(downloads->find(id));
}

TEST(DownloadEvents, FeedbackReachesTheViewThatDownloaded) {
    // A host fake that records each evaluate_script call as "label script" and leaves every other
    // window call inert.
    struct Scripts final : shell::DesktopWindows {
        std::vector<std::string> seen;
        Result<void> evaluate_script(std::string_view label, const std::string& script) override {
            seen.push_back(std::string(label) + " " + script);
            return {};
        }
        Result<void> create_floating_window(const shell::WindowOptions&) override { return {}; }
        Result<bool> is_minimized(std::string_view) const override { return false; }
        Result<void> focus_webview(std::string_view) override { return {}; }
        Result<void> set_always_on_top(std::string_view) override { return {}; }
        Result<shell::ScreenRect> outer_rect(std::string_view) const override { return shell::ScreenRect{}; }
        Result<void> move(std::string_view, shell::ScreenPoint) override { return {}; }
        std::vector<std::string> window_labels() const override { return {}; }
        Result<std::vector<shell::ScreenRect>> monitors() const override { return std::vector<shell::ScreenRect>{}; }
        Result<shell::ScreenPoint> cursor_position() const override { return shell::ScreenPoint{}; }
        Result<shell::ScreenRect> monitor_of(std::string_view) const override { return shell::ScreenRect{}; }
        Result<std::optional<shell::ScreenRect>> primary_monitor() const override {
            return std::optional<shell::ScreenRect>{};
        }
    };
    shell::StateRegistry states;
    auto d = std::make_shared<Downloads>();
    auto scripts = std::make_shared<Scripts>();
    states.manage(d);
    states.manage<shell::DesktopWindows>(scripts);
    // The first event queues /dl/a.txt for the URL and sends nothing to the page.
    on_download_event(states, "ovra-window", {false, "https://x/a.txt", "/dl/a.txt", true});
    EXPECT_TRUE(scripts->seen.empty());
    // With an empty path, the finished download takes its destination from that queue, which is
    // where the name a.txt in the feedback comes from.
    on_download_event(states, "ovra-window", {true, "https://x/a.txt", "", true});
    ASSERT_EQ(scripts->seen.size(), 1u);
    // The label in front of the script shows it ran in the webview that raised the event.
    EXPECT_TRUE(scripts->seen[0].starts_with("ovra-window window.__ovraDownloadFeedback?.({\"id\":\""));
    EXPECT_TRUE(scripts->seen[0].ends_with(R"(","mac":false,"name":"a.txt","success":true});)"));
}

}  // namespace
}  // namespace ovra::downloads
