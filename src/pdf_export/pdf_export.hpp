#pragma once

// Export of a conversation, given as one self-contained HTML document, to a PDF file the user
// places. The document renders in a hidden web view that runs no script and loads nothing;
// it prints into a temporary file beside the destination, which replaces the destination only
// once the render has succeeded, so a failure never costs the user an earlier file.

#include "common/error.hpp"
#include "core/command.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::pdf_export {

inline constexpr std::size_t kMaxHtmlBytes = 67'108'864;
inline constexpr std::string_view kContentPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:";
inline constexpr std::string_view kRuleListId = "OvraPdfExportBlockNetwork";
// Every scheme that reaches outside the document: http(s), ws(s), ftp and file.
inline constexpr std::string_view kBlockNetworkRules =
    "[\n"
    "    {\"trigger\": {\"url-filter\": \"^https?:\"}, \"action\": {\"type\": \"block\"}},\n"
    "    {\"trigger\": {\"url-filter\": \"^wss?:\"}, \"action\": {\"type\": \"block\"}},\n"
    "    {\"trigger\": {\"url-filter\": \"^ftp:\"}, \"action\": {\"type\": \"block\"}},\n"
    "    {\"trigger\": {\"url-filter\": \"^file:\"}, \"action\": {\"type\": \"block\"}}\n"
    "]";
// Page margins in points: 18 mm at top and bottom, 16 mm at the sides.
inline constexpr double kVerticalMargin = 51.0236220472441;
inline constexpr double kHorizontalMargin = 45.354330708661415;

// The file name proposed in the save dialog.
std::string pdf_file_name(std::string_view file_name);
// The print job's title when the page gives none: the name without its trailing ".pdf"s.
std::string pdf_job_title(std::string_view name);
// The document with the policy element placed after a leading doctype, else at the start.
// With a title, a <title> element holding it follows the policy element: being the
// document's first, it is the title the print job and the PDF's Title take, whatever title
// the page's own document carries.
std::string with_content_policy(std::string_view html, std::optional<std::string_view> title = std::nullopt);

struct RenderJob {
    std::string document;  // already carrying the policy element
    std::string title;
    std::filesystem::path output;
    std::string webview_label;  // whose window parents the print operation
};

// The renderer's one answer: success or an error text.
using RenderDone = std::function<void(Result<void>)>;

// What the export needs of the app. The GTK half gives the save dialog and the renderer; the
// downloads list gives `on_saved`.
struct PdfExportServices {
    // Asks the user where to save, proposing `proposed`; never blocks the caller. Nothing:
    // cancelled. Error: the dialog failed. An answer that is no absolute file-system path is
    // refused with "Unsupported save location".
    std::function<runtime::Task<Result<std::optional<std::string>>>(std::string webview_label, std::string proposed)>
        save_dialog;
    // Main thread; returns at once and later calls `done` exactly once on the main thread, or
    // drops it without calling.
    std::function<void(RenderJob job, RenderDone done)> render;
    // A file was saved: enter it in the downloads list and tell the page. Any thread.
    std::function<void(const std::string& webview_label, const std::filesystem::path& path)> on_saved;
    std::chrono::milliseconds render_limit{120'000};
};

std::span<const core::CommandRow> command_rows();

// The command body, for callers that hold the services themselves (tests).
runtime::Task<core::CommandResult> export_pdf(std::shared_ptr<PdfExportServices> services, core::CommandContext call,
                                              json::Json args);

}  // namespace ovra::pdf_export

namespace ovra::shell::gtk {
// The save dialog and the offline renderer on GTK/WebKitGTK (defined by the GTK half). The
// save dialog is parented to the window titled `main_window_title`, which holds the only web
// view that may export.
void fill_pdf_export_services(pdf_export::PdfExportServices& services, std::string main_window_title = {});
}  // namespace ovra::shell::gtk
