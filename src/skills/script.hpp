#pragma once

// Running a script of a synced skill bundle: the request is checked against the published
// bundle, the script resolved inside it and handed to the shell tool with the interpreter its
// name asks for. The bundle stays on disk until the call ends.

#include "common/json.hpp"
#include "skills/skill_cache.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::skills {

struct ScriptRequest {
    std::string skill_id;
    std::string revision;
    std::string skill_path;   // the skill's folder in the bundle; empty for the root
    std::string script_path;  // relative to the bundle root
    std::vector<std::string> args;
};

struct PreparedScript {
    std::shared_ptr<CachedSkillBundle> bundle;  // held until the tool call ends
    json::Json input;                           // the shell tool's script form
};

// The interpreter for a script's file name, by its extension; nothing when unsupported.
std::optional<std::string> interpreter_for(std::string_view file_name);
// True when the arguments must be refused: more than 256, one over 131072 bytes, or a NUL.
bool check_script_args(const std::vector<std::string>& args);
std::string expand_skill_placeholders(std::string argument, const std::string& root, const std::string& skill_dir);

// The checks of skill_execute_script after the caller and account id; takes a reference to
// the bundle before it lets the cache go. Blocking.
Result<PreparedScript> prepare_skill_script(SkillCache& cache, const std::optional<std::string>& active,
                                            const std::string& account_id, const ScriptRequest& request);

}  // namespace ovra::skills
