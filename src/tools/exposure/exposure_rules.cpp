/*
 * Applies the untrusted-content rules using the registry's connectors, its persisted conversation
 * records and the in-memory ExposureTracker. evaluate_exposure reads the scope's exposure and
 * checks for an enabled untrusted connector, then returns pass, ask or refuse, which
 * waive_for_always_allowed may soften. After the call, record_exposure merges the tool's reads
 * into the session record and the run or conversation record. It also remembers links shown by
 * mail or web reads, and later calls in the same scope may send to those links without approval up
 * to a budget.
 */
#include "tools/exposure/exposure_rules.hpp"

#include "tools/sanitize/hidden_chars.hpp"

#include <algorithm>

namespace ovra::tools {
namespace {

// Drops the tools flag, so a record read from storage with tools set compares equal to one without
// it.
Exposure content_flags(const Exposure& e) {
    Exposure out;
    out.seq = e.seq;
    out.private_data = e.private_data;
    out.mail = e.mail;
    out.web = e.web;
    out.shell = e.shell;
    out.service = e.service;
    return out;
}

Result<bool> is_untrusted_and_enabled(ToolRegistry& registry, const ConnectorEntry& entry) {
    if (entry->connector->is_trusted()) return false;
    return registry.is_connector_enabled(entry->connector->id());
}

// Keeps seen_links and seen_order in step: a known key is not queued twice, and at kMaxSeenLinks
// (10000) the oldest key is evicted before the new one is added.
void remember_link(ExposureRecords& records, std::string key) {
    if (records.seen_links.contains(key)) return;
    if (records.seen_links.size() >= ExposureRecords::kMaxSeenLinks && !records.seen_order.empty()) {
        records.seen_links.erase(records.seen_order.front());
        records.seen_order.pop_front();
    }
    records.seen_order.push_back(key);
    records.seen_links.insert(std::move(key));
}

}  // namespace

// A scope with no record yet reads as an empty Exposure, with all flags false and seq 0.
Result<Exposure> scope_exposure(ToolRegistry& registry, const ExposureScope& scope) {
    switch (scope.kind) {
        case ExposureScope::Kind::Conversation: {
            OVRA_TRY(auto state, registry.state().read());
            auto it = state->exposed_conversations.find(scope.id);
            if (it == state->exposed_conversations.end()) return Exposure{};
            return content_flags(it->second);
        }
        case ExposureScope::Kind::Run: {
            auto records = registry.exposure_tracker().lock();
            auto it = records->runs.find(scope.id);
            if (it == records->runs.end()) return Exposure{};
            return content_flags(it->second);
        }
        case ExposureScope::Kind::Session:
            return content_flags(registry.exposure_tracker().lock()->session);
    }
    return Exposure{};
}

// With an allow-list, ids the registry does not know are skipped, so a list of only unknown ids
// gives false; the first lookup error is returned. Without one, every connector is checked.
Result<bool> untrusted_connector_enabled(ToolRegistry& registry,
                                         const std::optional<std::vector<std::string>>& allowed_connector_ids) {
    if (allowed_connector_ids) {
        for (const auto& id : *allowed_connector_ids) {
            OVRA_TRY(auto entry, registry.get_connector(id));
            if (!entry) continue;
            OVRA_TRY(bool untrusted, is_untrusted_and_enabled(registry, *entry));
            if (untrusted) return true;
        }
        return false;
    }
    OVRA_TRY(auto entries, registry.list_connectors());
    for (const auto& entry : entries) {
        OVRA_TRY(bool untrusted, is_untrusted_and_enabled(registry, entry));
        if (untrusted) return true;
    }
    return false;
}

Result<ExposureVerdict> evaluate_exposure(ToolRegistry& registry, const ExposureScope& scope,
                                          const ConnectorEntry& entry, std::string_view tool_name,
                                          const json::Json& input, const ToolHints& hints,
                                          const std::optional<std::vector<std::string>>& allowed_connector_ids) {
    // Both helpers must run before the tracker is locked below, because scope_exposure takes the
    // same non-recursive mutex for run and session scopes.
    OVRA_TRY(Exposure exposure, scope_exposure(registry, scope));
    OVRA_TRY(bool connector, untrusted_connector_enabled(registry, allowed_connector_ids));

    auto records = registry.exposure_tracker().lock();
    auto destination = entry->connector->approval_destination(tool_name, input);

    // private_data alone is not untrusted; it only counts for an outbound call together with some
    // untrusted source.
    bool untrusted = exposure.mail || exposure.web || exposure.shell || exposure.service || connector;
    // The input of a tool that cannot send data out is not examined.
    bool hidden = hints.outbound && sanitize::json_contains_hidden_chars(input);
    bool write_risk = hints.changes_files && untrusted;
    bool needs_reason = false;
    // Example: an outbound call that is not read-only, in a conversation that read private data
    // and a web page, needs a reason through the last term. Marked read_only_call, the same call
    // passes unless it has hidden text or changes files.
    if (hints.outbound && hints.read_only_call) {
        needs_reason = hidden || write_risk;
    } else if (hints.outbound) {
        needs_reason = hidden || write_risk || (exposure.private_data && untrusted);
    } else {
        needs_reason = write_risk;
    }
    if (!needs_reason) return ExposureVerdict::pass();

    // Any reason becomes a refusal here, with hidden text taking precedence over untrusted
    // content.
    if (scope.kind == ExposureScope::Kind::Run)
        return ExposureVerdict::refuse(hidden ? RefusalKind::HiddenText : RefusalKind::UntrustedContent);

    auto sources = exposure_source_labels(exposure, connector);
    std::optional<std::string> destination_url;
    if (destination) destination_url = destination->url;
    // Reasons are chosen in this order: hidden text, then untrusted write (which carries no
    // destination), then the seen-link waiver, then untrusted content.
    if (hidden) {
        return ExposureVerdict::ask(
            ApprovalReason{std::string(kReasonHiddenText), std::move(sources), destination_host(destination_url)});
    }
    if (write_risk) {
        return ExposureVerdict::ask(ApprovalReason{std::string(kReasonUntrustedWrite), std::move(sources), {}});
    }
    // A destination URL already shown in this scope by a mail or web read passes without asking,
    // up to kLinkBudget (20) times per scope key; the 21st such call asks for untrusted_content. A
    // URL that does not normalise never matches.
    if (destination && destination->seen_link_waiver) {
        if (auto url = normalize_web_url(destination->url);
            url && records->seen_links.contains(seen_link_key(scope, *url))) {
            auto& used = records->link_budget[exposure_scope_key(scope)];
            if (used < ExposureRecords::kLinkBudget) {
                ++used;
                return ExposureVerdict::pass();
            }
        }
    }
    return ExposureVerdict::ask(
        ApprovalReason{std::string(kReasonUntrustedContent), std::move(sources), destination_host(destination_url)});
}

// Hidden-text asks and refusals, and an Ask without a reason, come back unchanged.
ExposureVerdict waive_for_always_allowed(ExposureVerdict verdict) {
    switch (verdict.kind) {
        case ExposureVerdict::Kind::Pass:
            return verdict;
        case ExposureVerdict::Kind::Ask:
            if (verdict.reason &&
                (verdict.reason->kind == kReasonUntrustedWrite || verdict.reason->kind == kReasonUntrustedContent))
                return ExposureVerdict::pass();
            return verdict;
        case ExposureVerdict::Kind::Refuse:
            if (verdict.refusal == RefusalKind::UntrustedContent) return ExposureVerdict::pass();
            return verdict;
    }
    return verdict;
}

Result<void> record_exposure(ToolRegistry& registry, const ExposureScope& scope, const ToolHints& hints,
                             const ToolResult& outcome) {
    const Exposure& reads = hints.reads;
    {
        auto records = registry.exposure_tracker().lock();
        merge_exposure(records->session, reads);
        // Run records are capped at kMaxRuns (64), and the oldest run id is evicted first. A new
        // run gets a record even when the tool reads nothing.
        if (scope.kind == ExposureScope::Kind::Run) {
            auto it = records->runs.find(scope.id);
            if (it != records->runs.end()) {
                merge_exposure(it->second, reads);
            } else {
                if (records->runs.size() >= ExposureRecords::kMaxRuns && !records->run_order.empty()) {
                    records->runs.erase(records->run_order.front());
                    records->run_order.pop_front();
                }
                records->run_order.push_back(scope.id);
                merge_exposure(records->runs[scope.id], reads);
            }
        }
        // Links are keyed by scope, so links seen in one scope never waive calls in another; only
        // an outcome holding a value is searched.
        if (outcome && (reads.mail || reads.web)) {
            for (auto& link : collect_output_links(*outcome)) remember_link(*records, seen_link_key(scope, link));
        }
    }

    // Tools-only or empty reads never create or change a conversation record.
    if (scope.kind != ExposureScope::Kind::Conversation || !reads.any_content()) return {};
    // The lambda reports whether anything changed; the state is persisted only when update_state
    // yields a snapshot.
    OVRA_TRY(auto snapshot, registry.update_state([&](ConnectorState& state) {
        auto& records = state.exposed_conversations;
        if (auto it = records.find(scope.id); it != records.end()) return merge_exposure(it->second, reads);
        // At kMaxExposedConversations the record with the smallest seq is removed, and the new seq
        // is one above the largest left. For example, with seqs 3, 5 and 7 at the cap, 3 goes and
        // the new record gets 8.
        if (records.size() >= kMaxExposedConversations) {
            auto oldest = std::min_element(records.begin(), records.end(),
                                           [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
            records.erase(oldest);
        }
        std::uint64_t largest = 0;
        for (const auto& [id, record] : records) largest = std::max(largest, record.seq);
        Exposure created = reads;
        created.seq = largest + 1;
        records.emplace(scope.id, created);
        return true;
    }));
    if (snapshot) return registry.persist_registry_state(*snapshot);
    return {};
}

}  // namespace ovra::tools
