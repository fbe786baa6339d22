/*
 * Implements the export_pdf command: the page's HTML gets a content policy and title, the user
 * picks a destination in a save dialog, the renderer writes a temporary file beside it, and on
 * success that file is renamed into place. PdfExportServices supplies the dialog, the renderer,
 * the time limit and an optional saved callback; a fresh services object is used when none is
 * registered. A shared Handoff lets a render that answers after the timeout delete its own output.
 * The page receives a status of saved, cancelled or failed, or an error for a bad call.
 */
#include "pdf_export/pdf_export.hpp"

#include "common/log.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"
#include "runtime/oneshot.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ovra::pdf_export {

namespace fs = std::filesystem;

namespace {

auto export_log() {
    return log::get("ovra_lib::pdf_export");
}

constexpr std::string_view kMainWebview = "ovra-window";

// True for the code points listed here, beyond ASCII too; file names are trimmed of these at both
// ends.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    // decode_at moves i past each decoded sequence, so the loop ends at the end of the text.
    for (std::size_t i = 0; i < text.size();) out.push_back(utf8::decode_at(text, i));
    return out;
}

// The back is trimmed first so the front scan stops sooner; the front is then erased in one step.
void trim_white_space(std::vector<char32_t>& cps) {
    while (!cps.empty() && is_white_space(cps.back())) cps.pop_back();
    std::size_t start = 0;
    while (start < cps.size() && is_white_space(cps[start])) ++start;
    cps.erase(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(start));
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Shared by the waiting command and the renderer's answer, which may come after the wait has
// given up: the late answer then removes what it wrote.
struct Handoff {
    // Guards abandoned so only one side acts: either the result is sent before the wait gives up,
    // or the callback finds abandoned set and deletes the file.
    std::mutex mutex;
    bool abandoned = false;
    // Where the renderer writes; set before the job is submitted.
    fs::path temporary;
};

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Gives the page {"status": status}, for example {"status": "cancelled"}.
core::CommandResult reply(std::string_view status) {
    return json::Json{{"status", std::string(status)}};
}

// The temporary file lies beside the destination so the final rename never crosses a file
// system; its dot name keeps it out of sight in the folder meanwhile.
fs::path temporary_beside(const fs::path& path) {
    // For example, "/home/u/Doc.pdf" becomes "/home/u/.Doc.pdf.<random hex>.part".
    return path.parent_path() / ("." + path.filename().string() + "." + random::hex_token(6) + ".part");
}

runtime::Task<Result<void>> render_and_wait(std::shared_ptr<PdfExportServices> services, RenderJob job,
                                            std::shared_ptr<Handoff> handoff) {
    auto [sender, receiver] = runtime::OneShot<Result<void>>::channel();
    // The sender sits in a shared pointer so the submitting lambda and the render callback can
    // both carry it.
    auto box = std::make_shared<runtime::OneShot<Result<void>>::Sender>(std::move(sender));
    auto submit = [services, job = std::move(job), box, handoff]() mutable {
        services->render(std::move(job), [box, handoff](Result<void> result) {
            std::lock_guard lock(handoff->mutex);
            if (handoff->abandoned) {
                remove_quietly(handoff->temporary);
                return;
            }
            box->send(std::move(result));
        });
    };
    // The render is started on the main thread; this coroutine only waits for its answer.
    runtime::post_main(std::move(submit));
    auto wait = receiver.recv();
    // with_timeout yields nothing once render_limit passes; an empty inner value means the sender
    // went away without sending.
    auto outcome = co_await runtime::with_timeout(services->render_limit, std::move(wait));
    // Held while abandoned is set, so a callback running now either already sent or will see
    // abandoned and clean up.
    std::lock_guard lock(handoff->mutex);
    if (!outcome) {
        handoff->abandoned = true;
        co_return fail("PDF rendering timed out");
    }
    if (!*outcome) {
        handoff->abandoned = true;
        co_return fail("PDF renderer stopped without a result");
    }
    co_return std::move(**outcome);
}

runtime::Task<core::CommandResult> export_pdf_command(core::CommandContext call, json::Json args) {
    std::shared_ptr<PdfExportServices> services;
    if (call.states) services = call.states->try_get<PdfExportServices>();
    // Ensures export_pdf always gets an object; it then refuses when the save dialog or renderer
    // is missing.
    if (!services) services = std::make_shared<PdfExportServices>();
    auto run = export_pdf(std::move(services), std::move(call), std::move(args));
    auto result = co_await std::move(run);
    co_return result;
}

const core::CommandRow kRows[] = {
    {"export_pdf", nullptr, export_pdf_command},
};

}  // namespace

