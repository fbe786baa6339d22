/*
 * Keeps paths given to tools inside the user's granted roots and out of the app's own folders.
 * resolve_guarded_path first checks the text itself, then resolves it with realpath and tests it,
 * whole name by whole name, against canonical roots and case-folded protected paths.
 * open_beneath_root then goes from "/" down to the entry one folder at a time through openat
 * without following links, comparing each folder's device and inode with the protected folders.
 * open_entry checks again whatever it opened, so a rename or link put in after resolution is
 * refused rather than followed. make_filesystem_access builds the roots, protected folders and
 * write switch that these calls use.
 */
#include "tools/path_guard/path_guard.hpp"

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "core/app_info.hpp"
#include "core/paths.hpp"
#include "core/process_entry.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ovra::tools::path_guard {
namespace {

// An XDG variable counts only when it holds an absolute path; otherwise HOME plus the usual
// subfolder is used. For example, with XDG_DATA_HOME unset and HOME=/home/u the result is
// /home/u/.local/share. With no HOME there is no result, and that folder is left off the list.
std::optional<fs::path> xdg_home(const char* variable, const char* below_home) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return fs::path(value);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / below_home;
}

// The path without trailing separators or "." components, as a path's final name sees it.
std::string trim_trailing(std::string text) {
    // Repeats until neither rule applies, so "/a/b/./" becomes "/a/b/." and then "/a/b". The size
    // limits leave "/" and "/." as they are instead of cutting them to nothing.
    for (;;) {
        if (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        } else if (text.size() > 2 && text.ends_with("/.")) {
            text.resize(text.size() - 2);
        } else {
            return text;
        }
    }
}

}  // namespace

std::string display_path(const fs::path& path) {
    return utf8::to_valid_lossy(path.native());
}

Result<fs::path> canonicalize(const fs::path& path) {
    // With a null buffer realpath allocates the result; it is copied into the path and then
    // released with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(files::os_error_text(errno));
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Empty elements, which std::filesystem yields for a trailing separator, are skipped, so "/a/b/"
// is a prefix of "/a/b/c". Only whole names match: "/a/bc" does not start with "/a/b". An empty
// prefix matches every path.
bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q) {
        if (q->empty()) continue;  // a trailing separator
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *q) return false;
        ++p;
    }
    return true;
}

std::vector<fs::path> existing_roots(const std::vector<fs::path>& configured_roots) {
    std::vector<fs::path> out;
    for (const auto& root : configured_roots) {
        // stat follows links, so a root that links to an existing folder is kept, spelled as
        // configured, while a dangling one is dropped.
        struct stat st {};
        if (::stat(root.c_str(), &st) == 0) out.push_back(root);
    }
    return out;
}

std::vector<fs::path> app_protected_paths() {
    std::vector<fs::path> out;
    const auto& dirs = core::app_dirs();
    // Empty folders are skipped because an empty path is a prefix of every path in
    // path_starts_with and would protect everything.
    for (const auto& dir : {dirs.config, dirs.data, dirs.cache, core::log_dir(), dirs.state})
        if (!dir.empty()) out.push_back(dir);
    // The same folders under the executable's name, where libraries that go by the program
    // name (rather than the bundle id) keep their data.
    std::vector<std::string> names = {std::string(core::kBundleId)};
    // When the executable's stem is known and non-empty, each of the four XDG bases yields two
    // paths, one per name.
    if (auto own = core::OwnExecutable::get(); own && !own->stem().empty()) names.push_back(own->stem().string());
    for (const auto& name : names) {
        for (auto [variable, below_home] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                            {"XDG_DATA_HOME", ".local/share"},
                                            {"XDG_CACHE_HOME", ".cache"},
                                            {"XDG_STATE_HOME", ".local/state"}}) {
            if (auto base = xdg_home(variable, below_home)) out.push_back(*base / name);
        }
    }
    return out;
}

FilesystemAccess make_filesystem_access(const std::vector<fs::path>& configured_roots, bool write_enabled) {
    FilesystemAccess access;
    access.roots = existing_roots(configured_roots);
    access.protected_paths = app_protected_paths();
    // The switch sits behind a shared pointer, so every copy of this record reads the same value.
    access.write_enabled = std::make_shared<runtime::Guarded<bool>>("filesystem write", write_enabled);
    return access;
}

