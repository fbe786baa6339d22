/*
 * Tracks the main web view's downloads and turns each into a toast for the page.
 * choose_destination picks a free path in the user's download folder. on_download_event queues
 * that path under its URL and, when the download ends, pairs it with the engine's outcome in
 * Downloads::finished, which files the file under a random id. The page gets that id through
 * feedback_script and can later pass it to reveal_download, which finds the path and asks the file
 * manager to show it. Files the app saves itself join the same list through announce_saved_file.
 */
#include "downloads/downloads.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "main_window/main_window.hpp"

#include <gio/gio.h>

#include <sys/stat.h>

namespace ovra::downloads {

namespace fs = std::filesystem;

namespace {

auto logger() {
    return log::get("ovra_lib::downloads");
}

std::string name_of(const fs::path& path) {
    // Bytes that are no UTF-8 become U+FFFD, so the page always gets a valid text.
    std::string raw = path.filename().string();
    gchar* valid = g_utf8_make_valid(raw.c_str(), static_cast<gssize>(raw.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

runtime::Task<core::CommandResult> reveal_download(core::CommandContext call, json::Json args) {
    core::ArgReader reader(call.command, args);
    auto id = reader.text("id");
    if (!id) co_return std::unexpected(id.error());
    // Only the main web view's ids are honoured; any other view gets this error even for an id
    // that exists.
    if (call.webview_label != main_window::kLabel) co_return fail("Downloads require the main webview");
    auto state = call.states->try_get<Downloads>();
    if (!state) co_return fail("Download state unavailable");
    auto path = state->find(*id);
    // An id from an earlier run, or one pushed out after more than kMaxFinished files were
    // recorded, is not found.
    if (!path) co_return fail("Download is no longer available");
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto revealing = runtime::run_blocking([path = *path] { return reveal_in_folder(path); });
    auto revealed = co_await std::move(revealing);
    if (!revealed) co_return std::unexpected(revealed.error());
    co_return json::Json(nullptr);
}

constexpr core::CommandRow kRows[] = {
    {"reveal_download", nullptr, reveal_download},
};

}  // namespace

// A missing id or name is written as null rather than left out, e.g.
// {"id":"abc","mac":false,"name":null,"success":true} with no spaces.
std::string feedback_json(const DownloadFeedback& feedback) {
    json::OrderedJson out;
    out["id"] = feedback.id ? json::OrderedJson(*feedback.id) : json::OrderedJson(nullptr);
    out["mac"] = feedback.mac;
    out["name"] = feedback.name ? json::OrderedJson(*feedback.name) : json::OrderedJson(nullptr);
    out["success"] = feedback.success;
    return json::to_compact(out);
}

std::string feedback_script(const DownloadFeedback& feedback) {
    return "window.__ovraDownloadFeedback?.(" + feedback_json(feedback) + ");";
}

// Several downloads of one URL queue their destinations first in, first out.
void Downloads::requested(const std::string& url, fs::path destination) {
    std::lock_guard lock(m_mutex);
    m_requested[url].push_back(std::move(destination));
}

// With requested(u, A) and then requested(u, B), the first finished(u, …) takes A and the second
// takes B, and the second also erases u's entry. The queued destination is taken even for a failed
// download, so a failure never shifts the next download onto the wrong path.
DownloadFeedback Downloads::finished(const std::string& url, const std::optional<fs::path>& path, bool success) {
    std::lock_guard lock(m_mutex);
    std::optional<fs::path> queued;
    if (auto it = m_requested.find(url); it != m_requested.end()) {
        if (!it->second.empty()) {
            queued = std::move(it->second.front());
            it->second.pop_front();
        }
        if (it->second.empty()) m_requested.erase(it);
    }
    DownloadFeedback feedback;
    feedback.success = success;
    if (!success) return feedback;
    // The engine's own non-empty path wins over the queued one. With neither, the feedback says
    // success but carries no id and no name.
    std::optional<fs::path> file = path && !path->empty() ? path : queued;
    if (!file) return feedback;
    feedback.id = record_locked(*file);
    // A path with no file name part leaves `name` absent.
    if (file->has_filename()) feedback.name = name_of(*file);
    return feedback;
}

std::string Downloads::record_download(fs::path path) {
    std::lock_guard lock(m_mutex);
    return record_locked(std::move(path));
}

// The caller holds m_mutex. Each record gets a fresh random id. The 101st record pushes out the
// oldest, so only the latest kMaxFinished ids can be found.
std::string Downloads::record_locked(fs::path path) {
    std::string id = random::uuid_v4();
    m_finished.push_back({id, std::move(path)});
    while (m_finished.size() > kMaxFinished) m_finished.pop_front();
    return id;
}

// A linear scan over at most kMaxFinished entries; the path is returned by value.
std::optional<fs::path> Downloads::find(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_finished)
        if (entry.id == id) return entry.path;
    return std::nullopt;
}

// Trace: "../../.bashrc" keeps ".bashrc", then loses its leading dot and becomes "bashrc". " b. "
// is trimmed to "b". Bytes at or above 0x80 pass through, so UTF-8 names survive.
std::string safe_file_name(std::string_view suggested) {
    // The name comes from the server: only its last component counts, so no "../" or absolute
    // path can place a file outside the download folder.
    auto slash = suggested.find_last_of("/\\");
    // Both '/' and '\' count as separators.
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (char c : suggested)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    // A leading dot would hide the file (".bashrc" from "../../.bashrc"): a server's suggestion
    // never creates a hidden file.
    while (!name.empty() && (name.front() == ' ' || name.front() == '.')) name.erase(name.begin());
    // Names such as "..." or "/" end up empty.
    if (name.empty()) return "download";
    return name;
}

// The name is tried unchanged first, and the numbers count up from 1 with no upper bound until
// `exists` says no.
fs::path unique_destination(const fs::path& dir, std::string_view name,
                            const std::function<bool(const fs::path&)>& exists) {
    fs::path candidate = dir / std::string(name);
    if (!exists(candidate)) return candidate;
    // "archive.tar.gz" numbers as "archive (1).tar.gz": the whole tail after the first dot of the
    // stem stays, so the type a desktop reads from it is kept. A leading dot is part of the stem.
    std::string text(name);
    // The search starts at index 1, so ".hidden" numbers as ".hidden (1)" and "README" as "README
    // (1)".
    auto dot = text.find('.', 1);
    std::string stem = dot == std::string::npos ? text : text.substr(0, dot);
    std::string tail = dot == std::string::npos ? "" : text.substr(dot);
    for (unsigned n = 1;; ++n) {
        candidate = dir / (stem + " (" + std::to_string(n) + ")" + tail);
        if (!exists(candidate)) return candidate;
    }
}

fs::path download_dir() {
    // A null or empty XDG entry falls back to home/Downloads; the returned string belongs to GLib
    // and is not freed.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
    return fs::path(g_get_home_dir()) / "Downloads";
}

Result<void> reveal_in_folder(const fs::path& path, std::chrono::milliseconds reply_limit) {
    struct stat info {};
    // Checked first, so a moved or deleted file gets its own error before any D-Bus traffic.
    if (::stat(path.c_str(), &info) != 0) return fail("The downloaded file has moved or was removed");
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return fail("Could not open the download folder");
    std::string file_uri(uri);
    g_free(uri);

    GError* error = nullptr;
    // Any failure here leaves `reply` unset or skips the block: no bus, no file manager, or no
    // answer within reply_limit. All of them fall through to opening the parent folder.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        // The NULL entry ends the array that "^as" reads.
        const gchar* items[] = {file_uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(reply_limit.count()), nullptr, &error);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    }
    logger()->info("no file manager showed the download ({}); opening its folder",
                   error ? error->message : "no session bus");
    // GLib needs `error` to be NULL again before it is passed to the launcher.
    if (error) g_clear_error(&error);
    gchar* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    // A parent folder that cannot become a URI skips the launch and leaves `opened` false.
    bool opened = folder && g_app_info_launch_default_for_uri(folder, nullptr, &error);
    g_free(folder);
    if (error) {
        logger()->warn("could not open the download folder: {}", error->message);
        g_error_free(error);
    }
    if (!opened) return fail("Could not open the download folder");
    return {};
}

// The single row registers reveal_download in the coroutine slot and leaves the plain slot null.
std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::downloads

#include "runtime/task.hpp"
#include "shell/desktop_windows.hpp"

namespace ovra::downloads {

// The URL is unused; only the suggested name shapes the path. When the folder cannot be created,
// the error is logged and an empty string is returned.
std::string choose_destination(const std::string&, const std::string& suggested_name) {
    fs::path dir = download_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        logger()->error("could not create the download folder: {}", ec.message());
        return {};
    }
    // symlink_status, rather than status, makes a dangling symbolic link at a candidate name count
    // as taken.
    auto exists = [](const fs::path& p) {
        std::error_code status_error;
        return fs::exists(fs::symlink_status(p, status_error));
    };
    return unique_destination(dir, safe_file_name(suggested_name), exists).string();
}

namespace {

// Main thread.
void show_feedback(shell::StateRegistry& states, const std::string& webview_label, const DownloadFeedback& feedback) {
    auto windows = states.try_get<shell::DesktopWindows>();
    // A missing window registry, or a script the view would not run, only logs; the toast is not
    // retried.
    if (!windows || !windows->evaluate_script(webview_label, feedback_script(feedback)))
        logger()->warn("Could not display download feedback");
}

}  // namespace

void on_download_event(shell::StateRegistry& states, const std::string& webview_label,
                       const shell::DownloadEvent& event) {
    auto state = states.try_get<Downloads>();
    // Without the Downloads state the event is dropped: neither the destination nor the toast is
    // handled.
    if (!state) return;
    if (!event.finished) {
        state->requested(event.url, event.path);
        return;
    }
    std::optional<fs::path> path;
    // An empty engine path becomes nullopt, so finished falls back to the queued destination.
    if (!event.path.empty()) path = fs::path(event.path);
    DownloadFeedback feedback = state->finished(event.url, path, event.success);
    show_feedback(states, webview_label, feedback);
}

void announce_saved_file(shell::StateRegistry& states, const std::string& webview_label, const fs::path& path) {
    DownloadFeedback feedback;
    feedback.success = true;
    // Without the list the toast still shows, with neither id nor name.
    if (auto state = states.try_get<Downloads>()) {
        feedback.id = state->record_download(path);
        if (path.has_filename()) feedback.name = name_of(path);
    }
    // `states` is captured by reference, so the registry must outlive the posted job; the feedback
    // and label are copied.
    runtime::post_main([&states, webview_label, feedback] { show_feedback(states, webview_label, feedback); });
}

}  // namespace ovra::downloads
