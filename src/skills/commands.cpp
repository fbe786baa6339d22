/*
 * Exposes three asynchronous page commands that feed and use the skill cache. Each reads its
 * arguments with ArgReader, using the *_from_json parsers for nested records, then calls guard,
 * which checks the calling web view, parses the account id and fetches the SkillCache and active
 * account from the application states. The cache work runs on the blocking pool through
 * runtime::run_blocking, in a lambda that owns copies of everything it touches.
 * skill_execute_script then hands the prepared input to the registry's "bash" connector and drops
 * the bundle afterwards.
 */
#include "skills/commands.hpp"

#include "account/account_id.hpp"
#include "account/active_account.hpp"
#include "skills/script.hpp"
#include "skills/skill_cache.hpp"
#include "tools/registry/invoke.hpp"
#include "tools/registry/tool_registry.hpp"

#include <array>

namespace ovra::skills {
namespace {

using core::ArgReader;
using core::CommandContext;
using core::CommandResult;
using runtime::Task;

// Reads a required key: T is std::string, or else a container of strings filled with push_back. A
// missing key, a wrong type or any non-string element fails the whole read; for example "args":
// ["a", 1] fails on the 1.
template <class T>
Result<T> field(const json::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(json::missing_field(key));
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
        return it->template get<std::string>();
    } else {
        if (!it->is_array()) return fail(json::invalid_type(*it, "a sequence"));
        T out;
        for (const auto& item : *it) {
            if (!item.is_string()) return fail(json::invalid_type(item, "a string"));
            out.push_back(item.template get<std::string>());
        }
        return out;
    }
}

// Each element must be an object with string "path" and "data"; the first bad element fails the
// whole list, and other keys are not read.
Result<std::vector<CacheFile>> files_from_json(const json::Json& value) {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    std::vector<CacheFile> out;
    for (const auto& item : value) {
        if (!item.is_object()) return fail(json::invalid_type(item, "struct CacheFile"));
        OVRA_TRY(auto path, field<std::string>(item, "path"));
        OVRA_TRY(auto data, field<std::string>(item, "data"));
        out.push_back(CacheFile{std::move(path), std::move(data)});
    }
    return out;
}

// Only each object's "skillId" is kept; an empty array gives an empty list.
Result<std::vector<std::string>> retained_from_json(const json::Json& value) {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_object()) return fail(json::invalid_type(item, "struct RetainedSkill"));
        OVRA_TRY(auto id, field<std::string>(item, "skillId"));
        out.push_back(std::move(id));
    }
    return out;
}

// Only these five keys are read, and "args" must be present even when empty.
Result<ScriptRequest> request_from_json(const json::Json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct ScriptRequest"));
    ScriptRequest out;
    OVRA_TRY(out.skill_id, field<std::string>(value, "skillId"));
    OVRA_TRY(out.revision, field<std::string>(value, "revision"));
    OVRA_TRY(out.skill_path, field<std::string>(value, "skillPath"));
    OVRA_TRY(out.script_path, field<std::string>(value, "scriptPath"));
    OVRA_TRY(out.args, field<std::vector<std::string>>(value, "args"));
    return out;
}

// Guards 1 and 2, and what the later steps need of the app.
struct Caller {
    // The copy captured by each job keeps the cache alive for the job's whole run.
    std::shared_ptr<SkillCache> cache;
    // Empty when no ActiveAccount state is registered or it reports none; the later account check
    // then refuses, as an empty value never equals an account id.
    std::optional<std::string> active;
    std::string account_id;
};
Result<Caller> guard(const CommandContext& call, const std::string& user_id) {
    // The web view check comes first, so a call from another view fails before its user id is
    // parsed.
    if (auto checked = check_skill_caller(call.webview_label); !checked) return std::unexpected(checked.error());
    OVRA_TRY(std::string account_id, account::parse_account_id(user_id));
    // A context without states yields no cache and fails here, so call.states is non-null on every
    // path past this line.
    auto cache = call.states ? call.states->try_get<SkillCache>() : nullptr;
    if (!cache) return fail("Skill cache unavailable");
    auto active = call.states->try_get<account::ActiveAccount>();
    return Caller{std::move(cache), active ? active->active_account_id() : std::nullopt, std::move(account_id)};
}