std::string pdf_file_name(std::string_view file_name) {
    std::vector<char32_t> cps;
    for (char32_t c : code_points(file_name)) {
        // Control characters (C0, DEL and C1) and the separators '/', '\\' and ':' become '-'.
        bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        cps.push_back((c == '/' || c == ':' || c == '\\' || control) ? U'-' : c);
    }
    trim_white_space(cps);
    // Leading dots are dropped so the name cannot be hidden or relative: "  ../a:b  " becomes
    // "..-a-b" after trimming, then "-a-b", then "-a-b.pdf".
    std::size_t dots = 0;
    while (dots < cps.size() && cps[dots] == U'.') ++dots;
    cps.erase(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(dots));
    trim_white_space(cps);
    std::string name;
    for (char32_t c : cps) utf8::append_code_point(name, c);
    // A name left empty, such as "...", becomes "Document.pdf".
    if (name.empty()) name = "Document";
    // The extension test ignores ASCII case, so "Report.PDF" is kept as is, while "a" becomes
    // "a.pdf".
    if (name.size() > 3) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail) c = ascii_lower(c);
        if (tail == ".pdf") return name;
    }
    return name + ".pdf";
}

std::string pdf_job_title(std::string_view name) {
    while (name.ends_with(".pdf")) name.remove_suffix(4);
    return std::string(name);
}

std::string with_content_policy(std::string_view html, std::optional<std::string_view> title) {
    // Leading ASCII white space is skipped only to find a doctype; it stays in the output.
    std::size_t lead = 0;
    while (lead < html.size() &&
           (html[lead] == ' ' || html[lead] == '\t' || html[lead] == '\n' || html[lead] == '\r' || html[lead] == '\f'))
        ++lead;
    std::string_view t = html.substr(lead);
    std::size_t insert_at = 0;
    // With "  <!DOCTYPE html><p>x" the '>' is at offset 14 of t, so the element goes in at 2 + 14
    // + 1 = 17, right after the doctype; otherwise it goes at the very start.
    if (t.size() >= 9) {
        std::string head(t.substr(0, 9));
        for (char& c : head) c = ascii_lower(c);
        if (head == "<!doctype") {
            std::size_t close = t.find('>');
            if (close != std::string_view::npos) insert_at = lead + close + 1;
        }
    }
    std::string element =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kContentPolicy) + "\">";
    if (title) {
        element += "<title>";
        // Only '&', '<' and '>' are escaped in the title text.
        for (char c : *title) {
            if (c == '&')
                element += "&amp;";
            else if (c == '<')
                element += "&lt;";
            else if (c == '>')
                element += "&gt;";
            else
                element += c;
        }
        element += "</title>";
    }
    std::string out;
    out.reserve(html.size() + element.size());
    out.append(html.substr(0, insert_at));
    out.append(element);
    out.append(html.substr(insert_at));
    return out;
}

runtime::Task<core::CommandResult> export_pdf(std::shared_ptr<PdfExportServices> services, core::CommandContext call,
                                              json::Json args) {
    // Arguments are read before the caller check, so a malformed call reports its argument error
    // first.
    core::ArgReader reader("export_pdf", args);
    auto html = reader.text("html");
    if (!html) co_return std::unexpected(html.error());
    auto title = reader.optional_text("title");
    if (!title) co_return std::unexpected(title.error());
    auto file_name = reader.text("fileName");
    if (!file_name) co_return std::unexpected(file_name.error());

    if (call.webview_label != kMainWebview) co_return fail("PDF export requires the main webview");
    // The size limit is checked before any dialog opens.
    if (html->size() > kMaxHtmlBytes) co_return fail("The document is too large to export");
    std::string name = pdf_file_name(*file_name);
    if (!services->save_dialog || !services->render) co_return fail("Could not open the save dialog");

    auto ask = services->save_dialog(call.webview_label, name);
    auto answer = co_await std::move(ask);
    // A failed dialog and a cancelled one differ: the first is an error, the second a "cancelled"
    // status.
    if (!answer) co_return fail("Could not open the save dialog");
    if (!*answer) co_return reply("cancelled");
    fs::path path(**answer);
    // Only a non-empty absolute path is accepted as the destination.
    if (path.empty() || !path.is_absolute()) co_return fail("Unsupported save location");

    auto handoff = std::make_shared<Handoff>();
    handoff->temporary = temporary_beside(path);
    // A given title wins; otherwise the file name without ".pdf" is used, for both the document
    // title and the job.
    std::string job_title = *title ? **title : pdf_job_title(name);
    RenderJob job{with_content_policy(*html, job_title), job_title, handoff->temporary, call.webview_label};
    // The job holds its own copy with the policy element, so the argument is emptied before the
    // possibly long wait.
    html->clear();
    auto rendering = render_and_wait(services, std::move(job), handoff);
    Result<void> rendered = co_await std::move(rendering);
    // The temporary lies in the destination's folder, so rename stays on one file system and
    // replaces any file already at the destination.
    if (rendered && ::rename(handoff->temporary.c_str(), path.c_str()) != 0)
        rendered = fail("Could not save the PDF: " + std::string(std::strerror(errno)));
    // Every failure, timeouts included, removes the temporary and answers with a "failed" status
    // rather than an error; a late render may remove it again, and remove_quietly ignores that.
    if (!rendered) {
        export_log()->warn("PDF export failed: {}", rendered.error().message);
        remove_quietly(handoff->temporary);
        co_return reply("failed");
    }
    // The saved callback is optional and runs only after the rename succeeded.
    if (services->on_saved) services->on_saved(call.webview_label, path);
    co_return reply("saved");
}

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::pdf_export
