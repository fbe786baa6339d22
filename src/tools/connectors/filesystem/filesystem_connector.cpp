/*
 * Implements the four filesystem tools that run_filesystem_tool picks by name. fs_search walks
 * granted roots by name glob or by case-insensitive content, fs_read returns a byte range or a
 * whole file, and fs_write and fs_edit replace a file's content. Every path goes through
 * path_guard first (resolve, then open beneath a root), and the tools then work on the descriptors
 * it opened, so reads, listings and writes touch what was checked. The connector runs each call
 * through run_blocking with a shared, read-only FilesystemAccess. Writing tools check the write
 * switch on every call, and tool_definitions lists them only while that switch reads true.
 */
#include "tools/connectors/filesystem/filesystem_connector.hpp"

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <functional>

namespace ovra::tools::connectors::filesystem {
namespace {

namespace fs = std::filesystem;
using json::Json;
using path_guard::display_path;
using path_guard::FilesystemAccess;

// Wrap the three ToolError kinds so tool bodies can return them directly as a failed ToolResult or
// expected.
std::unexpected<ToolError> invalid(std::string text) {
    return std::unexpected(ToolError::invalid_input(std::move(text)));
}
std::unexpected<ToolError> denied(std::string text) {
    return std::unexpected(ToolError::access_denied(std::move(text)));
}
std::unexpected<ToolError> failed(std::string text) {
    return std::unexpected(ToolError::execution_failed(std::move(text)));
}

// Non-object input reads as an empty object, so every argument looks missing. The static gives the
// returned reference a lifetime beyond the call.
const Json& object_or_empty(const Json& input) {
    static const Json kEmpty = Json::object();
    return input.is_object() ? input : kEmpty;
}

// Points into `args`, so it is valid only while `args` is. It is null when the key is missing or
// not a string.
const std::string* string_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// A negative, fractional or non-numeric value gives nullopt, so the caller's default applies
// instead of an error.
std::optional<std::uint64_t> unsigned_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Only the first `within` bytes are checked. With within 512, a zero byte at offset 600 leaves the
// text counted as non-binary.
bool has_zero_byte(std::string_view bytes, std::size_t within) {
    return bytes.substr(0, std::min(within, bytes.size())).find('\0') != std::string_view::npos;
}

// Unicode lower case, character by character; `origin` gets, for each byte of the result, the
// offset of the character in `text` it came from.
std::string lower_case(std::string_view text, std::vector<std::size_t>* origin = nullptr) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t cp = utf8::decode_at(text, i);
        std::size_t before = out.size();
        // U+0130 is written as "i" followed by the combining dot above, three bytes in all. Every
        // other character goes through g_unichar_tolower one code point at a time.
        if (cp == 0x0130) {
            out += "i\xCC\x87";
        } else {
            utf8::append_code_point(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(cp))));
        }
        // Every output byte records its source character's offset. For example, a two-byte "É" at
        // offset 0 lowers to two bytes, each mapped to 0, and U+0130 adds three entries with the
        // same offset.
        if (origin) origin->insert(origin->end(), out.size() - before, start);
    }
    return out;
}

// --- walking ---------------------------------------------------------------------------------

struct WalkEntry {
    fs::path path;
    std::string name;  // "" when the name is not valid UTF-8
    bool is_dir = false;
    bool is_link = false;
    bool is_file = false;
    // Taken from an lstat-style call, so for a link this is the link's own size.
    std::uint64_t size = 0;
    int parent_fd = -1;  // the folder holding the entry, for opening it; -1 for a search root
    std::string leaf;    // its name in that folder
};

struct Walk {
    std::vector<fs::path> protected_paths;          // canonical, compared by name
    const path_guard::OpenedPath* guard = nullptr;  // protected folders by identity
    std::function<bool(const WalkEntry&)> visit;    // false stops the whole walk
};

// The name is the last path component. A path ending in a slash falls back to its parent's
// component. The type flags come from the given stat, so a link is reported as a link and not as
// its target.
WalkEntry entry_of(const fs::path& path, const struct stat& st) {
    WalkEntry entry;
    entry.path = path;
    std::string name = path.filename().string();
    if (name.empty()) name = path.parent_path().filename().string();
    entry.name = utf8::is_valid(name) ? name : std::string();
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.is_link = S_ISLNK(st.st_mode);
    entry.is_file = S_ISREG(st.st_mode);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    return entry;
}

