/*
 * Tests the filesystem tools (search, read, write, edit) against a fresh canonical directory whose
 * root holds docs and app-data, with app-data marked as a protected path. Most tests call
 * run_filesystem_tool directly and synchronously with the fixture's access object. Connector-level
 * behaviour such as the tool list, the write switch, status, hints and descriptions goes through
 * make_filesystem_connector. Failures are compared as the text that write_tool_error produces. The
 * last test checks the free helpers for image type sniffing and glob patterns.
 */
#include "tools/connectors/filesystem/filesystem_connector.hpp"

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <stdexcept>

using namespace ovra::tools;
using namespace ovra::tools::connectors::filesystem;
namespace fs = std::filesystem;
using ovra::json::Json;

namespace {

class FilesystemTools : public ::testing::Test {
protected:
    // Writing is enabled and m_root is the only root; app-data is protected below, so tools must
    // refuse it even though it is inside the root.
    void SetUp() override {
        auto dir = ovra::test::fresh_test_dir("ovra-fs");
        fs::create_directories(dir / "root/docs");
        fs::create_directories(dir / "root/app-data");
        m_dir = fs::canonical(dir);
        m_root = m_dir / "root";
        m_access = path_guard::make_filesystem_access({m_root}, true);
        m_access.protected_paths = {m_root / "app-data"};
    }
    void TearDown() override {
        ovra::files::testing::set_before_rename_hook(nullptr);
        fs::remove_all(m_dir);
    }

    void write(const fs::path& relative, const std::string& bytes) {
        // Binary mode writes NUL bytes and invalid UTF-8 exactly as given.
        std::ofstream(m_root / relative, std::ios::binary) << bytes;
    }
    std::string read(const fs::path& relative) { return *ovra::files::read(m_root / relative); }
    ToolResult call(std::string_view tool, const Json& input) { return run_filesystem_tool(m_access, tool, input); }
    std::string error_of(std::string_view tool, const Json& input) {
        auto got = call(tool, input);
        // A success becomes a marked string, so an expected error that does not happen shows up as
        // a clear mismatch.
        if (got) return "unexpected success: " + got->dump();
        return write_tool_error(got.error());
    }
    std::vector<std::string> names(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& r : answer["results"]) out.push_back(r["name"]);
        // Sorted because the tests do not depend on the order in which results come back.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path m_dir, m_root;
    path_guard::FilesystemAccess m_access;
};

TEST_F(FilesystemTools, NameSearchIsACaseSensitiveGlob) {
    write("docs/Q3-report.pdf", "");
    write("docs/Report.pdf", "");
    write("docs/a.pdf", "");
    write("app-data/report-secret", "");
    struct Case {
        std::string query;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"report", {"Q3-report.pdf"}},
        {"*.PDF", {}},
        {"*.pdf", {"Q3-report.pdf", "Report.pdf", "a.pdf"}},
        {"?.pdf", {"a.pdf"}},
        {"[QR]*", {"Q3-report.pdf", "Report.pdf"}},
        {"[!QR]*.pdf", {"a.pdf"}},
        {"docs", {"docs"}},
    };
    for (const auto& c : cases) {
        auto got = call("fs_search", {{"query", c.query}});
        ASSERT_TRUE(got.has_value()) << c.query;
        EXPECT_EQ(names(*got), c.want) << c.query;
        EXPECT_EQ((*got)["count"], c.want.size());
    }
    auto one = call("fs_search", {{"query", "a.pdf"}});
    // Result paths are absolute, under the root.
    EXPECT_EQ((*one)["results"][0]["path"], (m_root / "docs/a.pdf").string());
}

