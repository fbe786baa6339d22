/*
 * Unpacks a gzip-compressed tar archive into a new folder and refuses entries that would land
 * outside it. unpack_tar_gz creates the target, opens the file through zlib and hands the stream
 * to unpack. unpack reads 512-byte headers in order, folds long-name and pax records into the next
 * entry, writes files and folders at once and collects symbolic links. Only after the last header
 * does LinkResolver check all links together, since one may lead through another that comes later;
 * then the links are created. Any failure after the target is created removes it.
 */
#include "updater/archive.hpp"

#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovra::updater {

namespace fs = std::filesystem;

namespace {

// Tar's unit: every header and every data area is a multiple of this many bytes.
constexpr std::size_t kBlock = 512;

// Closes the zlib stream on leaving scope, which also closes the descriptor handed to gzdopen.
struct Gz {
    gzFile file = nullptr;
    ~Gz() {
        if (file) gzclose(file);
    }
};

// gzread takes an unsigned count, so large reads go in pieces of at most 1 MiB; a result of 0 (end
// of data) or below (error) before n bytes arrive means the archive ended early.
Result<void> read_exact(gzFile gz, char* out, std::size_t n) {
    while (n > 0) {
        unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n, 1 << 20));
        int got = gzread(gz, out, chunk);
        if (got <= 0) return fail("the archive is truncated or corrupt");
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

// Header text fields are NUL-padded but need no NUL when full: the text ends at the first NUL or
// after n bytes.
std::string field(const char* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != '\0') ++len;
    return std::string(p, len);
}

// Leading spaces and NULs are skipped, then octal digits are read, then only spaces or NULs may
// follow: "0000644\0" gives 420 and an all-NUL field gives 0. The check before each digit keeps
// value * 8 within 64 bits.
Result<std::uint64_t> octal(const char* p, std::size_t n) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (value > (UINT64_MAX >> 3)) return fail("the archive has an invalid header");
        value = value * 8 + static_cast<std::uint64_t>(p[i] - '0');
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return fail("the archive has an invalid header");
    return value;
}