// The folder's entries, in the order the file system lists them. Every entry is looked at
// and descended into through the folder's descriptor, never by path: a folder swapped for a
// link part-way down is not followed.
bool walk_folder(const files::Fd& folder, const fs::path& path, const Walk& walk) {
    // "." is opened afresh with O_RDONLY because the folder descriptor may be an O_PATH one, which
    // cannot be listed. fdopendir takes ownership of listing_fd, so it is closed by hand only when
    // fdopendir fails.
    int listing_fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return true;  // unreadable folders are skipped
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
        ::close(listing_fd);
        return true;
    }
    // Names are collected and the listing closed before any descent, so deeper levels hold only
    // their O_PATH descriptors open.
    std::vector<std::string> children;
    while (dirent* d = ::readdir(dir)) {
        std::string_view child(d->d_name);
        if (child != "." && child != "..") children.emplace_back(child);
    }
    ::closedir(dir);
    for (const auto& child : children) {
        struct stat st {};
        // Links are not followed here. An entry that vanished since the listing is skipped.
        if (::fstatat(folder.fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        fs::path child_path = path / child;
        // First a name check against canonical protected paths, built from the root's path; then
        // an identity check by device and inode, which also catches a protected folder reached
        // under another name.
        if (path_guard::is_protected_path(walk.protected_paths, child_path)) continue;
        if (std::find(walk.guard->protected_ids.begin(), walk.guard->protected_ids.end(),
                      std::pair{st.st_dev, st.st_ino}) != walk.guard->protected_ids.end())
            continue;
        WalkEntry entry = entry_of(child_path, st);
        entry.parent_fd = folder.fd;
        entry.leaf = child;
        // visit sees each entry before the walk descends into it. A false return unwinds every
        // level at once.
        if (!walk.visit(entry)) return false;
        if (!entry.is_dir) continue;
        // O_NOFOLLOW means a folder replaced by a link since fstatat fails to open and is skipped.
        // The opened descriptor is checked against the guard again before descending.
        files::Fd sub(::openat(folder.fd, child.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0 || path_guard::is_protected_file(*walk.guard, sub.fd)) continue;
        if (!walk_folder(sub, child_path, walk)) return false;
    }
    return true;
}

// Depth first from the root itself, links not followed; protected entries (and everything
// below protected folders) never show up.
bool walk_root(const fs::path& path, const files::Fd& root, const Walk& walk) {
    // The root itself is visited first, so a name search can list the root. A root that is not a
    // folder is visited alone.
    struct stat st {};
    if (::fstat(root.fd, &st) != 0) return true;
    if (path_guard::is_protected_path(walk.protected_paths, path)) return true;
    if (!walk.visit(entry_of(path, st))) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    return walk_folder(root, path, walk);
}

// --- the tools ---------------------------------------------------------------------------------

struct SearchRoot {
    // opened must outlive the walk, because Walk.guard points at it.
    fs::path path;
    path_guard::OpenedPath opened;
    files::Fd folder;
};

// max_results defaults to 20 and is capped by max_search_results. A value of 0 gives no results.
// The mode is validated only after the roots are opened, so root errors come first.
ToolResult fs_search(const FilesystemAccess& access, const Json& args) {
    const std::string* query = string_arg(args, "query");
    if (!query) return invalid("query is required");
    std::string mode = "name";
    if (const auto* m = string_arg(args, "mode")) mode = *m;
    std::uint64_t limit =
        std::min<std::uint64_t>(unsigned_arg(args, "max_results").value_or(20), access.max_search_results);

    std::vector<SearchRoot> roots;
    if (const auto* root = string_arg(args, "root")) {
        auto resolved = path_guard::resolve_guarded_path(access.roots, access.protected_paths, *root, false);
        if (!resolved) return std::unexpected(resolved.error());
        auto not_a_folder = [&] { return invalid("search root is not a directory: " + display_path(*resolved)); };
        auto opened = path_guard::open_beneath_root(access.roots, access.protected_paths, *resolved);
        if (!opened) return std::unexpected(path_guard::refusal_error(opened.error()));
        // A missing entry is reported as "not a directory", the same as a file.
        if (!opened->entry || !S_ISDIR(opened->entry->st_mode)) return not_a_folder();
        auto folder = path_guard::open_entry(*opened, O_PATH | O_DIRECTORY);
        if (!folder) {
            if (folder.error().protected_path) return std::unexpected(path_guard::refusal_error(folder.error()));
            return not_a_folder();
        }
        roots.push_back({*resolved, std::move(*opened), std::move(*folder)});
    } else {
        // Roots that fail to canonicalize or open are dropped without an error, so a search can
        // end with a count of 0.
        if (access.roots.empty()) return denied("no allowed directories configured");
        for (const auto& r : access.roots) {
            auto canonical = path_guard::canonicalize(r);
            if (!canonical) continue;  // unreadable roots are skipped, as unreadable entries are
            auto opened = path_guard::open_beneath_root(access.roots, access.protected_paths, *canonical);
            if (!opened) continue;
            // Without O_DIRECTORY, a root that is a file can still be visited.
            auto folder = path_guard::open_entry(*opened, O_PATH);
            if (!folder) continue;
            roots.push_back({*canonical, std::move(*opened), std::move(*folder)});
        }
    }
    // Protected paths are made canonical, missing ones included, so the name comparison in the
    // walk matches child paths built from canonical roots.
    auto protected_paths = path_guard::canonicalize_allowing_missing(access.protected_paths);
    if (mode != "content" && mode != "name") return invalid("unsupported search mode: " + mode);

    Json results = Json::array();
    std::function<bool(const WalkEntry&)> visit;
    std::string pattern;
    std::string needle;
    if (mode == "name") {
        // A query with no wildcard becomes a substring match: "report" becomes "*report*", while
        // "*.md" is kept as is. fnmatch runs without case folding, so name matches are
        // case-sensitive.
        pattern = (query->find_first_of("*?") != std::string::npos) ? *query : "*" + *query + "*";
        if (auto error = glob_pattern_error(pattern)) return invalid("invalid glob pattern: " + *error);
        // The lambdas capture locals by reference. That holds because every walk ends before
        // fs_search returns.
        visit = [&](const WalkEntry& e) {
            if (results.size() >= limit) return false;
            if (glob_matches(pattern, e.name)) results.push_back({{"name", e.name}, {"path", display_path(e.path)}});
            return results.size() < limit;
        };
    } else {
        // Content matching lowers both the query and each line, so it ignores case.
        needle = lower_case(*query);
        visit = [&](const WalkEntry& e) {
            if (results.size() >= limit) return false;
            // Only regular, non-link files within max_file_bytes are read. An entry with no parent
            // folder (a search root) is skipped, so a root that is itself a file is never
            // content-searched.
            if (e.is_link || !e.is_file || e.parent_fd < 0 || e.size > access.max_file_bytes) return true;
            files::Fd file(
                ::openat(e.parent_fd, e.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            if (file.fd < 0) return true;
            struct stat st {};
            if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
            // A file with a zero byte in its first 512 bytes counts as binary and is skipped.
            auto content = files::read_up_to(file.fd, access.max_file_bytes + 1);
            if (!content || has_zero_byte(*content, 512)) return true;
            std::string_view rest(*content);
            std::uint64_t line_number = 0;
            while (!rest.empty() && results.size() < limit) {
                auto end = rest.find('\n');
                std::string_view line = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                ++line_number;
                // A trailing carriage return is dropped only from lines that ended in a newline.
                if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
                // The first line that is not valid UTF-8 ends the scan of that file; later lines
                // are not searched.
                if (!utf8::is_valid(line)) break;
                std::vector<std::size_t> origin;
                std::string lowered = lower_case(line, &origin);
                auto found = lowered.find(needle);
                if (found == std::string::npos) continue;
                // origin maps the match in the lowered text back to the line's own offset. An
                // empty query matches at 0 on every line; on an empty line origin is empty and the
                // match falls back to line.size().
                std::size_t match = found < origin.size() ? origin[found] : line.size();
                results.push_back({{"line", line_number},
                                   {"path", display_path(e.path)},
                                   {"snippet", std::string(snippet_window(line, match))}});
            }
            return results.size() < limit;
        };
    }
    // walk_root's stop signal is not needed here; the limit is checked again before each further
    // root.
    for (const auto& root : roots) {
        if (results.size() >= limit) break;
        walk_root(root.path, root.folder, Walk{protected_paths, &root.opened, visit});
    }
    Json answer = Json::object();
    answer["count"] = results.size();
    answer["results"] = std::move(results);
    return answer;
}

// A regular file the guard resolved, opened beneath its root; what is read is what was
// checked, even if the name is swapped for a link meanwhile.
struct CheckedFile {
    // opened keeps the parent folder's descriptor and the file's name, which replace_file writes
    // through.
    path_guard::OpenedPath opened;
    files::Fd file;
    std::uint64_t size = 0;
};

std::expected<CheckedFile, ToolError> open_checked_file(const FilesystemAccess& access, const fs::path& path) {
    auto opened = path_guard::open_beneath_root(access.roots, access.protected_paths, path);
    if (!opened) return std::unexpected(path_guard::refusal_error(opened.error()));
    // A missing file is reported as access denied with the system's text for ENOENT.
    if (!opened->entry) return denied("invalid path: " + files::os_error_text(ENOENT));
    if (!S_ISREG(opened->entry->st_mode)) return invalid("not a file: " + display_path(path));
    // Non-blocking, so a pipe swapped in for the file cannot hold the call.
    auto file = path_guard::open_entry(*opened, O_RDONLY | O_NONBLOCK);
    if (!file) {
        if (file.error().protected_path) return std::unexpected(path_guard::refusal_error(file.error()));
        return failed(files::os_error_text(file.error().error));
    }
    struct stat st {};
    // The file is checked again after opening, so a name replaced by something other than a
    // regular file since the guard looked is refused.
    if (::fstat(file->fd, &st) != 0) return failed(files::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return invalid("not a file: " + display_path(path));
    return CheckedFile{std::move(*opened), std::move(*file), static_cast<std::uint64_t>(st.st_size)};
}

// start defaults to 0 and end to the file size; end below start is refused. The 16-byte head read
// for type sniffing moves the file offset, hence the lseek calls below.
ToolResult fs_read(const FilesystemAccess& access, const Json& args) {
    const std::string* path_text = string_arg(args, "path");
    if (!path_text) return invalid("path is required");
    auto path = path_guard::resolve_guarded_path(access.roots, access.protected_paths, *path_text, false);
    if (!path) return std::unexpected(path.error());
    auto opened = open_checked_file(access, *path);
    if (!opened) return std::unexpected(opened.error());
    const files::Fd& file = opened->file;
    auto size = opened->size;
    std::uint64_t start = unsigned_arg(args, "start").value_or(0);
    std::uint64_t end = unsigned_arg(args, "end").value_or(size);
    if (end < start) return invalid("end must be >= start");
    auto head = files::read_up_to(file.fd, 16);
    if (!head) return failed(head.error().message);
    std::string format = "raw";
    if (auto it = args.find("format"); it != args.end() && it->is_string()) {
        format = it->get<std::string>();
        if (format != "raw" && format != "file") return invalid("format must be raw or file");
    }
    if (format == "raw") {
        if (::lseek(file.fd, static_cast<off_t>(start), SEEK_SET) < 0) return failed(files::os_error_text(errno));
        // Reads from start at most end - start bytes, capped at max_file_bytes. For example, start
        // 100 and end 300 give up to 200 bytes. "end" reports start plus what was actually read,
        // so it is smaller at end of file, and a start past the end gives empty content.
        auto bytes = files::read_up_to(file.fd, std::min(end - start, access.max_file_bytes));
        if (!bytes) return failed(bytes.error().message);
        // Binary is judged from the slice's first 512 bytes only. Binary slices are base64; text
        // is made valid UTF-8 with replacements.
        bool binary = has_zero_byte(*bytes, 512);
        Json answer = Json::object();
        answer["binary"] = binary;
        answer["content"] = binary ? base64::encode(*bytes) : utf8::to_valid_lossy(*bytes);
        answer["encoding"] = binary ? "base64" : "utf-8";
        answer["end"] = start + bytes->size();
        answer["path"] = display_path(*path);
        answer["size"] = size;
        answer["start"] = start;
        return answer;
    }
    // File format needs the whole file: start must be 0 or absent and end the size or absent.
    if (start != 0 || end != size) return invalid("File processing requires a whole file; omit start and end.");
    if (size > access.max_file_bytes) return invalid("File exceeds the 5 MiB desktop read limit.");
    if (::lseek(file.fd, 0, SEEK_SET) < 0) return failed(files::os_error_text(errno));
    // One byte past the limit is requested so a file that grew since fstat is caught by the next
    // check.
    auto bytes = files::read_up_to(file.fd, access.max_file_bytes + 1);
    if (!bytes) return failed(bytes.error().message);
    if (bytes->size() > access.max_file_bytes) return invalid("File grew beyond the 5 MiB limit.");
    // An image signature in the head decides first, then a "%PDF-" prefix, else a generic binary
    // type.
    std::string mime =
        image_mime_type(*head).value_or(bytes->starts_with("%PDF-") ? "application/pdf" : "application/octet-stream");
    Json answer = Json::object();
    // In file format, binary also covers any invalid UTF-8 anywhere in the file. The data is
    // base64 either way.
    answer["binary"] = has_zero_byte(*bytes, 512) || !utf8::is_valid(*bytes);
    answer["data"] = base64::encode(*bytes);
    // Each read gets a fresh random id, so two reads of one file get different ids.
    answer["file_id"] = random::uuid_v4();
    answer["mime_type"] = mime;
    answer["name"] = utf8::to_valid_lossy(path->filename().native());
    answer["path"] = display_path(*path);
    answer["size"] = bytes->size();
    answer["type"] = "ovra_file";
    return answer;
}

// A missing switch and a false switch both mean disabled; a failed read gets its own message.
std::expected<void, ToolError> check_writable(const FilesystemAccess& access) {
    if (!access.write_enabled) return denied("file editing is disabled in Ovra settings");
    auto enabled = access.write_enabled->read();
    if (!enabled) return denied("Filesystem write permissions are unavailable.");
    if (!**enabled) return denied("file editing is disabled in Ovra settings");
    return {};
}

// The file's new content replaces it in one step, inside the folder that was checked; a
// failure before the rename leaves the old content untouched.
std::expected<void, ToolError> replace_file(const path_guard::OpenedPath& opened, std::string_view content) {
    // The content goes under the opened name inside the checked parent descriptor, with mode 0644.
    auto written = files::write_atomic_at(opened.parent.fd, opened.name, content, 0644);
    if (!written) return failed(written.error().message);
    return {};
}

// The content size is checked before any path work. "created" is true only when no entry existed;
// an existing entry that is not a regular file is refused.
ToolResult fs_write(const FilesystemAccess& access, const Json& args) {
    if (auto ok = check_writable(access); !ok) return std::unexpected(ok.error());
    const std::string* path_text = string_arg(args, "path");
    if (!path_text) return invalid("path is required");
    const std::string* content = string_arg(args, "content");
    if (!content) return invalid("content is required");
    if (content->size() > access.max_file_bytes)
        return invalid("content exceeds " + std::to_string(access.max_file_bytes) + " byte limit");
    auto path = path_guard::resolve_guarded_path(access.roots, access.protected_paths, *path_text, true);
    if (!path) return std::unexpected(path.error());
    auto opened = path_guard::open_beneath_root(access.roots, access.protected_paths, *path);
    if (!opened) {
        if (opened.error().protected_path) return std::unexpected(path_guard::refusal_error(opened.error()));
        // Any open failure that is not a protected-path refusal is reported as a missing parent
        // folder.
        return invalid("parent directory does not exist: " + display_path(path->parent_path()));
    }
    bool existed = opened->entry.has_value();
    if (existed && !S_ISREG(opened->entry->st_mode)) return invalid("not a file: " + display_path(*path));
    if (auto ok = replace_file(*opened, *content); !ok) return std::unexpected(ok.error());
    Json answer = Json::object();
    answer["bytes_written"] = content->size();
    answer["created"] = !existed;
    answer["path"] = display_path(*path);
    return answer;
}

ToolResult fs_edit(const FilesystemAccess& access, const Json& args) {
    if (auto ok = check_writable(access); !ok) return std::unexpected(ok.error());
    const std::string* path_text = string_arg(args, "path");
    if (!path_text) return invalid("path is required");
    const std::string* old_string = string_arg(args, "old_string");
    if (!old_string) return invalid("old_string is required");
    const std::string* new_string = string_arg(args, "new_string");
    if (!new_string) return invalid("new_string is required");
    auto replace_all_it = args.find("replace_all");
    // Only a JSON true enables replace_all; a string "true" or a number does not.
    bool replace_all = replace_all_it != args.end() && replace_all_it->is_boolean() && replace_all_it->get<bool>();

    auto path = path_guard::resolve_guarded_path(access.roots, access.protected_paths, *path_text, false);
    if (!path) return std::unexpected(path.error());
    auto opened = open_checked_file(access, *path);
    if (!opened) return std::unexpected(opened.error());
    if (opened->size > access.max_file_bytes)
        return invalid("file exceeds " + std::to_string(access.max_file_bytes) + " byte limit");
    // The size was already checked against max_file_bytes through fstat, so the whole file is
    // read. Content that is not valid UTF-8 is refused before editing.
    auto text = files::read_up_to(opened->file.fd);
    if (!text) return failed(text.error().message);
    if (!utf8::is_valid(*text)) return failed("stream did not contain valid UTF-8");

    std::string edited;
    std::size_t replacements = 0;
    // An empty old_string never fails. With replace_all, new_string goes before every character
    // and at the end: "ab" with "-" gives "-a-b-" and 3 replacements, and an empty file gives
    // new_string with 1. Without it, new_string is prepended once.
    if (old_string->empty()) {
        // An empty pattern matches before every character and at the end.
        if (replace_all) {
            for (std::size_t i = 0; i < text->size();) {
                edited += *new_string;
                std::size_t next = i;
                // decode_at moves `next` over one whole character, so insertions fall only on
                // character boundaries.
                utf8::decode_at(*text, next);
                edited.append(*text, i, next - i);
                i = next;
                ++replacements;
            }
            edited += *new_string;
            ++replacements;
        } else {
            edited = *new_string + *text;
            replacements = 1;
        }
    } else {
        // Matches are found left to right without overlap: "aaa" with "aa" replaced by "b" under
        // replace_all gives "ba" and 1 replacement.
        std::size_t from = 0;
        for (;;) {
            auto found = text->find(*old_string, from);
            if (found == std::string::npos) break;
            edited.append(*text, from, found - from);
            edited += *new_string;
            // The search resumes after the match, so inserted text is never searched again.
            from = found + old_string->size();
            ++replacements;
            if (!replace_all) break;
        }
        if (replacements == 0) return invalid("old_string was not found in file");
        edited.append(*text, from, std::string::npos);
    }
    // The size limit applies to the edited result. On refusal the file is left untouched.
    if (edited.size() > access.max_file_bytes)
        return invalid("edited content exceeds " + std::to_string(access.max_file_bytes) + " byte limit");
    if (auto ok = replace_file(opened->opened, edited); !ok) return std::unexpected(ok.error());
    Json answer = Json::object();
    answer["bytes_written"] = edited.size();
    answer["path"] = display_path(*path);
    answer["replacements"] = replacements;
    return answer;
}

// --- descriptions ------------------------------------------------------------------------------

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// fs_search and fs_read are always listed. The roots appear in the descriptions, and relative
// paths are described as resolved against the first root.
std::vector<ToolDefinition> tool_definitions(const FilesystemAccess& access) {
    auto roots = path_guard::display_roots(access.roots);
    std::string block = "No allowed directories are configured yet.";
    if (!roots.empty()) {
        block = "Allowed directories:\n";
        for (std::size_t i = 0; i < roots.size(); ++i) block += (i ? "\n- " : "- ") + roots[i];
    }
    std::string path_description =
        roots.empty()
            ? "File path under an allowed root."
            : "File path under one of the allowed directories: " + joined(roots, ", ") +
                  ". Absolute paths must stay within an allowed root; otherwise they are resolved relative to " +
                  roots.front() + ".";
    std::string root_description =
        roots.empty() ? "Sub-path within an allowed root. Omit to search all roots."
                      : "Optional subdirectory to search within. Must be under one of: " + joined(roots, ", ") +
                            ". Omit to search all allowed directories.";
    Json path_schema = {{"type", "string"}, {"description", path_description}};

    std::vector<ToolDefinition> tools;
    ToolDefinition search;
    search.name = "fs_search";
    search.title = "Search Files";
    search.description =
        "Search for files by name pattern or content. " + block +
        "\nUse `root` to limit the search to a subdirectory of one allowed root. Omit `root` to search "
        "all allowed directories. Paths may be absolute (under an allowed root) or relative to the "
        "first allowed root.";
    search.input_schema = {
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}}},
          {"root", {{"type", "string"}, {"description", root_description}}},
          {"mode", {{"type", "string"}, {"enum", {"name", "content"}}, {"default", "name"}}},
          {"max_results", {{"type", "integer"}, {"default", 20}}}}},
        {"required", {"query"}},
    };
    search.read_only = true;
    search.policy = ToolPolicy::AutoApprove;
    tools.push_back(search);

    ToolDefinition read;
    read.name = "fs_read";
    read.title = "Read File";
    read.description =
        "Open and read a local file on the user's computer, including files found by fs_search. Use this tool for "
        "local files, rather than knowledge-base lookup or analysis tools, which cannot open local filesystem paths. "
        "Supports text, code, PDF, documents, CSV, spreadsheets and images, up to 5 MiB per file. Set `format` to "
        "`file` and omit `start` and `end` for whole-file processing. Returns readable text or image content with an "
        "image_id, depending on the file type. Local files do not need to be uploaded to the chat first. Byte ranges "
        "and `format: raw` return raw content and should be used only for text files. " +
        block + "\nThe `path` must be absolute under one of these roots, or relative to the first allowed root.";
    read.input_schema = {
        {"type", "object"},
        {"properties",
         {{"path", path_schema},
          {"start", {{"type", "integer"}}},
          {"end", {{"type", "integer"}}},
          {"format",
           {{"type", "string"},
            {"enum", {"raw", "file"}},
            {"default", "raw"},
            {"description", "Use file for whole-file processing. Use raw only for text or byte-range reads."}}}}},
        {"required", {"path"}},
    };
    read.read_only = true;
    read.policy = ToolPolicy::AutoApprove;
    tools.push_back(read);

    // A missing switch is treated like a failed read, so the writing tools are left out.
    auto enabled = access.write_enabled ? access.write_enabled->read() : fail("no switch");
    if (!enabled || !**enabled) return tools;

    ToolDefinition write;
    write.name = "fs_write";
    write.title = "Write File";
    write.description = "Create or overwrite a text file under an allowed directory. " + block +
                        "\nExisting files are replaced entirely. Parent directories must already exist.";
    write.input_schema = {
        {"type", "object"},
        {"properties",
         {{"path", path_schema}, {"content", {{"type", "string"}, {"description", "Full file contents to write"}}}}},
        {"required", {"path", "content"}},
    };
    write.read_only = false;
    write.policy = ToolPolicy::Ask;
    tools.push_back(write);

    ToolDefinition edit;
    edit.name = "fs_edit";
    edit.title = "Edit File";
    edit.description = "Edit a text file by replacing strings. " + block +
                       "\nFails if `old_string` is not found unless `replace_all` is true and every occurrence is "
                       "replaced.";
    edit.input_schema = {
        {"type", "object"},
        {"properties",
         {{"path", path_schema},
          {"old_string", {{"type", "string"}, {"description", "Text to find in the file"}}},
          {"new_string", {{"type", "string"}, {"description", "Replacement text"}}},
          {"replace_all",
           {{"type", "boolean"}, {"description", "Replace every occurrence instead of just the first"}}}}},
        {"required", {"path", "old_string", "new_string"}},
    };
    edit.read_only = false;
    edit.policy = ToolPolicy::Ask;
    tools.push_back(edit);
    return tools;
}