TEST_F(FilesystemTools, SearchLimitsAndErrors) {
    // Sixty files named f0 to f59.
    for (int i = 0; i < 60; ++i) write("docs/f" + std::to_string(i) + ".txt", "");
    // max_results 0 gives an empty answer, 500 is capped at 50, and a missing or negative value
    // gives 20; "f1" under docs matches f1 and f10 to f19, which is 11.
    EXPECT_EQ(*call("fs_search", {{"query", "f"}, {"max_results", 0}}),
              (Json{{"count", 0}, {"results", Json::array()}}));
    EXPECT_EQ((*call("fs_search", {{"query", "f"}, {"max_results", 500}}))["count"], 50);
    EXPECT_EQ((*call("fs_search", {{"query", "f"}}))["count"], 20);
    EXPECT_EQ((*call("fs_search", {{"query", "f"}, {"max_results", -3}}))["count"], 20);
    EXPECT_EQ((*call("fs_search", {{"query", "f1"}, {"root", "docs"}}))["count"], 11);

    struct Case {
        Json input;
        std::string want;
    };
    // An unclosed bracket is a glob syntax error; root must be an existing directory inside an
    // allowed root and outside protected paths.
    const Case cases[] = {
        {{{"mode", "name"}}, "invalid input: query is required"},
        {{{"query", "[abc"}},
         "invalid input: invalid glob pattern: Pattern syntax error near position 1: invalid range pattern"},
        {{{"query", "x"}, {"mode", "regex"}}, "invalid input: unsupported search mode: regex"},
        {{{"query", "x"}, {"root", "docs/f1.txt"}},
         "invalid input: search root is not a directory: " + (m_root / "docs/f1.txt").string()},
        {{{"query", "x"}, {"root", "../"}}, "access denied: path traversal not allowed"},
        {{{"query", "x"}, {"root", "app-data"}},
         "access denied: Ovra's own settings and data are not available to tools"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("fs_search", c.input), c.want) << c.input.dump();
    m_access.roots.clear();
    // Clearing the roots makes every search fail before any path is checked.
    EXPECT_EQ(error_of("fs_search", {{"query", "x"}}), "access denied: no allowed directories configured");
}

TEST_F(FilesystemTools, ContentSearchFindsLinesCaseInsensitively) {
    // The match is case-insensitive and line numbers count CRLF as one line end. The file with a
    // NUL byte, the file with invalid UTF-8 (even its later valid lines), the symlink and the
    // protected file are all left out, giving 2 results.
    write("docs/notes.txt", "first line\r\nThe Budget is HERE\nnothing\nbudget again");
    write("docs/binary.dat", std::string("budget\0budget", 13));
    write("docs/broken.txt", "no match\n\xff\xfe budget\nbudget after the bad line");
    write("app-data/secret.txt", "budget");
    fs::create_symlink(m_root / "docs/notes.txt", m_root / "docs/link.txt");
    auto got = call("fs_search", {{"query", "BUDGET"}, {"mode", "content"}});
    ASSERT_TRUE(got.has_value());
    Json want = {{"count", 2},
                 {"results",
                  {{{"line", 2}, {"path", (m_root / "docs/notes.txt").string()}, {"snippet", "The Budget is HERE"}},
                   {{"line", 4}, {"path", (m_root / "docs/notes.txt").string()}, {"snippet", "budget again"}}}}};
    EXPECT_EQ(*got, want);
}

TEST_F(FilesystemTools, ContentSnippetIsAWindowAroundTheMatch) {
    // The 2000-byte line has the needle at byte 1000; the snippet starts 250 bytes before it and
    // is 500 bytes long, so bytes 750 to 1249.
    std::string line = std::string(1000, 'a') + "needle" + std::string(994, 'b');
    write("long.txt", line);
    auto got = call("fs_search", {{"query", "needle"}, {"mode", "content"}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["results"][0]["snippet"], line.substr(750, 500));
    // Boundaries move to whole characters: back at the start, forward at the end.
    std::string wide = "\xC3\xA9" + std::string(249, 'x') + "match" + std::string(243, 'y') + "\xE2\x82\xAC" + "z";
    auto snippet = snippet_window(wide, 251);
    EXPECT_TRUE(snippet.starts_with("\xC3\xA9x"));
    EXPECT_TRUE(snippet.ends_with("y\xE2\x82\xAC"));
    EXPECT_EQ(snippet.size(), 502u);
    // A line shorter than the window comes back whole.
    EXPECT_EQ(snippet_window("short match", 6), "short match");
}

TEST_F(FilesystemTools, ReadsTextRangesBinaryAndWholeFiles) {
    write("docs/t.txt", "hello world");
    write("docs/b.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write("docs/p.pdf", "%PDF-1.7 text");
    // With only start given, the read runs to the end of the file, bytes 6 to 11 of the 11.
    auto text = call("fs_read", {{"path", "docs/t.txt"}, {"start", 6}});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, (Json{{"binary", false},
                           {"content", "world"},
                           {"encoding", "utf-8"},
                           {"end", 11},
                           {"path", (m_root / "docs/t.txt").string()},
                           {"size", 11},
                           {"start", 6}}));
    // An absolute path under the root is accepted as well as a relative one.
    auto range = call("fs_read", {{"path", (m_root / "docs/t.txt").string()}, {"start", 0}, {"end", 5}});
    EXPECT_EQ((*range)["content"], "hello");
    // The PNG bytes are not valid text, so the raw content comes back base64-encoded.
    auto binary = call("fs_read", {{"path", "docs/b.bin"}});
    EXPECT_EQ((*binary)["encoding"], "base64");
    EXPECT_EQ((*binary)["content"], ovra::base64::encode(read("docs/b.bin")));

    // format file with a range covering all 16 bytes counts as a whole-file read; the type is
    // found from the content and file_id is a 36-character string.
    auto whole = call("fs_read", {{"path", "docs/b.bin"}, {"format", "file"}, {"start", 0}, {"end", 16}});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ((*whole)["mime_type"], "image/png");
    EXPECT_EQ((*whole)["binary"], true);
    EXPECT_EQ((*whole)["name"], "b.bin");
    EXPECT_EQ((*whole)["type"], "ovra_file");
    EXPECT_EQ((*whole)["file_id"].get<std::string>().size(), 36u);
    EXPECT_EQ((*call("fs_read", {{"path", "docs/p.pdf"}, {"format", "file"}}))["mime_type"], "application/pdf");
    auto plain = call("fs_read", {{"path", "docs/t.txt"}, {"format", "file"}});
    // Plain text that is not a known image or PDF gets application/octet-stream, with binary false
    // and the data still base64-encoded.
    EXPECT_EQ((*plain)["mime_type"], "application/octet-stream");
    EXPECT_EQ((*plain)["binary"], false);
    EXPECT_EQ((*plain)["data"], ovra::base64::encode("hello world"));

    struct Case {
        Json input;
        std::string want;
    };
    // format file refuses a partial range, here an end of 10 on an 11-byte file.
    const Case cases[] = {
        {{{"start", 0}}, "invalid input: path is required"},
        {{{"path", "docs"}}, "invalid input: not a file: " + (m_root / "docs").string()},
        {{{"path", "docs/none"}}, "access denied: invalid path: No such file or directory (os error 2)"},
        {{{"path", "docs/t.txt"}, {"start", 5}, {"end", 4}}, "invalid input: end must be >= start"},
        {{{"path", "docs/t.txt"}, {"format", "text"}}, "invalid input: format must be raw or file"},
        {{{"path", "docs/t.txt"}, {"format", "file"}, {"end", 10}},
         "invalid input: File processing requires a whole file; omit start and end."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("fs_read", c.input), c.want) << c.input.dump();
}

TEST_F(FilesystemTools, ReadsAreCappedAtFiveMebibytes) {
    // The file is 10 MiB; a raw read returns only the first 5242880 bytes (5 MiB) while size
    // reports the full length.
    write("big.txt", std::string(10 * 1024 * 1024, 'z'));
    auto raw = call("fs_read", {{"path", "big.txt"}});
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ((*raw)["content"].get<std::string>().size(), 5242880u);
    EXPECT_EQ((*raw)["end"], 5242880);
    EXPECT_EQ((*raw)["size"], 10 * 1024 * 1024);
    // format file refuses the oversized file rather than cutting it.
    EXPECT_EQ(error_of("fs_read", {{"path", "big.txt"}, {"format", "file"}}),
              "invalid input: File exceeds the 5 MiB desktop read limit.");
}

TEST_F(FilesystemTools, WritesCreateOrReplaceAtomically) {
    auto created = call("fs_write", {{"path", "docs/new.txt"}, {"content", "fresh"}});
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(*created, (Json{{"bytes_written", 5}, {"created", true}, {"path", (m_root / "docs/new.txt").string()}}));
    EXPECT_EQ(read("docs/new.txt"), "fresh");

    ::chmod((m_root / "docs/new.txt").c_str(), 0751);
    auto replaced = call("fs_write", {{"path", "docs/new.txt"}, {"content", "again"}});
    EXPECT_EQ((*replaced)["created"], false);
    EXPECT_EQ(read("docs/new.txt"), "again");
    struct stat st {};
    ::stat((m_root / "docs/new.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    // A write that dies half way leaves the user's file as it was.
    ovra::files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("crash"); });
    EXPECT_THROW((void)call("fs_write", {{"path", "docs/new.txt"}, {"content", "lost"}}), std::runtime_error);
    ovra::files::testing::set_before_rename_hook(nullptr);
    EXPECT_EQ(read("docs/new.txt"), "again");

    struct Case {
        Json input;
        std::string want;
    };
    // 5242881 bytes is one over the limit. The NUL case must be refused and must not create
    // docs/new, which is checked after the loop.
    const Case cases[] = {
        {{{"content", "x"}}, "invalid input: path is required"},
        {{{"path", "docs/x"}}, "invalid input: content is required"},
        {{{"path", "docs/x"}, {"content", std::string(5242881, 'x')}},
         "invalid input: content exceeds 5242880 byte limit"},
        {{{"path", "missing/x.txt"}, {"content", "x"}},
         "invalid input: parent directory does not exist: No such file or directory (os error 2)"},
        {{{"path", "docs"}, {"content", "x"}}, "invalid input: not a file: " + (m_root / "docs").string()},
        {{{"path", std::string("docs/new\0.txt", 13)}, {"content", "x"}}, "invalid input: path contains a NUL byte"},
        {{{"path", "app-data/x"}, {"content", "x"}},
         "access denied: Ovra's own settings and data are not available to tools"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("fs_write", c.input), c.want);
    EXPECT_FALSE(fs::exists(m_root / "docs/new")) << "a NUL byte must not cut the name short";
}

TEST_F(FilesystemTools, WriteSwitchGuardsWritingAndTheToolList) {
    write("docs/t.txt", "x");
    // A new connector is built on each call, so the list reflects the switch's current value.
    auto listed = [&] {
        std::vector<std::string> out;
        for (const auto& t : make_filesystem_connector(m_access)->tools()) out.push_back(t.name);
        return out;
    };
    EXPECT_EQ(listed(), (std::vector<std::string>{"fs_search", "fs_read", "fs_write", "fs_edit"}));
    **m_access.write_enabled->lock() = false;
    EXPECT_EQ(listed(), (std::vector<std::string>{"fs_search", "fs_read"}));
    EXPECT_EQ(error_of("fs_write", {{"path", "docs/t.txt"}, {"content", "y"}}),
              "access denied: file editing is disabled in Ovra settings");
    EXPECT_EQ(error_of("fs_edit", {{"path", "docs/t.txt"}, {"old_string", "x"}, {"new_string", "y"}}),
              "access denied: file editing is disabled in Ovra settings");
    // A poisoned switch gives its own error, and the file is still unchanged.
    m_access.write_enabled->poison();
    EXPECT_EQ(error_of("fs_write", {{"path", "docs/t.txt"}, {"content", "y"}}),
              "access denied: Filesystem write permissions are unavailable.");
    EXPECT_EQ(read("docs/t.txt"), "x");
}

TEST_F(FilesystemTools, EditsReplaceStrings) {
    struct Case {
        const char* name;
        std::string before;
        std::string old_string;
        std::string new_string;
        bool replace_all;
        std::string after;
        int replacements;
    };
    // Replacements run left to right without overlap ("aaaa" with "aa" gives 2). An empty
    // old_string inserts at the start, or with replace_all at every character boundary, so "aé"
    // gets 3 insertions, not 4 for its 3 bytes.
    const Case cases[] = {
        {"first only", "a-a-a", "a", "b", false, "b-a-a", 1},
        {"all, non-overlapping", "aaaa", "aa", "x", true, "xx", 2},
        {"empty pattern at the start", "ab", "", "_", false, "_ab", 1},
        {"empty pattern everywhere", "a\xC3\xA9", "", "_", true, "_a_\xC3\xA9_", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("e.txt", c.before);
        auto got = call("fs_edit", {{"path", "e.txt"},
                                    {"old_string", c.old_string},
                                    {"new_string", c.new_string},
                                    {"replace_all", c.replace_all}});
        ASSERT_TRUE(got.has_value()) << write_tool_error(got.error());
        EXPECT_EQ(read("e.txt"), c.after);
        EXPECT_EQ((*got)["replacements"], c.replacements);
        // bytes_written is the size of the whole edited file, not of the inserted text.
        EXPECT_EQ((*got)["bytes_written"], c.after.size());
    }
    write("e.txt", "abc");
    EXPECT_EQ(error_of("fs_edit", {{"path", "e.txt"}, {"old_string", "zz"}, {"new_string", "y"}}),
              "invalid input: old_string was not found in file");
    EXPECT_EQ(error_of("fs_edit", {{"path", "e.txt"}, {"old_string", "a"}}), "invalid input: new_string is required");
    // "replace_all": "true" (a string) is not true: only the first occurrence goes.
    write("e.txt", "aa");
    (void)call("fs_edit", {{"path", "e.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", "true"}});
    EXPECT_EQ(read("e.txt"), "ba");
    // A file that is not valid UTF-8 is refused and left as it was.
    write("bad.txt", "ok \xff");
    EXPECT_EQ(error_of("fs_edit", {{"path", "bad.txt"}, {"old_string", "ok"}, {"new_string", "no"}}),
              "execution failed: stream did not contain valid UTF-8");
    EXPECT_EQ(read("bad.txt"), "ok \xff");
    // Replacing the first 'a' of 5242880 with "bb" gives 5242881 bytes, one over the limit.
    write("grow.txt", std::string(5242880, 'a'));
    EXPECT_EQ(error_of("fs_edit", {{"path", "grow.txt"}, {"old_string", "a"}, {"new_string", "bb"}}),
              "invalid input: edited content exceeds 5242880 byte limit");
}

TEST_F(FilesystemTools, DescriptorStatusAndHints) {
    auto connector = make_filesystem_connector(m_access);
    // A connector with a root has no status; with no roots it asks for a folder.
    EXPECT_EQ(connector->status(), std::nullopt);
    EXPECT_EQ(make_filesystem_connector(path_guard::make_filesystem_access({}, true))->status(),
              "Add a folder to grant access");
    EXPECT_EQ(connector->descriptor().display_name, "Filesystem");
    EXPECT_FALSE(connector->tool_hints("fs_read").changes_files);
    EXPECT_TRUE(connector->tool_hints("fs_write").changes_files);
    // A tool name the connector does not know is treated as one that changes files.
    EXPECT_TRUE(connector->tool_hints("anything").changes_files);
    auto tools = connector->tools();
    // The descriptions list the allowed roots and say how relative paths are resolved.
    EXPECT_EQ(tools[0].description,
              "Search for files by name pattern or content. Allowed directories:\n- " + m_root.string() +
                  "\nUse `root` to limit the search to a subdirectory of one allowed root. Omit `root` to search all "
                  "allowed directories. Paths may be absolute (under an allowed root) or relative to the first "
                  "allowed root.");
    EXPECT_EQ(tools[1].input_schema["properties"]["path"]["description"],
              "File path under one of the allowed directories: " + m_root.string() +
                  ". Absolute paths must stay within an allowed root; otherwise they are resolved relative to " +
                  m_root.string() + ".");
    // Calling through the connector, not run_filesystem_tool, still reports an unknown tool name
    // as an error.
    auto through_pool = ovra::runtime::block_on(connector->call("fs_delete", Json::object()));
    EXPECT_EQ(write_tool_error(through_pool.error()), "unknown tool: fs_delete");
}

// WebP needs the full "WEBP" tag at byte 8, so the 11-byte head is not recognized; a PDF head is
// not an image and gives no type.
TEST(FilesystemHelpers, ImageTypesByContent) {
    struct Case {
        std::string head;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a..", "image/gif"},
        {"BM....", "image/bmp"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
        {"%PDF-1.4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(image_mime_type(c.head), c.want) << c.head;
    // A ']' right after '[' is a literal member, so "[]]x" is valid, while "a[!" leaves the class
    // unclosed.
    EXPECT_FALSE(glob_pattern_error("[]]x").has_value());
    EXPECT_TRUE(glob_pattern_error("a[!").has_value());
    // A backslash in the pattern matches a literal backslash instead of escaping the next
    // character.
    EXPECT_TRUE(glob_matches("a\\b*", "a\\bc"));
}

}  // namespace
