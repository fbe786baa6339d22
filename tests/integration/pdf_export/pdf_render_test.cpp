// PDF export through the real offline renderer under Xvfb: the page's text reaches the PDF,
// and nothing the document refers to is ever requested.

#include "pdf_export/pdf_export.hpp"
#include "runtime/task.hpp"
#include "support/child_run.hpp"
#include "support/file_server.hpp"
#include "support/main_loop.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace ovra::pdf_export {
namespace {

namespace fs = std::filesystem;
using ovra::testing::pump_until;

// GLib idle callback that runs the queued job once and returns G_SOURCE_REMOVE, so the source is
// dropped after that single run. The heap-allocated std::function is not deleted here; the destroy
// notify passed to g_idle_add_full in SetUp frees it once the source goes away.
gboolean run_job(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Drives one export_pdf call to completion and hands the result back through raw pointers into
// export_document's stack frame. out is filled before done is set, so a caller that sees done as
// true can read out.
runtime::Task<void> run_export(std::shared_ptr<PdfExportServices> services, json::Json args,
                               std::optional<core::CommandResult>* out, std::atomic<bool>* done) {
    core::CommandContext call{"export_pdf", "ovra-window", "ovra-window", "ovra://localhost", nullptr};
    auto run = export_pdf(std::move(services), std::move(call), std::move(args));
    out->emplace(co_await std::move(run));
    done->store(true);
    // Wakes the default main context so a pump_until blocked in a loop iteration notices done now,
    // rather than when some other event arrives.
    g_main_context_wakeup(nullptr);
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks only at the directory's direct entries, not subdirectories. The non-error_code
// directory_iterator throws if dir does not exist.
bool has_part_files(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".part") return true;
    return false;
}

class PdfRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp keeps the test body from running. dir stays empty in that case,
        // which TearDown checks.
        if (!gtk_init_check(nullptr, nullptr) || !g_getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
        // Each job the runtime dispatches becomes an idle source on the default GLib context. Jobs
        // therefore run only while something iterates that loop, here pump_until, on this thread.
        runtime::set_main_dispatcher(
            [](std::function<void()> job) {
                g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                                [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
            },
            std::this_thread::get_id());
        dir = test::fresh_test_dir("ovra-pdf");
        fs::create_directories(dir / "www");
        fs::create_directories(dir / "out");
        // Only remote.png is placed in the served directory, and its bytes are not image data.
        std::ofstream(dir / "www" / "remote.png") << "not really a png";
        server = std::make_unique<test::FileServer>(dir / "www");
        // A failed ASSERT in SetUp stops the test before services are built.
        ASSERT_GT(server->port(), 0);
        services = std::make_shared<PdfExportServices>();
        // The real GTK services are filled in first, and save_dialog and on_saved are then
        // replaced. Doing it in this order keeps the test's versions in place.
        shell::gtk::fill_pdf_export_services(*services);
        target = dir / "out" / "Notes.pdf";
        // Answers at once with target, so no dialog ever appears. Each export in a test writes to
        // the same path and replaces the previous file.
        services->save_dialog = [this](std::string, std::string) -> runtime::Task<Result<std::optional<std::string>>> {
            co_return std::optional<std::string>(target.string());
        };
        // Records every path reported as saved, in order. The tests compare this against exactly
        // {target} or expect it to be empty.
        services->on_saved = [this](const std::string&, const fs::path& path) { saved.push_back(path); };
    }
    void TearDown() override {
        // The server is stopped before its directory is deleted.
        server.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Adds the html and, only when the caller gave none, the fileName "Notes", then pumps the loop
    // until the coroutine signals done or the limit of 30 passes. If no answer arrives, the result
    // is a fail("no answer") error rather than an empty value.
    core::CommandResult export_document(const std::string& html, json::Json args = json::Json::object()) {
        std::optional<core::CommandResult> out;
        std::atomic<bool> done = false;
        args["html"] = html;
        if (!args.contains("fileName")) args["fileName"] = "Notes";
        runtime::spawn(run_export(services, std::move(args), &out, &done));
        EXPECT_TRUE(pump_until([&] { return done.load(); }, 30));
        return out ? *out : fail("no answer");
    }

    std::string document() const {
        std::string remote = server->url("");
        return "<!DOCTYPE html><html><head><title>Notes</title>"
               "<link rel=\"stylesheet\" href=\"" +
               remote +
               "/style.css\">"
               "<script src=\"" +
               remote +
               "/script.js\"></script></head><body>"
               "<h1>Quarterly notes from the assistant</h1>"
               "<p style=\"color: #333\">Inline styles still apply.</p>"
               "<img src=\"" +
               remote + "/remote.png\"><iframe src=\"" + remote +
               "/frame.html\"></iframe>"
               "<img src=\"file:///etc/hostname\">"
               "<script>document.body.textContent = 'SCRIPT RAN';</script>"
               "<meta http-equiv=\"refresh\" content=\"0; url=" +
               remote +
               "/refresh\">"
               "</body></html>";
    }

    fs::path dir, target;
    std::unique_ptr<test::FileServer> server;
    std::shared_ptr<PdfExportServices> services;
    // Paths passed to on_saved during the current test.
    std::vector<fs::path> saved;
};

TEST_F(PdfRenderTest, RendersThePageTextWithoutAnyRequest) {
    // A pre-existing file at target shows that a successful export replaces it.
    std::ofstream(target) << "an earlier file";
    auto result = export_document(document());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json::to_compact(*result), R"({"status":"saved"})");
    ASSERT_TRUE(read(target).starts_with("%PDF")) << "the earlier file is replaced by the export";

    // pdftotext with "-" as its output argument writes the extracted text to stdout, which is
    // captured in text.out.
    auto text = test::run_child({"/usr/bin/pdftotext", target.string(), "-"});
    ASSERT_EQ(text.exit_code(), 0) << text.err;
    // A heading may wrap across lines on the page.
    for (char& c : text.out)
        if (c == '\n') c = ' ';
    EXPECT_NE(text.out.find("Quarterly notes from the assistant"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("SCRIPT RAN"), std::string::npos) << "scripts never run";

    // Give a late load or refresh its chance to show up before counting.
    pump_until([] { return false; }, 1);
    // gtest evaluates the streamed message only when the check fails, so front() is called only
    // when the list is non-empty.
    EXPECT_TRUE(server->requests().empty()) << server->requests().front();
    EXPECT_EQ(saved, std::vector<fs::path>{target});
    // After a successful export, no partial .part file remains beside the PDF.
    EXPECT_FALSE(has_part_files(dir / "out"));
}

// The PDF's Title as pdfinfo reads it; empty when the file has none.
std::string pdf_title(const fs::path& file) {
    auto info = test::run_child({"/usr/bin/pdfinfo", file.string()});
    EXPECT_EQ(info.exit_code(), 0) << info.err;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Title:")) continue;
        // "Title:" is six characters, so the search starts just after the colon and skips the
        // padding spaces. For example, "Title:     Q3 review" gives "Q3 review", and a line that
        // is only "Title:" plus spaces gives "". The first Title line found wins.
        std::size_t value = line.find_first_not_of(' ', 6);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return {};
}

// An absent title and an empty one both read back as "" from pdf_title, so the last case checks
// only that no text was invented.
TEST_F(PdfRenderTest, TheJobTitleNamesThePdfWhateverTheDocumentsOwnTitle) {
    const std::string html =
        "<!DOCTYPE html><html><head><title>The page's own title</title></head><body><p>Minutes</p></body></html>";
    // The title argument is used as given, including & and angle brackets. An absent or null title
    // falls back to fileName with its ".pdf" suffixes removed, so "Report.pdf.pdf" becomes
    // "Report". Cases without a fileName get "Notes" from export_document.
    struct Case {
        const char* name;
        json::Json args;
        std::string want;
    } cases[] = {
        {"the page's title", {{"title", "Board minutes & <draft>"}}, "Board minutes & <draft>"},
        {"no title: the proposed name", {{"fileName", "Report.pdf.pdf"}}, "Report"},
        {"null title: the proposed name", {{"title", nullptr}, {"fileName", "Q3 review"}}, "Q3 review"},
        {"an empty title stays empty", {{"title", ""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = export_document(html, c.args);
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_EQ(json::to_compact(*result), R"({"status":"saved"})");
        EXPECT_EQ(pdf_title(target), c.want);
    }
}

TEST_F(PdfRenderTest, ATimedOutRenderKeepsTheEarlierFileAndLeavesNoLateOne) {
    std::ofstream(target) << "an earlier file";
    // A 1 ms limit makes the render run out of time on this page.
    services->render_limit = std::chrono::milliseconds(1);
    auto result = export_document(document());
    ASSERT_TRUE(result) << result.error().message;
    // A timeout still returns a successful command result, but its status is "failed" rather than
    // "saved".
    EXPECT_EQ(json::to_compact(*result), R"({"status":"failed"})");
    EXPECT_EQ(read(target), "an earlier file");
    EXPECT_TRUE(saved.empty());
    // The render goes on after the wait gave up; what it writes late is removed.
    EXPECT_TRUE(pump_until([&] { return !has_part_files(dir / "out"); }, 2)) << "late partial file left";
    // A further wait, followed by a second check, catches a .part file that shows up after the
    // first check passed.
    pump_until([] { return false; }, 3);
    EXPECT_FALSE(has_part_files(dir / "out"));
    EXPECT_EQ(read(target), "an earlier file");
}

}  // namespace
}  // namespace ovra::pdf_export
