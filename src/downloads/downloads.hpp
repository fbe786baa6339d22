#pragma once

#include "common/error.hpp"
#include "core/command.hpp"
#include "shell/application.hpp"
#include "shell/state_registry.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::downloads {

// What the page's toast gets after a download: {"id","mac","name","success"} in this order.
struct DownloadFeedback {
    std::optional<std::string> id;
    bool mac = false;  // the page words its button "Show in folder" unless this is true
    std::optional<std::string> name;
    bool success = false;
};
std::string feedback_json(const DownloadFeedback& feedback);
// "window.__ovraDownloadFeedback?.({json});": a page without the function does nothing.
std::string feedback_script(const DownloadFeedback& feedback);

// Downloads of this run under short-lived ids. Nothing is written to disk: ids of an earlier run
// are unknown. Any thread.
class Downloads {
public:
    static constexpr std::size_t kMaxFinished = 100;

    // The destination chosen for a download of the URL; finished events of that URL take them in
    // the order they were requested.
    void requested(const std::string& url, std::filesystem::path destination);
    // The outcome of a download of the URL; `path` is where it ended when the engine knows.
    DownloadFeedback finished(const std::string& url, const std::optional<std::filesystem::path>& path, bool success);
    // A finished file under a new id; the oldest entries leave beyond kMaxFinished.
    std::string record_download(std::filesystem::path path);
    std::optional<std::filesystem::path> find(std::string_view id) const;

private:
    std::string record_locked(std::filesystem::path path);

    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<std::filesystem::path>> m_requested;
    struct Entry {
        std::string id;
        std::filesystem::path path;
    };
    std::deque<Entry> m_finished;
};

// The last component of a suggested name, without control characters, separators or leading
// dots (a server's name never makes a hidden file); a name left empty becomes "download".
std::string safe_file_name(std::string_view suggested);
// The first of "name.ext", "name (1).ext", "name (2).ext"... in `dir` for which `exists` is false.
std::filesystem::path unique_destination(const std::filesystem::path& dir, std::string_view name,
                                         const std::function<bool(const std::filesystem::path&)>& exists);
// Where downloads go: the user's download folder (XDG), else ~/Downloads.
std::filesystem::path download_dir();

// Shows the file in the desktop's file manager (org.freedesktop.FileManager1.ShowItems), or
// opens its folder where no file manager answers. Blocking. Errors: "The downloaded file has
// moved or was removed", "Could not open the download folder".
Result<void> reveal_in_folder(const std::filesystem::path& path,
                              std::chrono::milliseconds reply_limit = std::chrono::seconds(5));

// reveal_download.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::downloads

namespace ovra::downloads {

// The main web view's download handlers (the view's download options). Main thread.
std::string choose_destination(const std::string& url, const std::string& suggested_name);
void on_download_event(shell::StateRegistry& states, const std::string& webview_label,
                       const shell::DownloadEvent& event);
// A file the app itself saved (an exported PDF): entered in the list and announced to the web
// view that asked for it, as a finished download is. Any thread.
void announce_saved_file(shell::StateRegistry& states, const std::string& webview_label,
                         const std::filesystem::path& path);

}  // namespace ovra::downloads
