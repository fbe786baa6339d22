// The export command's rules with a scripted renderer: names, the policy element, refusals,
// and that only a finished render ever replaces the destination.

#include "pdf_export/pdf_export.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ovra::pdf_export {
namespace {

namespace fs = std::filesystem;

TEST(PdfNames, ProposedFileNameAndJobTitle) {
    struct Case {
        std::string input, name;
    } names[] = {
        {"  ..My/Chat:Notes\\ ", "My-Chat-Notes-.pdf"},
        {"", "Document.pdf"},
        {" \u00a0\u3000 ", "Document.pdf"},
        {" \t ", "-.pdf"},  // control characters become "-" before the trimming
        {"Report.PDF", "Report.PDF"},
        {"pdf", "pdf.pdf"},
        {".pdf", "pdf.pdf"},
        {"a\tb", "a-b.pdf"},
        {"x\u0085y", "x-y.pdf"},
        {"Résumé", "Résumé.pdf"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(pdf_file_name(c.input), c.name);
    }
    struct Title {
        std::string name, title;
    } titles[] = {{"Report.pdf", "Report"}, {"a.pdf.pdf", "a"}, {"Report.PDF", "Report.PDF"}, {"", ""}};
    for (const auto& c : titles) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pdf_job_title(c.name), c.title);
    }
}

TEST(PdfNames, PolicyElementGoesAfterTheDoctypeOrFirst) {
    // The policy allows only data: images and fonts and inline styles; every other source is
    // refused by default-src 'none'.
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
        "data:; style-src 'unsafe-inline'; font-src data:\">";
    struct Case {
        std::string html, want;
    } cases[] = {
        {"\n  <!DOCTYPE html><html>x</html>", "\n  <!DOCTYPE html>" + meta + "<html>x</html>"},
        {"<html><body>x</body></html>", meta + "<html><body>x</body></html>"},
        {"  <!doctype html", meta + "  <!doctype html"},
        {"<!doctyp>", meta + "<!doctyp>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(with_content_policy(c.html), c.want);
    }
    // The job title follows as the document's first <title>, as text that cannot end it early.
    EXPECT_EQ(with_content_policy("<!DOCTYPE html><title>Own</title>", "a</title><b>&c"),
              "<!DOCTYPE html>" + meta + "<title>a&lt;/title&gt;&lt;b&gt;&amp;c</title><title>Own</title>");
    // An empty title still adds an empty <title> element, unlike the one-argument form.
    EXPECT_EQ(with_content_policy("<p>x</p>", ""), meta + "<title></title><p>x</p>");
}

class ExportCommand : public ::testing::Test {
protected:
    // Each test gets a fresh directory, with Notes.pdf inside it as the destination, and scripted
    // services.
    void SetUp() override {
        dir = test::fresh_test_dir("ovra-pdf-command");
        fs::create_directories(dir);
        target = dir / "Notes.pdf";
        services = std::make_shared<PdfExportServices>();
        // The save dialog records the proposed name and returns whatever answer currently holds.
        services->save_dialog = [this](std::string,
                                       std::string proposed) -> runtime::Task<Result<std::optional<std::string>>> {
            proposals.push_back(proposed);
            co_return answer;
        };
        // Writes into the file it was given, then answers as scripted.
        services->render = [this](RenderJob job, RenderDone done) {
            jobs.push_back(job);
            std::ofstream(job.output) << "%PDF-1.5 partial";
            if (render_result) done(*render_result);
        };
        services->on_saved = [this](const std::string&, const fs::path& p) { saved.push_back(p); };
        // A 200 ms render limit keeps the never-answering case short.
        services->render_limit = std::chrono::milliseconds(200);
    }
    void TearDown() override { fs::remove_all(dir); }

    core::CommandResult run(json::Json args, std::string webview = "ovra-window") {
        // No registry is passed; export_pdf receives the services directly.
        core::CommandContext call{"export_pdf", webview, webview, "ovra://localhost", nullptr};
        return runtime::block_on(export_pdf(services, std::move(call), std::move(args)));
    }

    // A leftover .part file means a temporary render output was not cleaned up.
    bool part_files_left() const {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".part") return true;
        return false;
    }

    fs::path dir, target;
    std::shared_ptr<PdfExportServices> services;
    Result<std::optional<std::string>> answer;
    // Defaults to a successful render; the failure test replaces it per case.
    std::optional<Result<void>> render_result = Result<void>();
    std::vector<std::string> proposals;
    std::vector<RenderJob> jobs;
    std::vector<fs::path> saved;
};