// Folds each code point to lower case with GLib's single-character mapping. "ß", "ſ", "İ" and the
// Latin ligatures are instead expanded to several characters, so "/Home/U/.CONFIG" and
// "/home/u/.config" give the same text.
std::string comparison_form(const fs::path& path) {
    std::string text = display_path(path);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // decode_at moves i past the code point it read; nothing else advances the loop.
        char32_t cp = utf8::decode_at(text, i);
        switch (cp) {
            // Inside the switch, continue goes on to the next code point and skips the default
            // lower-casing.
            case 0x00DF:
                out += "ss";
                continue;
            case 0x017F:
                out += "s";
                continue;
            case 0xFB00:
                out += "ff";
                continue;
            case 0xFB01:
                out += "fi";
                continue;
            case 0xFB02:
                out += "fl";
                continue;
            case 0xFB03:
                out += "ffi";
                continue;
            case 0xFB04:
                out += "ffl";
                continue;
            case 0xFB05:
            case 0xFB06:
                out += "st";
                continue;
            case 0x0130:
                out += "i\xCC\x87";
                continue;  // İ lowers to i and a combining dot
            default:
                utf8::append_code_point(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(cp))));
        }
    }
    return out;
}

bool is_protected_path(const std::vector<fs::path>& protected_paths, const fs::path& path) {
    // Both sides are folded the same way, so "/home/u/.Config/App" matches a protected
    // "/home/u/.config/app" even where the file system treats them as different names.
    fs::path folded(comparison_form(path));
    for (const auto& entry : protected_paths)
        if (path_starts_with(folded, fs::path(comparison_form(entry)))) return true;
    return false;
}

std::vector<fs::path> canonicalize_allowing_missing(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        fs::path current = path;
        std::vector<fs::path> names;
        std::optional<fs::path> resolved;
        for (;;) {
            // Climbs towards "/" until some ancestor resolves, keeping each name that did not. For
            // /home/u/.cache/app/x with only /home/u/.cache existing, it keeps "x" and "app" and
            // resolves /home/u/.cache.
            if (auto canonical = canonicalize(current)) {
                resolved = *canonical;
                break;
            }
            auto trimmed = fs::path(trim_trailing(current.string()));
            // Stops at a path with no name or no parent, such as "/" or a bare relative name, so
            // the climb always ends.
            if (!trimmed.has_filename() || !trimmed.has_parent_path() || trimmed.parent_path() == trimmed) break;
            names.push_back(trimmed.filename());
            current = trimmed.parent_path();
        }
        if (!resolved) {
            // When no ancestor resolves, the path is kept exactly as given.
            out.push_back(path);
            continue;
        }
        // The names were collected deepest first, so they are appended in reverse to rebuild the
        // tail below the resolved ancestor.
        for (auto it = names.rbegin(); it != names.rend(); ++it) *resolved /= *it;
        out.push_back(*resolved);
    }
    return out;
}

std::vector<std::string> display_roots(const std::vector<fs::path>& roots) {
    std::vector<std::string> out;
    for (const auto& root : roots) {
        auto canonical = canonicalize(root);
        // A root that fails to resolve is shown as configured rather than dropped, so there is one
        // entry per root.
        out.push_back(display_path(canonical ? *canonical : root));
    }
    return out;
}

