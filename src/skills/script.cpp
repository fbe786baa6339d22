/*
 * Turns a script request into the shell tool's input. prepare_skill_script holds the cache lock
 * for its whole run and checks account, bundle, revision, paths and arguments. It then resolves
 * the bundle folder and the script with canonical_path and requires the script to lie inside the
 * bundle by inside. interpreter_for picks the program from the requested name, and
 * expand_skill_placeholders fills the two placeholders in each argument.
 */
#include "skills/script.hpp"

#include "common/utf8.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace ovra::skills {
namespace {

// Resolves links and dot components; any error, such as a missing file, gives nothing instead of
// throwing.
std::optional<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// Compares whole components, so root /a/b contains /a/b/x and /a/b itself but not /a/bc.
bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

// Each search resumes after the inserted text, so a replacement that itself contains from is not
// expanded again.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> interpreter_for(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // A dot at index 0 is a hidden name such as ".py", with no extension; "a.tar.py" uses the last
    // dot and gives python3. Matching is case-sensitive, so "RUN.PY" finds nothing.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view extension = file_name.substr(dot + 1);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable{{
        {"bash", "bash"},
        {"sh", "sh"},
        {"zsh", "zsh"},
        {"py", "python3"},
        {"js", "node"},
        {"mjs", "node"},
        {"cjs", "node"},
        {"rb", "ruby"},
        {"pl", "perl"},
        {"ps1", "pwsh"},
    }};
    for (const auto& [ext, program] : kTable)
        if (ext == extension) return std::string(program);
    return std::nullopt;
}

bool check_script_args(const std::vector<std::string>& args) {
    // Exactly 256 arguments, or an argument of exactly 131072 bytes, is still accepted.
    if (args.size() > 256) return true;
    for (const auto& arg : args)
        if (arg.size() > 131'072 || arg.find('\0') != std::string::npos) return true;
    return false;
}

std::string expand_skill_placeholders(std::string argument, const std::string& root, const std::string& skill_dir) {
    replace_all(argument, "${CLAUDE_PLUGIN_ROOT}", root);
    replace_all(argument, "${CLAUDE_SKILL_DIR}", skill_dir);
    return argument;
}

Result<PreparedScript> prepare_skill_script(SkillCache& cache, const std::optional<std::string>& active,
                                            const std::string& account_id, const ScriptRequest& request) {
    OVRA_TRY(auto contents, cache.lock());
    if (auto checked = check_skill_cache_account(*contents, active, account_id); !checked)
        return std::unexpected(checked.error());
    auto found = contents->bundles.find(request.skill_id);
    if (found == contents->bundles.end()) return fail("Skill bundle is not synced");
    const std::shared_ptr<CachedSkillBundle>& bundle = found->second;
    if (bundle->revision != request.revision) return fail("Skill revision changed; retry execution");
    if (!validate_skill_file_path(request.script_path)) return fail("Invalid skill file path");
    if (!request.skill_path.empty() && !validate_skill_file_path(request.skill_path))
        return fail("Invalid skill file path");
    if (check_script_args(request.args)) return fail("Invalid script arguments");

    // requested keeps the name as asked for; the canonical forms below serve containment and the
    // argument list.
    const fs::path requested = bundle->dir / request.script_path;
    auto root = canonical_path(bundle->dir);
    if (!root) return fail("Skill bundle is unavailable");
    auto script = canonical_path(requested);
    if (!script) return fail("Script is unavailable");
    struct stat st {};
    // stat follows links, so a link in the bundle passes only if its target resolves inside the
    // root and is a regular file.
    if (!inside(*root, *script) || ::stat(script->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("Invalid bundled script");
    // The name as requested chooses the interpreter, not a link's target.
    auto program = interpreter_for(requested.filename().string());
    if (!program) return fail("Unsupported script interpreter");

    // Paths pass through lossy UTF-8 conversion so they can go into JSON strings.
    const std::string root_text = utf8::to_valid_lossy(root->string());
    const std::string skill_dir = utf8::to_valid_lossy((*root / request.skill_path).string());
    json::Json args = json::Json::array();
    // The canonical script path is the interpreter's first argument, ahead of the caller's
    // arguments.
    args.push_back(utf8::to_valid_lossy(script->string()));
    for (const auto& arg : request.args) args.push_back(expand_skill_placeholders(arg, root_text, skill_dir));
    json::Json input = {{"script", {{"program", *program}, {"args", std::move(args)}}}};
    // Copying the shared_ptr keeps the bundle's folder on disk after the cache lock is let go on
    // return.
    return PreparedScript{bundle, std::move(input)};
}

}  // namespace ovra::skills
