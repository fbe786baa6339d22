#pragma once

// What a conversation, a scheduled run or the whole session has read, and the verdicts the
// untrusted-content rules give before a call. Pure values and helpers; the rules that need the
// registry live in exposure_rules.hpp.

#include "common/error.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovra::tools {

struct Exposure {
    std::uint64_t seq = 0;      // creation number of a conversation record; 0 elsewhere
    bool private_data = false;  // "private"
    bool mail = false;
    bool web = false;
    bool shell = false;
    bool service = false;
    // Read from stored files and copied from hints into a new conversation record, but never
    // merged, written or consulted.
    bool tools = false;

    bool operator==(const Exposure&) const = default;
    bool any_content() const { return private_data || mail || web || shell || service; }
};

// Sets the target's private, mail, web, shell and service flags that the source has; true when
// any of them changed. seq and tools are left alone.
bool merge_exposure(Exposure& target, const Exposure& source);

// {"private", "mail", "web", "shell", "service", "seq"} in this order; tools is not written.
json::OrderedJson exposure_to_json(const Exposure& exposure);
// Missing or null members read as false / 0, unknown members are ignored; errors name the
// record "struct Exposure".
Result<Exposure> exposure_from_json(const json::Json& value);

// Where a call's exposure is kept.
struct ExposureScope {
    enum class Kind : std::uint8_t { Run, Conversation, Session };
    Kind kind = Kind::Session;
    std::string id;  // run id or conversation id; empty for Session

    bool operator==(const ExposureScope&) const = default;
};

// Run when a run id is given; Conversation for a conversation id of 1 to 128 characters of
// A-Z, a-z, 0-9, "_" and "-"; Session otherwise.
ExposureScope resolve_exposure_scope(const std::optional<std::string>& run_id,
                                     const std::optional<std::string>& conversation_id);
// "run:{id}", "conversation:{id}" or "session".
std::string exposure_scope_key(const ExposureScope& scope);

// Why a call needs the user's approval; shown with the approval request.
struct ApprovalReason {
    std::string kind;  // "hidden_text", "untrusted_write" or "untrusted_content"
    std::vector<std::string> sources;
    std::optional<std::string> destination;

    bool operator==(const ApprovalReason&) const = default;
};
inline constexpr std::string_view kReasonHiddenText = "hidden_text";
inline constexpr std::string_view kReasonUntrustedWrite = "untrusted_write";
inline constexpr std::string_view kReasonUntrustedContent = "untrusted_content";

// The refusals of scheduled runs, where nobody can approve.
enum class RefusalKind : std::uint8_t { HiddenText, UntrustedContent };
inline constexpr std::string_view kRefuseHiddenText =
    "the request contains invisible characters, which a scheduled run cannot send without someone approving them";
inline constexpr std::string_view kRefuseUntrustedContent =
    "this scheduled run has read email or other untrusted content, so tools that can send data out or change "
    "files are disabled for the rest of the run. To let scheduled tasks use this tool anyway, set it to Always "
    "allow in Ovra's connector settings";

struct ExposureVerdict {
    enum class Kind : std::uint8_t { Pass, Ask, Refuse };
    Kind kind = Kind::Pass;
    std::optional<ApprovalReason> reason;                 // Ask
    RefusalKind refusal = RefusalKind::UntrustedContent;  // Refuse
    std::string text;                                     // Refuse: the refusal text

    static ExposureVerdict pass() { return {}; }
    static ExposureVerdict ask(ApprovalReason reason) { return {Kind::Ask, std::move(reason), {}, {}}; }
    static ExposureVerdict refuse(RefusalKind kind);

    bool operator==(const ExposureVerdict&) const = default;
};

// "mail", "web", "shell", "service" and "connector" (when an untrusted connector is enabled),
// in this order, for the flags that are set.
std::vector<std::string> exposure_source_labels(const Exposure& exposure, bool untrusted_connector);

// An absolute http(s) URL without its fragment, serialised; nothing for anything else.
std::optional<std::string> normalize_web_url(std::string_view text);
// The host of an http(s) destination URL; nothing when absent, unparsable or hostless.
std::optional<std::string> destination_host(const std::optional<std::string>& url);
// The http(s) links inside the strings of a value (keys are not searched), normalised, in order.
std::vector<std::string> collect_output_links(const json::Json& value);
// exposure_scope_key(scope) + "\n" + url.
std::string seen_link_key(const ExposureScope& scope, std::string_view url);

}  // namespace ovra::tools