// The stored sum is the byte total of the header with its own eight checksum bytes counted as
// spaces; a header otherwise all zero sums to 8 × 32 = 256.
bool checksum_ok(const char* header) {
    auto stored = octal(header + 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    return sum == *stored;
}

// The entry's name as a relative path of plain components, or an error when it could leave
// the target.
Result<fs::path> safe_name(std::string name) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    // A name that is empty or "." after trimming, such as "./", yields an empty path, and each
    // caller decides whether that is allowed.
    if (name.empty() || name == ".") return fs::path();
    if (name.front() == '/') return fail("archive entry has an absolute name: " + name);
    fs::path out;
    // Any ".." component is refused, even in "a/../b", which would stay inside; "." components are
    // dropped, so "./a/./b/" becomes "a/b".
    for (const auto& part : fs::path(name)) {
        if (part == "..") return fail("archive entry leaves the install folder: " + name);
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

// Where every link of the archive leads once unpacked: each target is followed component by
// component as the kernel would, through the other links of the archive, so that a chain
// ("d -> .", then "e -> d/..") is judged by where it ends and not by its own text alone.
class LinkResolver {
public:
    // Holds a reference: the map must outlive the resolver.
    explicit LinkResolver(const std::map<std::string, std::string>& links) : m_links(links) {}

    // Whether the link named `name` ends inside the unpacked folder.
    Result<void> check(const fs::path& name) {
        // The walk starts in the link's own folder, where a relative target is resolved from, and
        // the hop count restarts for each link; the name must be a key of the map or at throws.
        std::vector<std::string> at;
        for (const auto& part : name.parent_path()) at.push_back(part.string());
        m_hops = 0;
        return follow(at, m_links.at(name.string()), name.string());
    }

private:
    static constexpr int kMaxHops = 40;

    // Moves `at` through the target's components. For e -> "d/.." with d -> ".": at starts empty,
    // "d" is a link whose target "." leaves at empty, and the following ".." has nowhere to go and
    // fails.
    Result<void> follow(std::vector<std::string>& at, const std::string& target, const std::string& name) {
        if (target.empty() || target.front() == '/')
            return fail("archive link points outside the install folder: " + name);
        for (const auto& part : fs::path(target)) {
            std::string component = part.string();
            if (component.empty() || component == ".") continue;
            if (component == "..") {
                if (at.empty()) return fail("archive link points outside the install folder: " + name);
                at.pop_back();
                continue;
            }
            std::string key;
            // The key joins the current folders with '/', the same form the map's keys get from
            // fs::path::string.
            for (const auto& dir : at) key += dir + "/";
            key += component;
            auto link = m_links.find(key);
            // A component that names no link is taken as a folder; it is not checked against the
            // archive's files.
            if (link == m_links.end()) {
                at.push_back(component);
                continue;
            }
            // The count spans all nested calls of one check, so a 41st hop fails whether the links
            // loop or merely chain.
            if (++m_hops > kMaxHops) return fail("archive links form a loop: " + name);
            if (auto inside = follow(at, link->second, name); !inside) return inside;
        }
        return {};
    }

    const std::map<std::string, std::string>& m_links;
    int m_hops = 0;
};

// Pax records "len key=value\n"; only the names matter here.
void read_pax(const std::string& data, std::optional<std::string>& path, std::optional<std::string>& linkpath) {
    // The length counts the whole record, digits and newline included: for "12 path=a/b\n" len is
    // 12 and record is "path=a/b". A malformed record ends parsing silently, keeping what was
    // found.
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t space = data.find(' ', pos);
        if (space == std::string::npos) return;
        std::size_t len = 0;
        try {
            len = std::stoul(data.substr(pos, space - pos));
        } catch (...) {
            return;
        }
        // A zero length would never advance pos; a length past the data would read beyond it.
        if (len == 0 || pos + len > data.size()) return;
        std::string record = data.substr(space + 1, pos + len - space - 2);
        std::size_t eq = record.find('=');
        if (eq != std::string::npos) {
            std::string key = record.substr(0, eq);
            // A pax path or linkpath fills the same slots as GNU long names, so the last record
            // before an entry wins.
            if (key == "path") path = record.substr(eq + 1);
            if (key == "linkpath") linkpath = record.substr(eq + 1);
        }
        pos += len;
    }
}

// Builds folders one component at a time below root; an existing component is accepted only when
// lstat shows a real folder, so a file or symbolic link in the way is refused rather than
// followed.
Result<void> make_dirs(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    for (const auto& part : rel) {
        at /= part;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(files::os_error_text(errno));
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail("archive entry is not a folder: " + rel.string());
    }
    return {};
}

Result<void> write_file(gzFile gz, const fs::path& path, std::uint64_t size, bool executable) {
    // O_EXCL makes a second entry with the same name fail instead of overwriting, and O_NOFOLLOW
    // refuses a final symbolic link; the mode is reduced by the umask as usual for open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd < 0) return fail("could not create " + path.string() + ": " + files::os_error_text(errno));
    std::vector<char> buffer(1 << 16);
    std::uint64_t left = size;
    Result<void> result;
    while (left > 0 && result) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        result = read_exact(gz, buffer.data(), n);
        if (!result) break;
        // write may store fewer bytes than asked, so the rest of the buffer is written in a loop,
        // and EINTR retries.
        for (std::size_t off = 0; off < n;) {
            ssize_t w = ::write(fd, buffer.data() + off, n - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                result = fail(files::os_error_text(errno));
                break;
            }
            off += static_cast<std::size_t>(w);
        }
        left -= n;
    }
    // Data is flushed to disk before the descriptor is closed; the first error met is the one
    // returned.
    if (result && ::fsync(fd) != 0) result = fail(files::os_error_text(errno));
    ::close(fd);
    return result;
}

// Reads and drops size bytes, for block padding and for data of entries that keep none.
Result<void> skip(gzFile gz, std::uint64_t size) {
    std::vector<char> buffer(kBlock);
    for (std::uint64_t left = size; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        if (auto ok = read_exact(gz, buffer.data(), n); !ok) return std::unexpected(std::move(ok).error());
        left -= n;
    }
    return {};
}

Result<std::string> read_data(gzFile gz, std::uint64_t size) {
    // Metadata records are held whole in memory, so they are capped at 1 MiB.
    if (size > (1u << 20)) return fail("the archive has an oversized header");
    std::string data(size, '\0');
    if (auto ok = read_exact(gz, data.data(), size); !ok) return std::unexpected(std::move(ok).error());
    return data;
}