// The lambda owns the access pointer, the name and the input, so the work does not depend on the
// caller's frame while run_blocking runs it.
runtime::Task<ToolResult> call_on_pool(std::shared_ptr<const FilesystemAccess> access, std::string tool_name,
                                       Json input) {
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto work = [access, tool_name = std::move(tool_name), input = std::move(input)] {
        return run_filesystem_tool(*access, tool_name, input);
    };
    co_return co_await runtime::run_blocking(std::move(work));
}

class FilesystemConnector final : public Connector {
public:
    explicit FilesystemConnector(std::shared_ptr<const FilesystemAccess> access) : m_access(std::move(access)) {}

    std::string id() const override { return std::string(kConnectorId); }
    ConnectorDescriptor descriptor() const override {
        ConnectorDescriptor d;
        d.id = std::string(kConnectorId);
        d.display_name = "Filesystem";
        d.version = "1.0.0";
        d.icon = connector_icon_svg(kConnectorId);
        d.auth = ConnectorAuth::none();
        return d;
    }
    std::vector<ToolDefinition> tools() const override { return tool_definitions(*m_access); }
    std::optional<std::string> status() const override {
        if (m_access->roots.empty()) return "Add a folder to grant access";
        return std::nullopt;
    }
    bool is_trusted() const override { return true; }
    ToolHints tool_hints(std::string_view tool_name) const override {
        ToolHints hints;
        hints.reads.private_data = true;
        // Any name other than the two reading tools, unknown names included, is hinted as changing
        // files.
        hints.changes_files = tool_name != "fs_search" && tool_name != "fs_read";
        return hints;
    }
    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override {
        return call_on_pool(m_access, std::move(tool_name), std::move(input));
    }

private:
    std::shared_ptr<const FilesystemAccess> m_access;
};

}  // namespace

