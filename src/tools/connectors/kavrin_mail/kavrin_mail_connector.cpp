/*
 * Backs the Kavrin Mail connector: it reads and writes the JSON settings file, keeps the Bridge
 * password in a secret store, and turns five tool calls into IMAP or SMTP sessions with the local
 * Bridge. Each reading tool opens a fresh session from the current config and password, selects a
 * mailbox, runs one or two commands under the step limit from `timings()`, and ends with a LOGOUT
 * whose outcome is ignored. Connecting either rechecks the stored set-up or tests new settings,
 * and only then saves the file and the password. The config and the status each sit behind their
 * own shared mutex, so readers copy them out under a shared lock and setters take a unique lock.
 */
#include "tools/connectors/kavrin_mail/kavrin_mail_connector.hpp"

#include "account/active_account.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"
#include "tools/connectors/kavrin_mail/message.hpp"
#include "tools/connectors/kavrin_mail/schema.hpp"
#include "tools/keychain/keychain_secret_store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>

namespace ovra::tools::connectors::kavrin_mail {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

// --- reading the settings -----------------------------------------------------------------------

Result<std::uint16_t> port_from_json(const json::Json& value) {
    // Only a non-negative whole JSON number can be a port; 70000 fails with "invalid value:
    // integer `70000`, expected u16".
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > 65535) return fail("invalid value: integer `" + std::to_string(n) + "`, expected u16");
        return static_cast<std::uint16_t>(n);
    }
    // A negative integer gets the same error form as an out-of-range one, e.g. "integer `-1`,
    // expected u16"; floats, strings and other kinds get the type error below.
    if (value.is_number_integer())
        return fail("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) + "`, expected u16");
    return fail(json::invalid_type(value, "u16"));
}

// The five settings keys and, for the set-up form, the password.
Result<SetupInput> read_settings_object(const json::Json& value, bool with_password) {
    // Shared by the settings file (no password) and the set-up form (optional password), so both
    // accept the same keys and give the same error texts.
    if (!value.is_object()) return fail(json::invalid_type(value, "struct KavrinMailConfig"));
    SetupInput out;
    // All five keys are checked for presence before any value is checked, so a missing key is
    // reported ahead of a wrongly typed one.
    for (const char* key : {"imap_port", "smtp_port", "username", "imap_security", "smtp_security"})
        if (!value.contains(key)) return fail(json::missing_field(key));
    OVRA_TRY(out.config.imap_port, port_from_json(value["imap_port"]));
    OVRA_TRY(out.config.smtp_port, port_from_json(value["smtp_port"]));
    const auto& username = value["username"];
    if (!username.is_string()) return fail(json::invalid_type(username, "a string"));
    out.config.username = username.get<std::string>();
    OVRA_TRY(out.config.imap_security, mail_security_from_json(value["imap_security"]));
    OVRA_TRY(out.config.smtp_security, mail_security_from_json(value["smtp_security"]));
    // An absent password leaves `out.password` empty, which `set_up` takes to mean "keep the
    // stored password".
    if (with_password && value.contains("password")) {
        const auto& password = value["password"];
        if (!password.is_string()) return fail(json::invalid_type(password, "a string"));
        out.password = password.get<std::string>();
    }
    return out;
}

// Unicode white space at both ends goes; inner spaces stay.
std::string trim_unicode_space(const std::string& text) {
    // Besides ASCII tab through carriage return and the plain space, this covers NEL, no-break
    // space, the Ogham space mark, the U+2000 to U+200A spaces, the line and paragraph separators,
    // the narrow no-break, medium mathematical and ideographic spaces.
    auto is_space = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    // `decode_at` moves `next` past one code point, so `start` ends on the first byte of the first
    // non-space character, or at the end when the text is all space.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_space(utf8::decode_at(text, next))) break;
        start = next;
    }
    // `end` is always the byte just past the last non-space character seen, since `decode_at` has
    // already moved `index` past it; for "  bob" followed by a no-break space the result is "bob".
    std::size_t end = start;
    std::size_t index = start;
    while (index < text.size()) {
        char32_t c = utf8::decode_at(text, index);
        if (!is_space(c)) end = index;
    }
    // When the text is all space, `start` equals the size and `end` equals `start`, so the result
    // is empty.
    return text.substr(start, end - start);
}

// A `MailConfigStore` over one JSON file, with the path worked out again on every call so a
// failure to find the account directory shows up as that call's error.
class FileConfigStore final : public MailConfigStore {
public:
    explicit FileConfigStore(std::function<Result<fs::path>()> path) : m_path(std::move(path)) {}

    Result<std::optional<KavrinMailConfig>> load() override {
        OVRA_TRY(auto path, m_path());
        return read_kavrin_mail_config(path);
    }
    Result<void> save(const KavrinMailConfig& config) override {
        OVRA_TRY(auto path, m_path());
        return save_kavrin_mail_config(path, config);
    }
    Result<void> remove() override {
        OVRA_TRY(auto path, m_path());
        return remove_kavrin_mail_config(path);
    }
    // The raw file text, or nothing when there is no file; `set_up` keeps it so a failed password
    // store can undo the save.
    Result<std::optional<std::string>> snapshot() override {
        OVRA_TRY(auto path, m_path());
        return files::read_if_exists(path);
    }
    Result<void> restore(const std::optional<std::string>& snapshot) override {
        OVRA_TRY(auto path, m_path());
        // A snapshot of "no file" is restored by removing the file, so the disk goes back to
        // having no settings at all.
        if (!snapshot) return remove_kavrin_mail_config(path);
        return files::write_atomic(path, *snapshot);
    }

private:
    std::function<Result<fs::path>()> m_path;
};

// --- tool arguments -----------------------------------------------------------------------------

// A whole number of zero or more, else nothing (the caller's default applies).
std::optional<std::uint64_t> count_arg(const json::Json& input, std::string_view key) {
    // Unsigned integers pass as they are; a whole float such as 30.0 gives 30, while 2.5, a
    // negative number, a string or a missing key gives nothing, so the caller's default is used.
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (d >= 0 && std::floor(d) == d) {
            // Floats at or above the largest uint64 value would overflow the cast, so they are
            // held at UINT64_MAX, which every range check here then refuses.
            if (d >= 18446744073709551615.0) return UINT64_MAX;
            return static_cast<std::uint64_t>(d);
        }
    }
    return std::nullopt;
}

std::expected<std::uint64_t, ToolError> mail_list_limit(const json::Json& input) {
    // A missing or unusable `limit` becomes 20; a negative integer is unusable to `count_arg` and
    // so also becomes 20, while 0 or 51 is refused.
    std::uint64_t limit = count_arg(input, "limit").value_or(20);
    if (limit < 1 || limit > 50) return std::unexpected(ToolError::invalid_input("limit must be between 1 and 50"));
    return limit;
}

// Defaults to INBOX whenever `optional_string_arg` gives nothing.
std::string mailbox_arg(const json::Json& input) {
    return optional_string_arg(input, "mailbox").value_or("INBOX");
}

// %Y-%m-%d, a real calendar date.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text) {
    // Year, month and day are read into these in turn, each capped at its digit count, so a
    // five-digit year fails because its fifth digit is not the dash.
    int parts[3] = {0, 0, 0};
    std::size_t max_digits[3] = {4, 2, 2};
    std::size_t index = 0;
    for (int p = 0; p < 3; ++p) {
        std::size_t digits = 0;
        while (index < text.size() && text[index] >= '0' && text[index] <= '9' && digits < max_digits[p]) {
            parts[p] = parts[p] * 10 + (text[index] - '0');
            ++index;
            ++digits;
        }
        // Each part needs at least one digit, but fewer than the cap are accepted, so a one-digit
        // month or day passes.
        if (digits == 0) return std::nullopt;
        if (p < 2) {
            if (index >= text.size() || text[index] != '-') return std::nullopt;
            ++index;
        }
    }
    // Anything after the day, such as a time, makes the whole text invalid.
    if (index != text.size()) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                     std::chrono::day(static_cast<unsigned>(parts[2]))};
    // `ok()` refuses month 13, day 0 or a 31st in a 30-day month, so only real calendar dates
    // pass.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Formats through `imap_date`, which writes the IMAP form: two-digit day, English month
// abbreviation, four-digit year, joined by dashes.
std::string imap_date_of(std::chrono::year_month_day date) {
    return imap_date(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// SINCE the local date `days` days before today; the time of day plays no part.
std::string since_days_ago(std::uint64_t days) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // `localtime_r` gives today's date in the local time zone; only its year, month and day are
    // used.
    localtime_r(&now, &local);
    std::chrono::year_month_day today{std::chrono::year(local.tm_year + 1900),
                                      std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                      std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    // The subtraction runs on whole days, so month and year boundaries are handled by the calendar
    // types; `days` is at most 365 here, so the cast to long cannot lose it.
    auto then = std::chrono::sys_days(today) - std::chrono::days(static_cast<long>(days));
    return "SINCE " + imap_date_of(std::chrono::year_month_day(then));
}

// --- IMAP steps ---------------------------------------------------------------------------------

// One step under its own limit: the time-out text past it, "{prefix}{e}" on failure.
template <class T>
Task<std::expected<T, ToolError>> imap_step(runtime::Duration limit, Task<Result<T>> task, std::string timeout_text,
                                            std::string failure_prefix) {
    // An empty outer result means the limit passed before the task finished; the inner result
    // carries the client's own success or failure.
    auto outcome = co_await runtime::with_timeout(limit, std::move(task));
    if (!outcome) co_return std::unexpected(ToolError::execution_failed(std::move(timeout_text)));
    // The client's failure text follows the prefix, e.g. "could not select mailbox: connection
    // lost".
    if (!*outcome) co_return std::unexpected(ToolError::execution_failed(failure_prefix + outcome->error().message));
    co_return std::move(**outcome);
}

// LOGOUT under its own limit; its outcome never changes the call's.
Task<void> logout(imap::Client* client, runtime::Duration limit) {
    // Both the time-out and any error are dropped, so a slow or failed LOGOUT never turns a
    // finished tool call into a failure.
    co_await runtime::with_timeout(limit, client->run("LOGOUT"));
}

Task<Result<std::vector<imap::Response>>> select_mailbox(imap::Client* client, std::string mailbox) {
    // A mailbox name with CR, LF or NUL is refused here, before anything reaches the server.
    auto quoted = imap::quote(mailbox, "a mailbox name");
    if (!quoted) co_return std::unexpected(quoted.error());
    co_return co_await client->run("SELECT " + *quoted);
}

using Session = std::unique_ptr<imap::Client>;

// The password for a call: a store error fails the call, no password means not set up.
Task<std::expected<std::string, ToolError>> load_password(KavrinMailConnector* connector) {
    // The key is copied into a std::string because the secret store's `load` takes a string.
    std::string key(kPasswordKey);
    auto loaded = co_await connector->secrets().load(key);
    if (!loaded) co_return std::unexpected(ToolError::execution_failed(loaded.error().message));
    // A missing password and an empty stored one are both treated as "not set up" rather than as a
    // failure.
    if (!*loaded || (*loaded)->empty()) co_return std::unexpected(ToolError::not_authenticated());
    co_return std::move(**loaded);
}

Task<std::expected<Session, ToolError>> open_bridge_session(KavrinMailConnector* connector) {
    // The config is read first, so with no config the call fails as not authenticated without
    // touching the secret store.
    auto config = connector->current_kavrin_mail_config();
    if (!config) co_return std::unexpected(config.error());
    auto password = co_await load_password(connector);
    if (!password) co_return std::unexpected(password.error());
    auto session = co_await connect_bridge_imap(*config, std::move(*password), connector->timings());
    // Any connect or log-in failure is reported as the Bridge being unreachable, with its message
    // kept.
    if (!session) co_return std::unexpected(ToolError::unreachable(session.error().message));
    co_return std::move(*session);
}

// The open session after SELECT and UID SEARCH, handed on so the fetch runs on the same selected
// mailbox.
struct ChosenMessages {
    Session session;
    std::vector<std::uint32_t> uids;  // highest first
};

Task<std::expected<ChosenMessages, ToolError>> search_message_uids(KavrinMailConnector* connector, std::string mailbox,
                                                                   std::string criteria, std::uint64_t limit) {
    // The same step limit applies separately to SELECT and to SEARCH, not to the two together.
    auto step = connector->timings().step;
    auto session = co_await open_bridge_session(connector);
    if (!session) co_return std::unexpected(session.error());
    imap::Client* client = session->get();
    auto selected = co_await imap_step(step, select_mailbox(client, mailbox), "selecting mailbox timed out",
                                       "could not select mailbox: ");
    if (!selected) co_return std::unexpected(selected.error());
    auto found = co_await imap_step(step, client->run("UID SEARCH " + criteria), "mail search timed out",
                                    "mail search failed: ");
    if (!found) co_return std::unexpected(found.error());

    // Sorted and made unique in one flat array: a set of a million UIDs would cost ten times the
    // memory and many times the time.
    std::vector<std::uint32_t> uids;
    // Only SEARCH responses carry UIDs; a server may send several, so their numbers are joined.
    for (auto& reply : *found) {
        if (reply.name != "SEARCH") continue;
        // The first SEARCH list is moved rather than copied, which matters when it holds a very
        // large count of numbers.
        if (uids.empty()) {
            uids = std::move(reply.numbers);
        } else {
            uids.insert(uids.end(), reply.numbers.begin(), reply.numbers.end());
        }
    }
    // The parsed responses are freed before the sort, so their memory and the UID array are not
    // held at once longer than needed.
    found->clear();
    // Sorting highest first and keeping the first `limit` keeps the highest UIDs; with replies [5,
    // 3, 9] and [9, 1] and a limit of 2 the result is [9, 5].
    std::sort(uids.begin(), uids.end(), std::greater<>());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > limit) uids.resize(static_cast<std::size_t>(limit));
    // Gives back the spare capacity of what may have been a huge array once it is cut down to at
    // most 50.
    uids.shrink_to_fit();
    ChosenMessages chosen{std::move(*session), std::move(uids)};
    co_return chosen;
}

// Takes ownership of the session, so the connection closes when this coroutine ends, on success or
// on error.
Task<ToolResult> fetch_message_summaries(Session session, std::string mailbox, std::vector<std::uint32_t> uids,
                                         runtime::Duration step) {
    imap::Client* client = session.get();
    json::Json messages = json::Json::array();
    // With no matching UIDs no FETCH is sent, but the session is still logged out and an empty
    // message list is returned.
    if (!uids.empty()) {
        std::string set;
        // The UIDs become one comma-separated set, e.g. [9, 5] gives "9,5", so all headers come
        // back in one command.
        for (auto uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
        // BODY.PEEK reads the headers without setting \Seen. Sending and collecting are separate
        // steps, so each one gets the full step limit.
        auto tag = co_await imap_step(
            step, client->send("UID FETCH " + set + " (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])"),
            "fetching message headers timed out", "fetching message headers failed: ");
        if (!tag) co_return std::unexpected(tag.error());
        auto replies = co_await imap_step(step, client->collect(*tag), "reading message headers timed out",
                                          "reading message headers failed: ");
        if (!replies) co_return std::unexpected(replies.error());
        std::vector<MessageSummary> summaries;
        for (const auto& reply : *replies) {
            if (reply.name != "FETCH") continue;
            // A FETCH that `message_summary_json` cannot turn into a summary is left out rather
            // than failing the whole list.
            if (auto summary = message_summary_json(reply)) summaries.push_back(std::move(*summary));
        }
        // Ordered by `sort_messages_newest_first`, since FETCH responses need not arrive in the
        // order of the UID set.
        sort_messages_newest_first(summaries);
        for (auto& s : summaries) messages.push_back(std::move(s.summary));
    }
    co_await logout(client, step);
    co_return json::Json{{"mailbox", std::move(mailbox)}, {"messages", std::move(messages)}};
}

// --- the five tools -----------------------------------------------------------------------------

Task<ToolResult> list_mailboxes(KavrinMailConnector* connector) {
    // Unlike the message tools, this lists without a SELECT, so only opening, LIST and LOGOUT
    // touch the server.
    auto step = connector->timings().step;
    auto session = co_await open_bridge_session(connector);
    if (!session) co_return std::unexpected(session.error());
    imap::Client* client = session->get();
    // The reference "" and pattern * ask for every mailbox at every level.
    auto tag = co_await imap_step(step, client->send("LIST \"\" *"), "listing mailboxes timed out",
                                  "listing mailboxes failed: ");
    if (!tag) co_return std::unexpected(tag.error());
    auto replies =
        co_await imap_step(step, client->collect(*tag), "listing mailboxes timed out", "listing mailboxes failed: ");
    if (!replies) co_return std::unexpected(replies.error());
    // The names are taken before LOGOUT so the replies are used while they are still at hand.
    auto names = selectable_mailbox_names(*replies);
    co_await logout(client, step);
    co_return json::Json{{"mailboxes", names}};
}

Task<ToolResult> list_messages(KavrinMailConnector* connector, json::Json input) {
    // Arguments are checked before any connection, so bad input never opens a session.
    std::string mailbox = mailbox_arg(input);
    auto limit = mail_list_limit(input);
    if (!limit) co_return std::unexpected(limit.error());
    // A missing or unusable `days` becomes 30; 0 or more than 365 is refused.
    std::uint64_t days = count_arg(input, "days").value_or(30);
    if (days < 1 || days > 365) co_return std::unexpected(ToolError::invalid_input("days must be between 1 and 365"));
    // The search is by date only, e.g. days 1 gives SINCE with yesterday's local date.
    auto chosen = co_await search_message_uids(connector, mailbox, since_days_ago(days), *limit);
    if (!chosen) co_return std::unexpected(chosen.error());
    co_return co_await fetch_message_summaries(std::move(chosen->session), std::move(mailbox), std::move(chosen->uids),
                                               connector->timings().step);
}

Task<ToolResult> search_messages(KavrinMailConnector* connector, json::Json input) {
    std::string mailbox = mailbox_arg(input);
    auto limit = mail_list_limit(input);
    if (!limit) co_return std::unexpected(limit.error());
    // Criteria are built and checked before connecting, so a bad date or a line break fails
    // without a session.
    auto criteria = build_search_criteria(input);
    if (!criteria) co_return std::unexpected(criteria.error());
    auto chosen = co_await search_message_uids(connector, mailbox, std::move(*criteria), *limit);
    if (!chosen) co_return std::unexpected(chosen.error());
    co_return co_await fetch_message_summaries(std::move(chosen->session), std::move(mailbox), std::move(chosen->uids),
                                               connector->timings().step);
}

Task<ToolResult> read_message(KavrinMailConnector* connector, json::Json input) {
    std::string mailbox = mailbox_arg(input);
    // With no `format`, or with a non-string `format`, the text form is read.
    BodyFormat format = BodyFormat::Text;
    if (input.is_object() && input.contains("format") && input["format"].is_string()) {
        auto text = input["format"].get<std::string>();
        if (text == "text")
            format = BodyFormat::Text;
        else if (text == "html")
            format = BodyFormat::Html;
        else if (text == "both")
            format = BodyFormat::Both;
        else
            co_return std::unexpected(ToolError::invalid_input("unsupported message format: " + text));
    }
    std::optional<std::uint32_t> uid;
    // Only whole numbers from 1 to 4294967295 are taken, as unsigned integers or whole floats such
    // as 42.0; anything else leaves `uid` empty.
    if (input.is_object() && input.contains("uid")) {
        const auto& value = input["uid"];
        if (value.is_number_unsigned() && value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= UINT32_MAX)
            uid = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        if (value.is_number_float()) {
            double d = value.get<double>();
            if (std::floor(d) == d && d >= 1 && d <= 4294967295.0) uid = static_cast<std::uint32_t>(d);
        }
    }
    // A negative integer, zero, a fraction, a string or a missing value all end here.
    if (!uid) co_return std::unexpected(ToolError::invalid_input("uid must be a positive integer"));

    auto step = connector->timings().step;
    auto session = co_await open_bridge_session(connector);
    if (!session) co_return std::unexpected(session.error());
    imap::Client* client = session->get();
    auto selected = co_await imap_step(step, select_mailbox(client, mailbox), "selecting mailbox timed out",
                                       "could not select mailbox: ");
    if (!selected) co_return std::unexpected(selected.error());
    // The partial fetch <0.1048576> asks for at most 1048576 bytes of the full message, starting
    // at byte 0, and PEEK leaves \Seen untouched.
    auto tag = co_await imap_step(step,
                                  client->send("UID FETCH " + std::to_string(*uid) +
                                               " (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[]<0.1048576>)"),
                                  "reading message timed out", "reading message failed: ");
    if (!tag) co_return std::unexpected(tag.error());
    auto replies =
        co_await imap_step(step, client->collect(*tag), "reading message timed out", "reading message failed: ");
    if (!replies) co_return std::unexpected(replies.error());

    // Stays the result when no FETCH response comes back, e.g. when the UID does not exist in the
    // mailbox.
    ToolResult result = std::unexpected(ToolError::execution_failed("message not found or could not be parsed"));
    for (const auto& reply : *replies) {
        if (reply.name != "FETCH") continue;
        if (auto body = message_body_json(reply, format)) {
            result = std::move(*body);
        } else if (auto data = fetched_body(reply); data && data->size() >= kMaxFetchBytes) {
            result = std::unexpected(ToolError::execution_failed(
                "message is larger than 1048576 bytes and the retrieved part could not be parsed"));
        }
        // Only the first FETCH response is looked at, whether or not it could be parsed.
        break;
    }
    // LOGOUT runs after the result is chosen and cannot change it.
    co_await logout(client, step);
    co_return result;
}

Task<ToolResult> send_email(KavrinMailConnector* connector, json::Json input) {
    // Config and password are loaded before the email is built, so an unconfigured connector fails
    // as not authenticated before the input is checked.
    auto config = connector->current_kavrin_mail_config();
    if (!config) co_return std::unexpected(config.error());
    auto password = co_await load_password(connector);
    if (!password) co_return std::unexpected(password.error());
    // The configured username is passed in, and `build_outgoing_email` uses it with the tool
    // input.
    auto email = build_outgoing_email(config->username, input);
    if (!email) co_return std::unexpected(email.error());
    // Setting up the transport is not awaited; the whole SMTP exchange runs inside the single step
    // limit below.
    auto transport = connect_bridge_smtp(*config, std::move(*password), connector->timings());
    if (!transport) co_return std::unexpected(ToolError::unreachable(transport.error().message));
    auto reply = co_await runtime::with_timeout(connector->timings().step,
                                                smtp_submit(std::move(*transport), std::move(*email)));
    if (!reply) co_return std::unexpected(ToolError::execution_failed("sending email timed out"));
    // A transport failure is reported as unreachable, with the text from `bridge_io_error_text`
    // under the "SMTP" label.
    if (!*reply) co_return std::unexpected(ToolError::unreachable(bridge_io_error_text("SMTP", reply->error())));
    long code = **reply;
    // A finished exchange always gives a result; `sent` is true only for a final code from 200 to
    // 399, so a 5xx reply gives `sent: false` rather than an error.
    co_return json::Json{{"sent", code >= 200 && code < 400}};
}

Task<ToolResult> run_kavrin_mail_tool(KavrinMailConnector* connector, std::string tool_name, json::Json input) {
    // Matched by exact name; an unmatched name becomes an unknown-tool error carrying that name.
    if (tool_name == "list_mailboxes") co_return co_await list_mailboxes(connector);
    if (tool_name == "list_messages") co_return co_await list_messages(connector, std::move(input));
    if (tool_name == "search_messages") co_return co_await search_messages(connector, std::move(input));
    if (tool_name == "read_message") co_return co_await read_message(connector, std::move(input));
    if (tool_name == "send_email") co_return co_await send_email(connector, std::move(input));
    co_return std::unexpected(ToolError::unknown_tool(std::move(tool_name)));
}

// --- connect and forget -----------------------------------------------------------------------

using ConnectOutcome = std::expected<bool, AuthFailure>;

// Path A: the stored set-up, checked again against the bridge.
Task<ConnectOutcome> check_stored_setup(KavrinMailConnector* connector) {
    // With no config in memory the stored password is not even read.
    auto config = connector->current_kavrin_mail_config();
    if (!config) co_return std::unexpected(AuthFailure::not_configured());
    std::string key(kPasswordKey);
    auto loaded = co_await connector->secrets().load(key);
    // The status is updated from the load outcome before it is judged, so the connector reflects a
    // keyring failure or a missing password even when this call fails.
    connector->set_kavrin_mail_status(credential_status_from_load(loaded));
    if (!loaded)
        co_return std::unexpected(
            AuthFailure::failed("secure storage is unavailable, so the stored Bridge password could not be read"));
    // Missing or empty counts as not configured, like a missing config.
    if (!*loaded || (*loaded)->empty()) co_return std::unexpected(AuthFailure::not_configured());
    auto checked = co_await test_bridge_connection(*config, std::move(**loaded), connector->timings());
    if (!checked) co_return std::unexpected(AuthFailure::failed(checked.error().message));
    // False tells the caller that no new password was stored on this path.
    co_return false;
}

// Path B: new settings from the page, checked before anything is stored.
Task<ConnectOutcome> set_up(KavrinMailConnector* connector, json::Json credentials) {
    // Parsed with the password, so an absent or empty one means "keep the stored one".
    auto input = parse_setup_input(credentials);
    if (!input) co_return std::unexpected(AuthFailure::failed("invalid Bridge settings: " + input.error().message));
    KavrinMailConfig config = input->config;
    // Only the username is trimmed, before validation, so stray spaces around a pasted name
    // neither fail the check nor get saved.
    config.username = trim_unicode_space(config.username);
    auto valid = validate_kavrin_mail_config(config);
    if (!valid) co_return std::unexpected(AuthFailure::failed(valid.error().message));

    // An empty password means the stored one is reused, and it is then neither written again nor
    // reported as new.
    bool new_password = !input->password.empty();
    std::string password = input->password;
    if (!new_password) {
        std::string key(kPasswordKey);
        auto loaded = co_await connector->secrets().load(key);
        if (!loaded) co_return std::unexpected(AuthFailure::failed(loaded.error().message));
        // Without a typed password there must be a usable stored one, or the set-up cannot be
        // tested.
        if (!*loaded || (*loaded)->empty())
            co_return std::unexpected(AuthFailure::failed("Bridge password is required"));
        password = std::move(**loaded);
    }
    // The connection is tested before anything is written, so bad settings leave the file and
    // keyring as they were.
    auto checked = co_await test_bridge_connection(config, password, connector->timings());
    if (!checked) co_return std::unexpected(AuthFailure::failed(checked.error().message));

    auto& store = connector->config_store();
    // The old file text is taken before saving so a failed password store can put it back.
    auto previous = store.snapshot();
    if (!previous) co_return std::unexpected(AuthFailure::failed(previous.error().message));
    // The file is saved before the password is stored; if saving fails, nothing has been changed
    // yet.
    auto saved = store.save(config);
    if (!saved) co_return std::unexpected(AuthFailure::failed(saved.error().message));
    // Only a newly typed password is written to the keyring; a reused one is already there.
    if (new_password) {
        std::string key(kPasswordKey);
        auto stored = co_await connector->secrets().store(key, password);
        if (!stored) {
            // The file goes back to what it was, so file and keyring never disagree.
            if (auto restored = store.restore(*previous); !restored)
                log::get(kLogTarget)
                    ->warn("could not restore the previous mail settings: {}", restored.error().message);
            co_return std::unexpected(AuthFailure::failed(stored.error().message));
        }
    }
    // Memory is updated only after the file and the keyring both succeeded.
    connector->set_config(config);
    connector->set_kavrin_mail_status(CredentialStatus::Ready);
    // True only when a new password was stored on this call.
    co_return new_password;
}

Task<ConnectOutcome> connect_kavrin_mail_with_credentials(KavrinMailConnector* connector,
                                                          std::optional<json::Json> credentials) {
    // Both a missing value and a JSON null mean "check what is stored".
    if (!credentials || credentials->is_null()) co_return co_await check_stored_setup(connector);
    co_return co_await set_up(connector, std::move(*credentials));
}

Task<Result<void>> forget_kavrin_mail_credentials(KavrinMailConnector* connector) {
    std::string key(kPasswordKey);
    // The password goes first; if removing it fails, the file and memory are left as they were.
    auto deleted = co_await connector->secrets().remove(key);
    if (!deleted) co_return std::unexpected(deleted.error());
    // If the file cannot be removed after the password is gone, the in-memory config and status
    // keep their old values.
    auto removed = connector->config_store().remove();
    if (!removed) co_return std::unexpected(removed.error());
    connector->set_config(std::nullopt);
    connector->set_kavrin_mail_status(CredentialStatus::NotConnected);
    co_return Result<void>();
}

}  // namespace

// --- the configuration file -------------------------------------------------------------------

Result<KavrinMailConfig> parse_kavrin_mail_config(std::string_view text) {
    // Strict parsing comes first, then the same field rules as the set-up form, without a
    // password.
    OVRA_TRY(auto value, json::parse_strict(text));
    OVRA_TRY(auto settings, read_settings_object(value, false));
    return settings.config;
}

Result<SetupInput> parse_setup_input(const json::Json& value) {
    // The form's password, when present, is returned next to the config.
    return read_settings_object(value, true);
}

Result<std::optional<KavrinMailConfig>> read_kavrin_mail_config(const fs::path& path) {
    std::error_code ec;
    // A path that cannot be checked or does not exist is treated as "no settings", not as an
    // error.
    auto status = fs::status(path, ec);
    // The empty optional means "not set up", which the connector shows as "Not connected".
    if (ec || !fs::exists(status)) return std::optional<KavrinMailConfig>();
    OVRA_TRY(auto text, files::read(path));
    auto config = parse_kavrin_mail_config(text);
    // Both parse and validation failures are reported under the config category before the error
    // is returned to the caller.
    if (!config) {
        reporting::report_failure(reporting::kConfigCategory, "Mail configuration load failed");
        return std::unexpected(config.error());
    }
    if (auto valid = validate_kavrin_mail_config(*config); !valid) {
        reporting::report_failure(reporting::kConfigCategory, "Mail configuration load failed");
        return std::unexpected(valid.error());
    }
    return std::optional<KavrinMailConfig>(std::move(*config));
}

Result<void> save_kavrin_mail_config(const fs::path& path, const KavrinMailConfig& config) {
    // Parent directories are created first, so the first save for an account can succeed; the
    // write is atomic, so a reader sees the old file or the new one.
    if (auto made = files::create_dirs(path.parent_path()); !made) return made;
    return files::write_atomic(path, json::to_pretty(kavrin_mail_config_to_json(config)));
}

Result<void> remove_kavrin_mail_config(const fs::path& path) {
    std::error_code ec;
    // A missing file counts as removed; only other errors fail.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return {};
}

std::unique_ptr<MailConfigStore> make_file_config_store(std::string account_id) {
    // The account id is captured by value, and the account directory is looked up on each store
    // call.
    return std::make_unique<FileConfigStore>([account_id]() -> Result<fs::path> {
        OVRA_TRY(auto dir, account::account_dir(account_id));
        return dir / std::string(kConfigFileName);
    });
}

std::unique_ptr<MailConfigStore> make_file_config_store_at(fs::path path) {
    // Always the same path, with no account lookup.
    return std::make_unique<FileConfigStore>([path]() -> Result<fs::path> { return path; });
}

// --- the connector ----------------------------------------------------------------------------

KavrinMailConnector::KavrinMailConnector(std::shared_ptr<keychain::SecretStore> secrets,
                                         std::unique_ptr<MailConfigStore> store, std::optional<KavrinMailConfig> config,
                                         CredentialStatus status, BridgeOptions timings)
    : m_secrets(std::move(secrets)),
      m_store(std::move(store)),
      m_config(std::move(config)),
      m_status(status),
      m_timings(timings) {}

std::string KavrinMailConnector::id() const {
    return std::string(kConnectorId);
}

// Describes the connector; its auth part carries the current settings as JSON, or null when there
// are none.
ConnectorDescriptor KavrinMailConnector::descriptor() const {
    ConnectorDescriptor d;
    d.id = std::string(kConnectorId);
    d.display_name = "Kavrin Mail";
    d.version = "1.0.0";
    d.icon = connector_icon_svg(kConnectorId);
    std::optional<KavrinMailConfig> config;
    {
        // The config is copied under the shared lock, so building the JSON below does not hold the
        // lock.
        std::shared_lock lock(m_config_mutex);
        config = m_config;
    }
    d.auth = ConnectorAuth::kavrin_bridge(config ? kavrin_mail_config_to_json(*config) : json::OrderedJson(nullptr));
    return d;
}

std::vector<ToolDefinition> KavrinMailConnector::tools() const {
    return kavrin_mail_tool_definitions();
}

// With no config the text is "Not connected" whatever the credential status; otherwise it comes
// from `credential_status_text`.
std::optional<std::string> KavrinMailConnector::status() const {
    {
        std::shared_lock lock(m_config_mutex);
        // The config lock is released before the status lock is taken, so the two mutexes are
        // never held together.
        if (!m_config) return "Not connected";
    }
    std::shared_lock lock(m_status_mutex);
    return credential_status_text(m_status);
}

ToolHints KavrinMailConnector::tool_hints(std::string_view tool_name) const {
    ToolHints hints;
    // Every tool, including unknown names, is marked as reading private data.
    hints.reads.private_data = true;
    // The four reading tools read mail; every other name, `send_email` among them, is marked
    // outbound.
    if (tool_name == "list_mailboxes" || tool_name == "list_messages" || tool_name == "search_messages" ||
        tool_name == "read_message") {
        hints.reads.mail = true;
    } else {
        hints.outbound = true;
    }
    return hints;
}

// The returned task holds `this`, so the connector must outlive it.
runtime::Task<ToolResult> KavrinMailConnector::call(std::string tool_name, json::Json input) {
    return run_kavrin_mail_tool(this, std::move(tool_name), std::move(input));
}

// The second argument is unused; only the credentials decide the path taken.
runtime::Task<std::expected<bool, AuthFailure>> KavrinMailConnector::connect(std::optional<json::Json> credentials,
                                                                             bool) {
    return connect_kavrin_mail_with_credentials(this, std::move(credentials));
}

runtime::Task<Result<void>> KavrinMailConnector::forget() {
    return forget_kavrin_mail_credentials(this);
}

// Returns a copy, so a later `set_config` cannot change a call already under way; no config means
// not authenticated.
std::expected<KavrinMailConfig, ToolError> KavrinMailConnector::current_kavrin_mail_config() const {
    std::shared_lock lock(m_config_mutex);
    if (!m_config) return std::unexpected(ToolError::not_authenticated());
    return *m_config;
}

CredentialStatus KavrinMailConnector::credential_status() const {
    std::shared_lock lock(m_status_mutex);
    return m_status;
}

void KavrinMailConnector::set_kavrin_mail_status(CredentialStatus status) {
    std::unique_lock lock(m_status_mutex);
    m_status = status;
}

void KavrinMailConnector::set_config(std::optional<KavrinMailConfig> config) {
    std::unique_lock lock(m_config_mutex);
    m_config = std::move(config);
}

runtime::Task<std::shared_ptr<KavrinMailConnector>> new_kavrin_mail_connector(
    std::shared_ptr<keychain::SecretStore> secrets, std::unique_ptr<MailConfigStore> store, BridgeOptions timings) {
    // The password is loaded only to set the starting status, and it is not kept.
    std::string key(kPasswordKey);
    auto loaded = co_await secrets->load(key);
    // The status comes from the keyring alone, even when the config file is missing.
    CredentialStatus status = credential_status_from_load(loaded);
    std::optional<KavrinMailConfig> config;
    // A config that cannot be read is logged, and the connector starts with no config rather than
    // failing.
    if (auto read = store->load()) {
        config = std::move(*read);
    } else {
        log::get(kLogTarget)->warn("failed to load Kavrin Mail config: {}", read.error().message);
    }
    co_return std::make_shared<KavrinMailConnector>(std::move(secrets), std::move(store), std::move(config), status,
                                                    timings);
}

// Uses the account's keychain store, the account's settings file and default Bridge timings.
runtime::Task<std::shared_ptr<Connector>> build_kavrin_mail_connector(std::string account_id) {
    auto secrets = keychain::KeychainSecretStore::create(account_id);
    auto store = make_file_config_store(account_id);
    BridgeOptions options;
    auto task = new_kavrin_mail_connector(std::move(secrets), std::move(store), options);
    auto connector = co_await std::move(task);
    co_return connector;
}

// --- pieces of the tool calls -----------------------------------------------------------------

std::string imap_date(int year, unsigned month, unsigned day) {
    // Month names are written out in English, as IMAP dates need them, independent of the locale.
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[32];
    // The `% 12` keeps the index within the table for any month value; month 3 gives "Mar", so day
    // 5 of month 3 starts "05-Mar-".
    std::snprintf(buffer, sizeof buffer, "%02u-%s-%04d", day, kMonths[(month - 1) % 12], year);
    return buffer;
}

// Keys come in a fixed order (TEXT, FROM, TO, SUBJECT, SINCE, BEFORE, UNSEEN) and are joined by
// spaces, which IMAP reads as AND; e.g. subject "report" with unread true gives SUBJECT "report"
// UNSEEN.
std::expected<std::string, ToolError> build_search_criteria(const json::Json& input) {
    std::vector<std::string> keys;
    const std::pair<const char*, const char*> texts[] = {
        {"text", "TEXT"}, {"from", "FROM"}, {"to", "TO"}, {"subject", "SUBJECT"}};
    for (const auto& [argument, keyword] : texts) {
        auto value = optional_string_arg(input, argument);
        if (!value) continue;
        auto quoted = imap::quote(*value, argument);
        if (!quoted) return std::unexpected(ToolError::invalid_input("search values cannot contain line breaks"));
        keys.push_back(std::string(keyword) + " " + *quoted);
    }
    // BEFORE takes a date and compares against it, and dates in either key must be real YYYY-MM-DD
    // dates.
    for (const auto& [argument, keyword] : {std::pair{"since", "SINCE"}, std::pair{"before", "BEFORE"}}) {
        auto value = optional_string_arg(input, argument);
        if (!value) continue;
        auto date = parse_iso_date(*value);
        if (!date) return std::unexpected(ToolError::invalid_input("dates must use YYYY-MM-DD"));
        keys.push_back(std::string(keyword) + " " + imap_date_of(*date));
    }
    // Only a JSON boolean true adds UNSEEN; false, 1 or "true" adds nothing.
    if (input.is_object() && input.contains("unread") && input["unread"] == true) keys.emplace_back("UNSEEN");
    // With no criteria at all, every message matches.
    if (keys.empty()) keys.emplace_back("ALL");
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : " ") + k;
    // Any byte at or above 0x80 means non-ASCII text, so the search declares UTF-8 for the server.
    bool ascii = std::all_of(joined.begin(), joined.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? joined : "CHARSET UTF-8 " + joined;
}

// Keeps the mailbox names from LIST responses in the order they came.
std::vector<std::string> selectable_mailbox_names(const std::vector<imap::Response>& replies) {
    std::vector<std::string> names;
    for (const auto& reply : replies) {
        // A LIST response holds the attribute list, the hierarchy delimiter and the name, so fewer
        // than three values cannot carry a name.
        if (reply.name != "LIST" || reply.values.size() < 3) continue;
        const auto& attributes = reply.values[0];
        // `is_atom` ignores case, so \Noselect in any casing marks a mailbox that cannot be
        // selected.
        bool noselect = std::any_of(attributes.items.begin(), attributes.items.end(),
                                    [](const imap::Value& a) { return a.is_atom("\\NOSELECT"); });
        // A name that is not text, such as NIL, is skipped.
        if (noselect || !reply.values[2].is_text()) continue;
        names.push_back(reply.values[2].text);
    }
    return names;
}

}  // namespace ovra::tools::connectors::kavrin_mail