TEST_F(ExportCommand, SavedRenderReplacesTheDestination) {
    // The destination already holds "earlier", so a replacement can be seen.
    std::ofstream(target) << "earlier";
    answer = std::optional<std::string>(target.string());
    // A null title makes the job title come from the file name: " ..Notes" is trimmed to
    // "Notes.pdf" and the title is "Notes".
    auto result = run({{"html", "<p>hi</p>"}, {"fileName", " ..Notes"}, {"title", nullptr}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json::to_compact(*result), R"({"status":"saved"})");
    EXPECT_EQ(proposals, std::vector<std::string>{"Notes.pdf"});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "Notes");
    EXPECT_NE(jobs[0].output, target) << "the render never writes the destination itself";
    EXPECT_EQ(jobs[0].output.parent_path(), target.parent_path());
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.5 partial");
    EXPECT_EQ(saved, std::vector<fs::path>{target});
    EXPECT_FALSE(part_files_left());
}

TEST_F(ExportCommand, FailedOrDroppedRenderKeepsTheEarlierFile) {
    struct Case {
        const char* name;
        std::optional<Result<void>> render;
    } cases[] = {
        {"renderer error", fail("The document could not be loaded")},
        {"no answer in time", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(target) << "earlier";
        answer = std::optional<std::string>(target.string());
        render_result = c.render;
        auto result = run({{"html", "<p>hi</p>"}, {"fileName", "Notes"}});
        ASSERT_TRUE(result) << result.error().message;
        // A failed render is reported as a "failed" status in a successful reply, not as a command
        // error.
        EXPECT_EQ(json::to_compact(*result), R"({"status":"failed"})");
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
        EXPECT_FALSE(part_files_left());
        EXPECT_TRUE(saved.empty());
    }
}

TEST_F(ExportCommand, RefusalsBeforeAnythingIsRendered) {
    struct Case {
        const char* name;
        std::string webview;
        std::size_t html_size;
        Result<std::optional<std::string>> answer;
        std::string want;  // error text, or the reply
    } cases[] = {
        {"another web view", "settings-overlay", 10, std::optional<std::string>("/tmp/x.pdf"),
         "PDF export requires the main webview"},
        {"one byte too large", "ovra-window", kMaxHtmlBytes + 1, std::optional<std::string>("/tmp/x.pdf"),
         "The document is too large to export"},
        {"dialog failed", "ovra-window", 10, fail("no portal"), "Could not open the save dialog"},
        {"not a path", "ovra-window", 10, std::optional<std::string>("sftp://host/x.pdf"), "Unsupported save location"},
        {"cancelled", "ovra-window", 10, std::optional<std::string>(), R"({"status":"cancelled"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        auto result = run({{"html", std::string(c.html_size, 'x')}, {"fileName", "Notes"}}, c.webview);
        EXPECT_EQ(result ? json::to_compact(*result) : result.error().message, c.want);
    }
    EXPECT_TRUE(jobs.empty());
    // Three proposals come from the dialog failure, the non-path answer and the cancel; the web
    // view and size checks refuse the first two cases before the dialog opens.
    EXPECT_TRUE(proposals.size() == 3u) << "the dialog opens only for requests that passed the checks";

    answer = std::optional<std::string>((dir / "max.pdf").string());
    // The 200 ms limit is raised to 30 s so the full-size document is not failed by time.
    services->render_limit = std::chrono::seconds(30);
    auto at_limit = run({{"html", std::string(kMaxHtmlBytes, 'x')}, {"fileName", "Notes"}});
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(json::to_compact(*at_limit), R"({"status":"saved"})");
}

}  // namespace
}  // namespace ovra::pdf_export