Task<CommandResult> skill_sync_bundle(CommandContext call, json::Json args) {
    ArgReader in(call.command, args);
    // Arguments are read in this order and the first missing or malformed one is the error
    // returned; guard runs only once all of them parse.
    OVRA_CO_TRY(auto user_id, in.text("userId"));
    OVRA_CO_TRY(auto skill_id, in.text("skillId"));
    OVRA_CO_TRY(auto revision, in.text("revision"));
    OVRA_CO_TRY(auto files, in.record<std::vector<CacheFile>>("files", files_from_json));
    OVRA_CO_TRY(auto caller, guard(call, user_id));
    // The lambda owns copies and moved values, so nothing it uses lives in this coroutine's frame
    // while the blocking pool runs it.
    auto job = [caller, skill_id = std::move(skill_id), revision = std::move(revision), files = std::move(files)] {
        return sync_skill_bundle(*caller.cache, caller.active, caller.account_id, skill_id, revision, files);
    };
    auto synced = co_await runtime::run_blocking(std::move(job));
    if (!synced) co_return std::unexpected(synced.error());
    // Success answers null; a resync of the same revision also ends here, as sync_skill_bundle
    // returns early for it.
    co_return json::Json(nullptr);
}

Task<CommandResult> skill_cache_retain(CommandContext call, json::Json args) {
    ArgReader in(call.command, args);
    OVRA_CO_TRY(auto user_id, in.text("userId"));
    OVRA_CO_TRY(auto skills, in.record<std::vector<std::string>>("skills", retained_from_json));
    OVRA_CO_TRY(auto caller, guard(call, user_id));
    auto job = [caller, skills = std::move(skills)] {
        // Cached bundles whose ids are missing from skills are dropped; an id that is not cached
        // adds nothing.
        return retain_skills(*caller.cache, caller.active, caller.account_id, skills);
    };
    auto retained = co_await runtime::run_blocking(std::move(job));
    if (!retained) co_return std::unexpected(retained.error());
    co_return json::Json(nullptr);
}

Task<CommandResult> skill_execute_script(CommandContext call, json::Json args) {
    ArgReader in(call.command, args);
    // Here the request record is read before userId, so a bad request is reported first.
    OVRA_CO_TRY(auto request, in.record<ScriptRequest>("request", request_from_json));
    OVRA_CO_TRY(auto user_id, in.text("userId"));
    OVRA_CO_TRY(auto caller, guard(call, user_id));
    auto job = [caller, request = std::move(request)] {
        return prepare_skill_script(*caller.cache, caller.active, caller.account_id, request);
    };
    auto prepared = co_await runtime::run_blocking(std::move(job));
    if (!prepared) co_return std::unexpected(prepared.error());
    auto registry = call.states->try_get<tools::ToolRegistry>();
    // A missing registry is reported as the "bash" connector being unknown.
    if (!registry) co_return fail(tools::write_tool_error(tools::ToolError::unknown_connector("bash")));

    tools::ToolInvocation invocation;
    invocation.registry = registry;
    invocation.connector_id = "bash";
    invocation.tool_name = "run";
    invocation.input = std::move(prepared->input);
    // prepared->bundle still holds the bundle here, so its folder stays on disk while the script
    // runs, even if a sync replaces it meanwhile.
    auto outcome = co_await tools::invoke_registered_tool(std::move(invocation));
    // Letting go may retire a bundle that was replaced meanwhile: that is file work.
    auto release = [bundle = std::move(prepared->bundle)]() mutable { bundle.reset(); };
    // This runs before the outcome is checked, so the reference is dropped on success and failure
    // alike.
    co_await runtime::run_blocking(std::move(release));
    if (!outcome) co_return fail(tools::write_tool_error(outcome.error()));
    co_return std::move(*outcome);
}

// Each row pairs a command name with its coroutine; command_rows hands out this static table as a
// span.
constexpr std::array kRows{
    core::CommandRow{"skill_sync_bundle", nullptr, skill_sync_bundle},
    core::CommandRow{"skill_cache_retain", nullptr, skill_cache_retain},
    core::CommandRow{"skill_execute_script", nullptr, skill_execute_script},
};

}  // namespace

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::skills