std::expected<fs::path, ToolError> resolve_guarded_path(const std::vector<fs::path>& roots,
                                                        const std::vector<fs::path>& protected_paths,
                                                        std::string_view path_text, bool allow_missing) {
    auto denied = [](std::string text) { return std::unexpected(ToolError::access_denied(std::move(text))); };
    auto invalid = [](std::string text) { return std::unexpected(ToolError::invalid_input(std::move(text))); };

    // The system would read such a path only up to the NUL and act on a shorter one.
    if (path_text.find('\0') != std::string_view::npos) return invalid("path contains a NUL byte");
    // 1. Refused before the file system is touched, even when it would stay inside a root.
    for (std::size_t start = 0;;) {
        auto end = path_text.find('/', start);
        // Splits on "/" only: "..", "a/../b" and "x/.." are refused, while "...", "..x" and a
        // backslash-joined "a\..\b" are single names that pass. With npos, substr takes the rest
        // of the text, so the last name is checked too.
        if (path_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return denied("path traversal not allowed");
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // 2.
    std::string lossy = utf8::to_valid_lossy(path_text);
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    // Two leading separators, slashes or backslashes in any mix, are refused, as in "//host/x" or
    // "\\host\x".
    if (lossy.size() >= 2 && is_separator(lossy[0]) && is_separator(lossy[1]))
        return denied("network and device paths are not allowed");
    // 3.
    if (roots.empty()) return denied("no allowed directories configured");
    // 4.
    fs::path path(path_text);
    // Any text not starting with "/", an empty one included, is joined under the first root, so
    // "docs/a.txt" with a first root of /home/u becomes /home/u/docs/a.txt. The empty check comes
    // first so that front() is never called on an empty text.
    if (path_text.empty() || path_text.front() != '/') path = roots.front() / path;
    // 5. A dangling link is not a missing file: writing through it would land outside the guard.
    struct stat st {};
    // A path counts as missing only when the caller allows it and neither stat (link followed) nor
    // lstat (the link itself) finds it. A dangling link therefore goes to realpath below and is
    // refused there.
    bool missing = allow_missing && ::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0;
    fs::path candidate;
    if (missing) {
        // 6.
        std::string trimmed = trim_trailing(path.string());
        // trim_trailing leaves "/" for "/" or "//", which has no parent folder to create in.
        if (trimmed == "/") return invalid("path has no parent directory");
        fs::path lexical(trimmed);
        if (!lexical.has_filename()) return invalid("path has no file name");
        // Only the parent must exist. It is resolved, links included, and the new name is appended
        // as given: /home/u/link/new.txt with link pointing to /data gives /data/new.txt.
        auto parent = canonicalize(lexical.parent_path());
        if (!parent) return invalid("parent directory does not exist: " + parent.error().message);
        candidate = *parent / lexical.filename();
    } else {
        // 7.
        auto canonical = canonicalize(path);
        // Any realpath failure here, a dangling link included, is refused as denied access, not as
        // invalid input.
        if (!canonical) return denied("invalid path: " + canonical.error().message);
        candidate = *canonical;
    }
    // 8.
    for (const auto& root : roots) {
        // Roots are resolved again on each call, so a root that is a link is judged by where it
        // points now. A root that no longer resolves refuses the whole request, even when a later
        // root would hold the path.
        auto canonical_root = canonicalize(root);
        if (!canonical_root) return denied("invalid root: " + canonical_root.error().message);
        if (!path_starts_with(candidate, *canonical_root)) continue;
        // The protected folders are resolved as well, so one reached through a link, or not
        // created yet, is still caught. The first containing root decides, and only after one is
        // found.
        if (is_protected_path(canonicalize_allowing_missing(protected_paths), candidate))
            return denied("Ovra's own settings and data are not available to tools");
        return candidate;
    }
    // 9.
    return denied("path outside allowed roots: " + display_path(candidate));
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> id_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// A failed fstat yields no id, and no id is never listed.
bool listed(const std::vector<FileId>& ids, std::optional<FileId> id) {
    return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// The protected folders that exist, by identity rather than by name.
std::vector<FileId> protected_ids(const std::vector<fs::path>& protected_paths) {
    std::vector<FileId> out;
    for (const auto& path : protected_paths) {
        struct stat st {};
        // A protected folder that does not exist has no identity and is left out.
        if (::stat(path.c_str(), &st) == 0) out.emplace_back(st.st_dev, st.st_ino);
    }
    return out;
}

// Walks `components` down from `start` one folder at a time, never through a link (O_NOFOLLOW
// with O_DIRECTORY refuses a link even for O_PATH), checking every folder passed against `ids`.
std::expected<files::Fd, OpenRefusal> walk_folders(files::Fd start, const std::vector<std::string>& components,
                                                   const std::vector<FileId>& ids) {
    files::Fd current = std::move(start);
    for (const auto& name : components) {
        // Each folder is checked before going further down, and the last one after the loop, so
        // every folder from start to end is compared, start included.
        if (listed(ids, id_of(current.fd))) return std::unexpected(OpenRefusal{0, true});
        // O_PATH gives a handle only for the *at calls. A name that is a link or not a folder
        // fails here, and its errno is passed on.
        files::Fd next(::openat(current.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return std::unexpected(OpenRefusal{errno, false});
        current = std::move(next);
    }
    if (listed(ids, id_of(current.fd))) return std::unexpected(OpenRefusal{0, true});
    return current;
}

std::vector<std::string> components_of(const fs::path& relative) {
    std::vector<std::string> out;
    for (const auto& part : relative) {
        auto text = part.string();
        // Skips the "/" element and empty or "." names, so "/home/u/docs" gives "home", "u",
        // "docs".
        if (text.empty() || text == "." || text == "/") continue;
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

ToolError refusal_error(const OpenRefusal& refusal) {
    // A protected refusal carries an errno of 0, so it is tested first.
    if (refusal.protected_path)
        return ToolError::access_denied("Ovra's own settings and data are not available to tools");
    return ToolError::access_denied("invalid path: " + files::os_error_text(refusal.error));
}

std::expected<OpenedPath, OpenRefusal> open_beneath_root(const std::vector<fs::path>& roots,
                                                         const std::vector<fs::path>& protected_paths,
                                                         const fs::path& canonical) {
    std::optional<fs::path> root;
    // Uses the first root, in configured order, that resolves and holds the path; roots that fail
    // to resolve are passed over here, unlike in resolve_guarded_path.
    for (const auto& r : roots) {
        auto canonical_root = canonicalize(r);
        if (canonical_root && path_starts_with(canonical, *canonical_root)) {
            root = *canonical_root;
            break;
        }
    }
    // A path under no root is reported as ENOENT.
    if (!root) return std::unexpected(OpenRefusal{ENOENT, false});
    OpenedPath out;
    // Protected folders are identified once per call by device and inode, so both walks and
    // open_entry compare against the same list.
    out.protected_ids = protected_ids(canonicalize_allowing_missing(protected_paths));

    // The root is canonical too: no link on its way either. The folders above it are the
    // user's business and are not checked.
    files::Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top.fd < 0) return std::unexpected(OpenRefusal{errno, false});
    // Folders above the root are not compared with the protected ids. The root itself is compared,
    // as the first folder of the walk below.
    auto root_fd = walk_folders(std::move(top), components_of(*root), {});
    if (!root_fd) return std::unexpected(root_fd.error());

    // For /home/u/docs/a.txt under the root /home/u, this gives "docs" and "a.txt": the walk opens
    // docs, and the entry is named a.txt. A path equal to the root leaves nothing, so the root is
    // both parent and entry.
    auto below = components_of(canonical.lexically_relative(*root));
    if (below.empty()) {
        out.name = ".";
    } else {
        out.name = below.back();
        below.pop_back();
    }
    auto parent = walk_folders(std::move(*root_fd), below, out.protected_ids);
    if (!parent) return std::unexpected(parent.error());
    out.parent = std::move(*parent);
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is described itself, not its target, and the entry's own
    // identity is checked, so a protected folder named last is still refused.
    if (::fstatat(out.parent.fd, out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (listed(out.protected_ids, FileId{st.st_dev, st.st_ino})) return std::unexpected(OpenRefusal{0, true});
        out.entry = st;
    } else if (errno != ENOENT) {
        return std::unexpected(OpenRefusal{errno, false});
    }
    return out;
}

bool is_protected_file(const OpenedPath& opened, int fd) {
    return listed(opened.protected_ids, id_of(fd));
}

std::expected<files::Fd, OpenRefusal> open_entry(const OpenedPath& opened, int flags) {
    // O_NOFOLLOW makes opening a link found at the name fail instead of following it.
    files::Fd fd(::openat(opened.parent.fd, opened.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.fd < 0) return std::unexpected(OpenRefusal{errno, false});
    // Whatever is at the name now may have replaced what was checked a moment ago.
    if (is_protected_file(opened, fd.fd)) return std::unexpected(OpenRefusal{0, true});
    return fd;
}

}  // namespace ovra::tools::path_guard