// Every tool gets object arguments, with non-object input read as empty. Unknown names give
// unknown_tool.
ToolResult run_filesystem_tool(const FilesystemAccess& access, std::string_view tool_name, const Json& input) {
    const Json& args = object_or_empty(input);
    if (tool_name == "fs_search") return fs_search(access, args);
    if (tool_name == "fs_read") return fs_read(access, args);
    if (tool_name == "fs_write") return fs_write(access, args);
    if (tool_name == "fs_edit") return fs_edit(access, args);
    return std::unexpected(ToolError::unknown_tool(std::string(tool_name)));
}

// Only checks that each '[' has a closing ']'. With query "a[b", the pattern is "*a[b*" and the
// error reads "near position 2", counting the added '*'. In "[!]x]" the first ']' is a class
// member.
std::optional<std::string> glob_pattern_error(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '!') ++j;
        if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is a member of the class
        while (j < pattern.size() && pattern[j] != ']') ++j;
        if (j >= pattern.size())
            return "Pattern syntax error near position " + std::to_string(i) + ": invalid range pattern";
        i = j;
    }
    return std::nullopt;
}

// Without FNM_PERIOD, "*" also matches names starting with a dot. Any non-zero fnmatch result
// counts as no match.
bool glob_matches(std::string_view pattern, std::string_view name) {
    // Backslash is an ordinary character in our patterns, as in file names.
    return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_NOESCAPE) == 0;
}

// Checks the head's leading bytes in order. WebP needs at least 12 bytes, since its marker sits at
// offset 8.
std::optional<std::string> image_mime_type(std::string_view head) {
    if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
    if (head.starts_with("BM")) return "image/bmp";
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

// A window of about 500 bytes starting 250 before the match, widened outward to character
// boundaries. In a 2000-byte ASCII line, a match at 1000 gives bytes 750 to 1250, and a match at
// 100 gives 0 to 500.
std::string_view snippet_window(std::string_view line, std::size_t match) {
    std::size_t start = utf8::floor_char_boundary(line, match >= 250 ? match - 250 : 0);
    std::size_t end = utf8::ceil_char_boundary(line, std::min(start + 500, line.size()));
    return line.substr(start, end - start);
}

// The access becomes one shared const object that every call reads without copying.
std::shared_ptr<Connector> make_filesystem_connector(path_guard::FilesystemAccess access) {
    return std::make_shared<FilesystemConnector>(
        std::make_shared<const path_guard::FilesystemAccess>(std::move(access)));
}

}  // namespace ovra::tools::connectors::filesystem