Result<void> unpack(gzFile gz, const fs::path& target, const UnpackLimits& limits) {
    struct Link {
        fs::path name;
        std::string to;
    };
    // links keeps symbolic links in archive order for creation; link_targets maps the same names
    // to their targets for LinkResolver and catches a name given twice.
    std::vector<Link> links;
    std::map<std::string, std::string> link_targets;  // link name -> target text
    std::optional<std::string> long_name, long_link;
    std::uint64_t total = 0;
    char header[kBlock];
    for (;;) {
        if (auto ok = read_exact(gz, header, kBlock); !ok) return std::unexpected(std::move(ok).error());
        // Reading stops at the first all-zero block; nothing after it is read.
        if (std::all_of(header, header + kBlock, [](char c) { return c == '\0'; })) break;
        if (!checksum_ok(header)) return fail("the archive has an invalid header");
        // Size and mode are octal text at fixed ustar header offsets.
        OVRA_TRY(std::uint64_t size, octal(header + 124, 12));
        OVRA_TRY(std::uint64_t mode, octal(header + 100, 8));
        // Data is padded to whole blocks: size 1000 gives 1024, 512 stays 512 and 0 stays 0.
        std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        char type = header[156];

        // GNU long name ('L') and long link ('K') entries and pax extended ('x') and global ('g')
        // headers carry metadata in their data; global headers are read but not applied.
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            OVRA_TRY(std::string data, read_data(gz, size));
            if (auto skipped = skip(gz, padded - size); !skipped) return std::unexpected(std::move(skipped).error());
            if (type == 'L') long_name = field(data.data(), data.size());
            if (type == 'K') long_link = field(data.data(), data.size());
            if (type == 'x') read_pax(data, long_name, long_link);
            continue;
        }

        std::string name = long_name ? *long_name : field(header, 100);
        // Without a long name, a ustar header's non-empty prefix is joined in front: prefix
        // "opt/app" and name "bin/x" give "opt/app/bin/x".
        if (!long_name && std::memcmp(header + 257, "ustar", 5) == 0 && header[345] != '\0')
            name = field(header + 345, 155) + "/" + name;
        std::string link_to = long_link ? *long_link : field(header + 157, 100);
        // Pending long names apply to one entry only.
        long_name.reset();
        long_link.reset();
        OVRA_TRY(fs::path rel, safe_name(name));

        switch (type) {
            // '0', NUL and '7' are all written as regular files.
            case '0':
            case '\0':
            case '7': {
                if (rel.empty()) return fail("archive entry has an empty name");
                // Only regular files' declared sizes count, summed before each is written, so an
                // entry that would pass the limit fails before its bytes are read.
                total += size;
                if (total > limits.max_total_bytes) return fail("the archive unpacks to more than allowed");
                if (auto dirs = make_dirs(target, rel.parent_path()); !dirs)
                    return std::unexpected(std::move(dirs).error());
                // Any execute bit in the mode gives 0755, else 0644; no other mode bits are kept.
                if (auto written = write_file(gz, target / rel, size, (mode & 0111) != 0); !written)
                    return std::unexpected(std::move(written).error());
                if (auto rest = skip(gz, padded - size); !rest) return std::unexpected(std::move(rest).error());
                break;
            }
            case '5': {
                // A folder named "." gives an empty rel, for which make_dirs does nothing; any
                // data the entry declares is skipped.
                if (auto dirs = make_dirs(target, rel); !dirs) return std::unexpected(std::move(dirs).error());
                if (auto rest = skip(gz, padded); !rest) return std::unexpected(std::move(rest).error());
                break;
            }
            case '2': {
                // Refusals that need only the link text; relative targets are judged later by
                // LinkResolver.
                if (rel.empty() || link_to.empty() || link_to.front() == '/')
                    return fail("archive link points outside the install folder: " + name);
                // emplace fails for a link name already seen; a link sharing a name with a file or
                // folder fails later, when symlink finds the name taken.
                if (!link_targets.emplace(rel.string(), link_to).second)
                    return fail("could not create " + rel.string() + ": the archive names it twice");
                links.push_back({rel, link_to});
                if (auto rest = skip(gz, padded); !rest) return std::unexpected(std::move(rest).error());
                break;
            }
            default:
                // Every other type, hard links included, ends the unpack with an error.
                return fail("archive entry of an unsupported kind: " + name);
        }
    }
    // Only now is every link known: a link may lead through one that comes later.
    LinkResolver resolver(link_targets);
    // Every link is checked before any is created, so a refused link leaves no links on disk.
    for (const auto& link : links)
        if (auto inside = resolver.check(link.name); !inside) return inside;
    for (const auto& link : links) {
        if (auto dirs = make_dirs(target, link.name.parent_path()); !dirs)
            return std::unexpected(std::move(dirs).error());
        // The target text is stored exactly as written in the archive.
        if (::symlink(link.to.c_str(), (target / link.name).c_str()) != 0)
            return fail("could not create " + link.name.string() + ": " + files::os_error_text(errno));
    }
    return {};
}

}  // namespace

Result<void> unpack_tar_gz(const fs::path& archive, const fs::path& target, const UnpackLimits& limits) {
    // mkdir fails when target exists, and that failure returns before the cleanup below, so an
    // existing folder is left untouched.
    if (::mkdir(target.c_str(), 0755) != 0)
        return fail("could not create " + target.string() + ": " + files::os_error_text(errno));
    Result<void> result;
    {
        // The stream is closed at the end of this block, before remove_all runs.
        Gz gz;
        int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            result = fail("could not open the archive: " + files::os_error_text(errno));
        } else if (!(gz.file = gzdopen(fd, "rb"))) {
            ::close(fd);
            // On success gzdopen takes over fd and gzclose closes it; on failure fd was closed by
            // hand above.
            result = fail("could not open the archive");
        } else {
            result = unpack(gz.file, target, limits);
        }
    }
    // Any failure after the folder was made removes it with everything unpacked so far; ec keeps a
    // removal error from replacing the unpack error.
    if (!result) {
        std::error_code ec;
        fs::remove_all(target, ec);
    }
    return result;
}

}  // namespace ovra::updater
