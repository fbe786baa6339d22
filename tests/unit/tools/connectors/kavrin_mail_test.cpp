// The mail connector without a network: settings, error texts, the IMAP framing, arguments,
// the outgoing message, reading FETCH replies and the body conversions.

#include "tools/connectors/kavrin_mail/imap_client.hpp"
#include "tools/connectors/kavrin_mail/kavrin_mail_connector.hpp"
#include "tools/connectors/kavrin_mail/message.hpp"
#include "tools/connectors/kavrin_mail/schema.hpp"
#include "tools/connectors/kavrin_mail/transport.hpp"

#include "common/utf8.hpp"
#include "runtime/task.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

namespace ovra::tools::connectors::kavrin_mail {
namespace {

using json::Json;

// --- settings and texts -----------------------------------------------------------------------

TEST(MailSettings, ValidationAndStepTexts) {
    // The fields go in the order IMAP port, SMTP port, username, IMAP security, SMTP security, as
    // the saved file text further down shows.
    KavrinMailConfig good{1143, 1025, "me@example.com", MailSecurity::StartTls, MailSecurity::Tls};
    EXPECT_TRUE(validate_kavrin_mail_config(good).has_value());
    auto no_port = good;
    no_port.imap_port = 0;
    // One message covers both ports, so a zero IMAP port reads the same as a bad SMTP port would.
    EXPECT_EQ(validate_kavrin_mail_config(no_port).error().message, "IMAP and SMTP ports must be between 1 and 65535");
    // The username is checked first.
    no_port.username = "";
    // With both the port and the username bad, only one message comes back, so validation stops at
    // the first check that fails.
    EXPECT_EQ(validate_kavrin_mail_config(no_port).error().message, "Bridge username is required");

    // A refused connection becomes a fixed hint that names the step. The input is written here as
    // "Connection Refused" in mixed case and still matches.
    EXPECT_EQ(
        bridge_io_error_text("IMAP", "io: Connection Refused (os error 111)"),
        "IMAP connection was refused. Make sure Kavrin Mail Bridge is running and the displayed port is correct.");
    // Any other I/O text is passed through whole, after the step name and "connection failed: ".
    EXPECT_EQ(bridge_io_error_text("IMAP login", "no response: code: none, info: bad"),
              "IMAP login connection failed: no response: code: none, info: bad");
}

TEST(MailSettings, SecurityValuesAndTheStrictFileReader) {
    // A plain string names the variant directly.
    EXPECT_EQ(*mail_security_from_json(Json("tls")), MailSecurity::Tls);
    // An object whose only key is the variant name, with a null value, is read as the same
    // variant.
    EXPECT_EQ(*mail_security_from_json(Json::parse(R"({"tls": null})")), MailSecurity::Tls);
    EXPECT_EQ(*mail_security_from_json(Json("start_tls")), MailSecurity::StartTls);
    // Variant names are matched case-sensitively, and the error lists both accepted spellings.
    EXPECT_EQ(mail_security_from_json(Json("TLS")).error().message,
              "unknown variant `TLS`, expected `start_tls` or `tls`");

    // The keys are out of order and include an unknown "extra" key. Both are accepted, so only
    // missing, duplicate or badly typed fields fail.
    const std::string good =
        R"({"smtp_security":"tls","username":"u@x.org","imap_port":1143,"extra":1,"smtp_port":1025,"imap_security":"start_tls"})";
    auto config = parse_kavrin_mail_config(good);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(*config, (KavrinMailConfig{1143, 1025, "u@x.org", MailSecurity::StartTls, MailSecurity::Tls}));

    struct Case {
        const char* name;
        std::string text;
        std::string error_starts;
    };
    // Each text must fail to parse. error_starts is only a prefix, and the two empty prefixes
    // accept any message, since only the failure itself is asserted for them.
    const Case cases[] = {
        {"missing key", R"({"imap_port":1,"smtp_port":2,"username":"u","imap_security":"tls"})",
         "missing field `smtp_security`"},
        {"duplicate key",
         R"({"imap_port":1,"imap_port":1,"smtp_port":2,"username":"u","imap_security":"tls","smtp_security":"tls"})",
         "duplicate field `imap_port`"},
        {"port too big",
         R"({"imap_port":70000,"smtp_port":2,"username":"u","imap_security":"tls","smtp_security":"tls"})",
         "invalid value: integer `70000`, expected u16"},
        {"trailing text",
         R"({"imap_port":1,"smtp_port":2,"username":"u","imap_security":"tls","smtp_security":"tls"} x)", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_kavrin_mail_config(c.text);
        ASSERT_FALSE(parsed.has_value());
        // The message is printed on failure so a changed wording shows up directly.
        EXPECT_TRUE(parsed.error().message.starts_with(c.error_starts)) << parsed.error().message;
    }
}

TEST(MailSettings, FileIsWrittenInItsFixedFormAndLoadFailuresAreTold) {
    auto dir = test::fresh_test_dir("ovra-mail-file");
    // The "acct" folder does not exist yet, so saving must create the parent directories for the
    // save below to succeed.
    auto path = dir / "acct" / "kavrin_mail.json";
    EXPECT_EQ(*read_kavrin_mail_config(path), std::nullopt);  // missing: not set up, no error

    KavrinMailConfig config{1143, 1025, "u@x.org", MailSecurity::StartTls, MailSecurity::Tls};
    ASSERT_TRUE(save_kavrin_mail_config(path, config).has_value());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The fixed form uses a two-space indent and keeps the keys in the struct's order, whatever
    // order they were read in. It has no trailing newline.
    EXPECT_EQ(text,
              "{\n  \"imap_port\": 1143,\n  \"smtp_port\": 1025,\n  \"username\": \"u@x.org\",\n  \"imap_security\": "
              "\"start_tls\",\n  \"smtp_security\": \"tls\"\n}");
    EXPECT_EQ(*read_kavrin_mail_config(path), config);

    // This text parses but has port 0. Reading the file runs the same validation as the settings
    // check and fails with its message.
    std::ofstream(path)
        << R"({"imap_port":0,"smtp_port":2,"username":"u","imap_security":"tls","smtp_security":"tls"})";
    EXPECT_EQ(read_kavrin_mail_config(path).error().message, "IMAP and SMTP ports must be between 1 and 65535");
    // Truncating leaves a zero-byte file, which is different from a missing one.
    std::ofstream(path, std::ios::trunc).close();
    EXPECT_FALSE(read_kavrin_mail_config(path).has_value());  // an empty file is a failure, not "not set up"

    // The first removal deletes the file that the bad writes above left in place.
    ASSERT_TRUE(remove_kavrin_mail_config(path).has_value());
    EXPECT_TRUE(remove_kavrin_mail_config(path).has_value());  // already gone
    // The folder is removed by hand because each test makes its own fresh directory.
    std::filesystem::remove_all(dir);
}

// --- IMAP framing -------------------------------------------------------------------------------

TEST(ImapFraming, ResponsesOfEveryShape) {
    // The tag, the status word, the bracketed response code and the remaining text each land in
    // their own field.
    auto no = imap::parse_response("A3 NO [NONEXISTENT] Mailbox doesn't exist: Nope");
    ASSERT_TRUE(no.has_value());
    EXPECT_EQ(no->kind, imap::Response::Kind::Tagged);
    EXPECT_EQ(no->tag, "A3");
    EXPECT_EQ(no->name, "NO");
    EXPECT_EQ(no->code, "NONEXISTENT");
    EXPECT_EQ(no->text, "Mailbox doesn't exist: Nope");

    // The values are the flag list, the delimiter and a quoted name whose escaped quotes must be
    // undone.
    auto list = imap::parse_response(R"(* LIST (\HasNoChildren \Noselect) "." "Archive \"old\"")");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->values.size(), 3u);
    // The input spells the flag "\Noselect" but the check uses upper case, so atom comparison
    // ignores case here.
    EXPECT_TRUE(list->values[0].items[1].is_atom("\\NOSELECT"));
    // Backslash escapes inside a quoted string are removed in the parsed text.
    EXPECT_EQ(list->values[2].text, "Archive \"old\"");

    // A literal carries any bytes, the line breaks of the message included.
    std::string body = "Subject: hi\r\n\r\n(x) \"quoted\"\r\n";
    // A literal is "{N}" and CRLF followed by exactly N bytes. Here N is the header's size, so its
    // CRLFs, parentheses and quotes are not parsed as IMAP syntax.
    auto fetch = imap::parse_response("* 7 FETCH (UID 42 FLAGS (\\Seen $Forwarded) BODY[HEADER] {" +
                                      std::to_string(body.size()) + "}\r\n" + body + " RFC822.SIZE 99)");
    ASSERT_TRUE(fetch.has_value()) << fetch.error().message;
    EXPECT_EQ(fetch->number, 7u);
    EXPECT_EQ(fetch->name, "FETCH");
    const auto& items = fetch->values.at(0).items;
    // The eight items are UID, 42, FLAGS, the flag list, the section name, the literal,
    // RFC822.SIZE and 99, flattened in reading order.
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[4].text, "BODY[HEADER]");
    EXPECT_EQ(items[5].text, body);
    EXPECT_EQ(items[7].text, "99");
    // A system flag loses its backslash, while a keyword such as $Forwarded is reported in a
    // Custom("...") form.
    EXPECT_EQ(flag_texts(items[3]), (std::vector<std::string>{"Seen", "Custom(\"$Forwarded\")"}));

    // SEARCH numbers only; a server's extension data in it is dropped.
    auto search = imap::parse_response("* SEARCH 4294967295 7 3 (MODSEQ 917162500) 9");
    ASSERT_TRUE(search.has_value()) << search.error().message;
    // The largest 32-bit value still fits, and the parenthesised MODSEQ group between the numbers
    // leaves no trace.
    EXPECT_EQ(search->numbers, (std::vector<std::uint32_t>{4294967295u, 7, 3, 9}));

    // Untagged status replies such as BYE keep their response code just as tagged ones do.
    auto greeting = imap::parse_response("* BYE [ALERT] going away");
    EXPECT_EQ(greeting->name, "BYE");
    EXPECT_EQ(greeting->code, "ALERT");

    // A status word that IMAP does not define is rejected rather than kept as free text.
    EXPECT_FALSE(imap::parse_response("A1 MAYBE").has_value());
    // The literal promises 10 bytes but fewer follow, so the reply is refused instead of being
    // read short.
    EXPECT_FALSE(imap::parse_response("* 1 FETCH (BODY[] {10}\r\nshort)").has_value());
}

TEST(ImapFraming, QuotingEscapesAndRefusesLineBreaks) {
    // Both the double quote and the backslash get a backslash in front, and the whole value is
    // wrapped in quotes.
    EXPECT_EQ(*imap::quote(R"(pa"ss\word)", "x"), R"("pa\"ss\\word")");
    // The NUL case is built with an explicit length of 3 so the NUL stays in the string. It is
    // refused with the same "line breaks" wording as CR and LF.
    for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        auto quoted = imap::quote(bad, "the password");
        ASSERT_FALSE(quoted.has_value());
        // The second argument only names the value inside the error text.
        EXPECT_EQ(quoted.error().message, "validate: the password cannot contain line breaks");
    }
}

TEST(ImapFraming, MailboxListKeepsSelectableNamesInOrder) {
    std::vector<imap::Response> replies;
    for (const char* line : {R"(* LIST (\HasNoChildren) "." INBOX)", R"(* LIST (\Noselect \HasChildren) "." "Parent")",
                             R"(* LIST () "." "Parent.Child")", "* OK noise"})
        replies.push_back(*imap::parse_response(line));
    // "Parent" carries \Noselect and is dropped. An empty flag list still counts as selectable.
    // The untagged OK reply is skipped because it is not a LIST reply. Order follows the replies.
    EXPECT_EQ(selectable_mailbox_names(replies), (std::vector<std::string>{"INBOX", "Parent.Child"}));
}

// --- search criteria --------------------------------------------------------------------------

TEST(SearchCriteria, KeysInTheirOrderAndArgumentErrors) {
    struct Case {
        const char* name;
        const char* input;
        std::string want;
    };
    // Keys always come out as TEXT, FROM, TO, SUBJECT, SINCE, BEFORE, UNSEEN, whatever their input
    // order. A false unread, empty strings and non-object input add nothing, so the empty result
    // is ALL. In the mixed case, the JSON value f\"x is quoted as "f\\\"x". Non-ASCII text adds a
    // CHARSET UTF-8 prefix. Dates become a two-digit day, a month name and the year, and one-digit
    // parts are padded.
    const Case cases[] = {
        {"nothing", "{}", "ALL"},
        {"not an object", "[1]", "ALL"},
        {"unread false and empty from", R"({"unread": false, "from": ""})", "ALL"},
        {"text and unread", R"({"text": "invoice", "unread": true})", R"(TEXT "invoice" UNSEEN)"},
        {"all kinds in order",
         R"({"unread": true, "before": "2026-12-01", "since": "2026-03-05", "subject": "s", "to": "t", "from": "f\\\"x", "text": "a"})",
         R"(TEXT "a" FROM "f\\\"x" TO "t" SUBJECT "s" SINCE 05-Mar-2026 BEFORE 01-Dec-2026 UNSEEN)"},
        {"non-ASCII", R"({"subject": "Grüße"})", "CHARSET UTF-8 SUBJECT \"Grüße\""},
        {"one-digit month", R"({"since": "2026-3-5"})", "SINCE 05-Mar-2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto criteria = build_search_criteria(Json::parse(c.input));
        // The error is printed through write_tool_error so a failing case shows which argument was
        // refused.
        ASSERT_TRUE(criteria.has_value()) << write_tool_error(criteria.error());
        EXPECT_EQ(*criteria, c.want);
    }
    // The line-break check runs before date parsing: "x" is not a date, yet the subject's CR is
    // what gets reported. Dates are checked against the calendar, so a day missing from its month
    // fails like a wrong layout does.
    const Case errors[] = {
        {"line feed", R"({"from": "a\nb"})", "search values cannot contain line breaks"},
        {"NUL", R"({"text": "a\u0000b"})", "search values cannot contain line breaks"},
        {"line break before a bad date", R"({"since": "x", "subject": "a\rb"})",
         "search values cannot contain line breaks"},
        {"no such day", R"({"since": "2026-02-30"})", "dates must use YYYY-MM-DD"},
        {"other form", R"({"before": "05.03.2026"})", "dates must use YYYY-MM-DD"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        auto criteria = build_search_criteria(Json::parse(c.input));
        ASSERT_FALSE(criteria.has_value());
        // Errors compare as whole ToolError values, so both the kind and the text must match.
        EXPECT_EQ(criteria.error(), ToolError::invalid_input(c.want));
    }
}

// --- outgoing mail ------------------------------------------------------------------------------

TEST(OutgoingMail, AddressParserTexts) {
    struct Case {
        const char* input;
        std::string want;  // the address, or the error
        std::optional<std::string> name;
    };
    // Surrounding spaces are trimmed. A quoted display name keeps its comma and loses its quotes.
    // Each failure has its own fixed text, and a CRLF inside the name is refused outright.
    const Case cases[] = {
        {"a@example.com", "a@example.com", std::nullopt},
        {"  Ann Lee <ann@example.com> ", "ann@example.com", "Ann Lee"},
        {"\"Lee, Ann\" <ann@example.com>", "ann@example.com", "Lee, Ann"},
        {"no-at-sign", "Missing domain or user", std::nullopt},
        {"Ann <ann@example.com", "Unbalanced angle bracket", std::nullopt},
        {"ann@example.com>", "Unbalanced angle bracket", std::nullopt},
        {"a..b@example.com", "Invalid email user", std::nullopt},
        {"a@exa mple.com", "Invalid email domain", std::nullopt},
        {"Ann\r\nBcc: x@y.z <ann@example.com>", "Invalid input", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_mailbox(c.input);
        // want holds the address on success and the error text on failure. A case that parses when
        // it should fail therefore ends up comparing its address against an error text.
        if (parsed) {
            EXPECT_EQ(parsed->address, c.want);
            EXPECT_EQ(parsed->name, c.name);
        } else {
            EXPECT_EQ(parsed.error().message, c.want);
        }
    }
}

TEST(OutgoingMail, ArgumentErrorsInTheirOrder) {
    // One character over the limit, built from ASCII, so characters and bytes agree here.
    std::string body_limit(kMaxTextBodyChars + 1, 'a');
    struct Case {
        const char* name;
        Json input;
        std::string username;
        std::string want;
    };
    // Each case breaks two or more rules and expects only the earliest one. The order is subject,
    // a plain body (an HTML body alone is not enough), the body length, the username as an
    // address, then the recipients. A lone string for "to" counts as no addresses at all.
    const Case cases[] = {
        {"subject before body", Json::parse(R"({"to": ["a@b.c"]})"), "me@x.org", "subject is required"},
        {"no HTML-only message", Json::parse(R"({"to": ["a@b.c"], "subject": "s", "html_body": "<p>x</p>"})"),
         "me@x.org", "body is required"},
        {"body limit before username", Json{{"to", {"a@b.c"}}, {"subject", "s"}, {"body", body_limit}},
         "not-an-address", "plain-text body exceeds the 100000 character limit"},
        {"username before recipients", Json::parse(R"({"subject": "s", "body": "b"})"), "not-an-address",
         "Bridge username is not a valid email address: Missing domain or user"},
        {"to as a single string", Json::parse(R"({"to": "a@b.c", "subject": "s", "body": "b"})"), "me@x.org",
         "to requires at least one address"},
        {"to holding a number", Json::parse(R"({"to": [5], "subject": "s", "body": "b"})"), "me@x.org",
         "to entries must be strings"},
        {"bad cc", Json::parse(R"({"to": ["a@b.c"], "cc": ["nope"], "subject": "s", "body": "b"})"), "me@x.org",
         "invalid cc address: Missing domain or user"},
        // A NUL would end the text there: the message would go out cut short and still be "sent".
        {"NUL in subject", Json{{"to", {"a@b.c"}}, {"subject", std::string("s\0rest", 6)}, {"body", "b"}}, "me@x.org",
         "subject contains a NUL character"},
        {"NUL in body", Json{{"to", {"a@b.c"}}, {"subject", "s"}, {"body", std::string("pay\0 not", 8)}}, "me@x.org",
         "body contains a NUL character"},
        {"NUL in HTML body",
         Json{{"to", {"a@b.c"}}, {"subject", "s"}, {"body", "b"}, {"html_body", std::string("<p>\0</p>", 8)}},
         "me@x.org", "html_body contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build_outgoing_email(c.username, c.input);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), ToolError::invalid_input(c.want));
    }
}

TEST(OutgoingMail, BodyLimitsCountCharactersNotBytes) {
    std::string three_byte_chars;
    // Each € is three bytes in UTF-8, so this body is three times the limit in bytes yet exactly
    // at it in characters.
    for (std::size_t i = 0; i < kMaxTextBodyChars; ++i) three_byte_chars += "€";
    Json input{{"to", {"a@b.c"}}, {"subject", "s"}, {"body", three_byte_chars}};
    EXPECT_TRUE(build_outgoing_email("me@x.org", input).has_value());
    input["body"] = three_byte_chars + "€";
    // One more character tips it over, so the limit counts code points and not bytes.
    EXPECT_FALSE(build_outgoing_email("me@x.org", input).has_value());
}

TEST(OutgoingMail, BuiltMessageHeadersPartsAndEnvelope) {
    Json input = Json::parse(R"({
        "to": ["Ann Lee <ann@example.com>"], "cc": ["cc@example.com"], "bcc": ["hidden@example.com"],
        "subject": "Hello\r\nBcc: injected@example.com", "body": "plain ünïcode", "html_body": "<p>rich</p>"})");
    // The sender comes from the username with its display name stripped.
    auto built = build_outgoing_email("Me <me@example.com>", input);
    ASSERT_TRUE(built.has_value()) << write_tool_error(built.error());
    EXPECT_EQ(built->sender, "me@example.com");
    // The envelope lists to, cc and bcc in that order. The bcc address reaches the envelope, while
    // the header check below finds no Bcc line.
    EXPECT_EQ(built->recipients, (std::vector<std::string>{"ann@example.com", "cc@example.com", "hidden@example.com"}));
    const std::string& m = built->bytes;
    // The headers are everything before the first blank line.
    std::string headers = m.substr(0, m.find("\r\n\r\n"));
    // The line break in the subject could not start a header of its own.
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
    // The subject's CRLF is folded into a single space on the Subject line.
    EXPECT_NE(headers.find("\r\nSubject: Hello Bcc: injected@example.com"), std::string::npos) << headers;
    EXPECT_NE(headers.find("\r\nTo: Ann Lee <ann@example.com>"), std::string::npos) << headers;
    EXPECT_NE(headers.find("MIME-Version: 1.0"), std::string::npos);
    EXPECT_NE(headers.find("Date: "), std::string::npos);
    // No Message-Id header is written into the built message.
    EXPECT_EQ(headers.find("Message-Id"), std::string::npos);
    EXPECT_NE(headers.find("multipart/alternative"), std::string::npos);
    std::size_t plain = m.find("text/plain; charset=utf-8");
    std::size_t html = m.find("text/html; charset=utf-8");
    ASSERT_NE(plain, std::string::npos);
    ASSERT_NE(html, std::string::npos);
    // The plain part comes before the HTML part inside multipart/alternative.
    EXPECT_LT(plain, html);
    // Every line ends in CRLF, as SMTP wants.
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\n') {
            // Each LF must follow a CR, and the first byte can never be a lone LF.
            ASSERT_TRUE(i > 0 && m[i - 1] == '\r') << "bare LF at " << i;
        }
    }

    input.erase("html_body");
    input["html_body"] = "";  // empty counts as absent
    // With an empty HTML body the message is a single text/plain part and has no multipart
    // wrapper.
    auto single = build_outgoing_email("me@example.com", input);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->bytes.find("multipart"), std::string::npos);
    EXPECT_NE(single->bytes.find("text/plain; charset=utf-8"), std::string::npos);
}

// --- incoming mail --------------------------------------------------------------------------------

imap::Response fetch_reply(const std::string& items) {
    // The items are wrapped as message number 1. EXPECT is used because gtest's ASSERT cannot be
    // used in a function that returns a value.
    auto parsed = imap::parse_response("* 1 FETCH (" + items + ")");
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    return *parsed;
}

std::string literal(const std::string& bytes) {
    // Builds an IMAP literal whose count is the byte size, matching how the parser reads one.
    return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

TEST(IncomingMail, SummaryFieldsAndOrder) {
    // The To header uses group syntax, which must flatten to two addresses without names. The
    // subject is an encoded word that must be decoded to UTF-8.
    std::string header =
        "From: Ann <ann@example.com>\r\nTo: team: bo@example.com, cy@example.com;\r\nSubject: "
        "=?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
        "Date: Thu, 05 Mar 2026 10:00:00 +0000\r\nMessage-ID: <m1@example.com>\r\n\r\n";
    // INTERNALDATE pads its one-digit day with a space. received_at keeps the server's offset,
    // while date is turned into UTC. \* is reported as "MayCreate" and the message id loses its
    // angle brackets.
    auto summary = message_summary_json(fetch_reply(
        "UID 9 RFC822.SIZE 120 FLAGS (\\Seen \\*) INTERNALDATE \" 5-Mar-2026 11:00:00 +0100\" BODY[HEADER] " +
        literal(header)));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->summary, Json::parse(R"({
        "uid": 9, "size": 120, "subject": "Grüße", "date": "2026-03-05T10:00:00Z",
        "received_at": "2026-03-05T11:00:00+01:00", "message_id": "m1@example.com", "flags": ["Seen", "MayCreate"],
        "from": [{"name": "Ann", "address": "ann@example.com"}],
        "to": [{"name": null, "address": "bo@example.com"}, {"name": null, "address": "cy@example.com"}]})"));
    EXPECT_EQ(summary->sort_key, 1772704800);
    EXPECT_FALSE(message_summary_json(fetch_reply("UID 9 FLAGS ()")).has_value());  // no header section

    // Newest first, equal dates by UID, no date last.
    auto at = [&](std::uint32_t uid, const char* date) {
        std::string d = date ? std::string(" INTERNALDATE \"") + date + "\"" : "";
        return *message_summary_json(
            fetch_reply("UID " + std::to_string(uid) + d + " BODY[HEADER] " + literal(header)));
    };
    std::vector<MessageSummary> list = {at(1, "01-Jan-2026 00:00:00 +0000"), at(2, nullptr),
                                        at(3, "02-Jan-2026 00:00:00 +0000"), at(4, "01-Jan-2026 00:00:00 +0000")};
    // Every entry has the same header Date, so the order can come only from INTERNALDATE and the
    // UID.
    sort_messages_newest_first(list);
    std::vector<std::uint32_t> order;
    for (auto& s : list) order.push_back(*s.uid);
    // UIDs 4 and 1 share a date, and the higher UID comes first. UID 2 has no INTERNALDATE and
    // goes last.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 4, 1, 2}));
    EXPECT_EQ(list.back().summary["received_at"], nullptr);
}

TEST(IncomingMail, BodiesByFormatWithTruncation) {
    // Cc appears twice, and the expected cc below holds only the second address, so a repeated
    // header keeps its last value.
    std::string alternative =
        "From: a@example.com\r\nSubject: alt\r\nCc: x@example.com\r\nCc: y@example.com\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "plain text\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>rich</p>\r\n--b--\r\n";
    // The partial-fetch section name "BODY[]<0>" is accepted as the full body.
    auto both = message_body_json(fetch_reply("UID 5 BODY[]<0> " + literal(alternative)), BodyFormat::Both);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ((*both)["body_text"], "plain text");
    EXPECT_EQ((*both)["body_html"], "<p>rich</p>");
    EXPECT_EQ((*both)["cc"], Json::parse(R"([{"name": null, "address": "y@example.com"}])"));
    EXPECT_EQ((*both)["has_html"], true);
    EXPECT_EQ((*both)["has_attachments"], false);
    // Body results carry no flags, unlike summaries.
    EXPECT_FALSE(both->contains("flags"));

    // Only an attachment: no body of either kind.
    std::string attachment_only =
        "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename=x.pdf\r\n\r\nJVBERi0=\r\n";
    // HTML was asked for but there is none. The result falls back to the text format with an empty
    // body and marks the HTML as unavailable.
    auto html = message_body_json(fetch_reply("UID 6 BODY[] " + literal(attachment_only)), BodyFormat::Html);
    ASSERT_TRUE(html.has_value());
    EXPECT_EQ((*html)["format"], "text");
    EXPECT_EQ((*html)["body"], "");
    EXPECT_EQ((*html)["html_unavailable"], true);
    EXPECT_EQ((*html)["has_attachments"], true);

    struct Case {
        std::size_t chars;
        bool truncated;
    };
    // The same text at exactly the limit and one character past it. Only the longer one is
    // truncated.
    for (auto c : {Case{kMaxTextBodyChars, false}, Case{kMaxTextBodyChars + 1, true}}) {
        SCOPED_TRACE(c.chars);
        std::string text;
        // ä is two bytes, so the byte length is double the character count checked below.
        for (std::size_t i = 0; i < c.chars; ++i) text += "ä";
        std::string message =
            "From: a@example.com\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n" +
            text;
        auto body = message_body_json(fetch_reply("UID 7 BODY[] " + literal(message)), BodyFormat::Text);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ((*body)["truncated"], c.truncated);
        // After truncation, the body holds exactly kMaxTextBodyChars characters.
        EXPECT_EQ(utf8::char_count((*body)["body"].get<std::string>()),
                  kMaxTextBodyChars < c.chars ? kMaxTextBodyChars : c.chars);
        // raw_truncated stays false in both cases here.
        EXPECT_EQ((*body)["raw_truncated"], false);
    }
}

// A text part inside `levels` multipart containers, then a text part inside the outermost one.
std::string nested_message(std::size_t levels) {
    // Each level opens a multipart/mixed with its own boundary b0, b1 and so on, and starts its
    // first part right away.
    std::string m = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
    for (std::size_t i = 0; i < levels; ++i)
        m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
             "\r\n";
    m += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    // Closes every level but the outermost, innermost first. For two levels this writes only
    // "--b1--", after which a second b0 part follows. Every call here passes at least 64 levels.
    for (std::size_t i = levels - 1; i >= 1; --i) m += "--b" + std::to_string(i) + "--\r\n";
    // The closing part sits one level deep in b0, so it is always shallow enough to read.
    return m + "--b0\r\nContent-Type: text/plain\r\n\r\nthe rest\r\n--b0--\r\n";
}

TEST(IncomingMail, PartsNestedTooDeeplyAreSkippedAndTheRestIsRead) {
    struct Case {
        std::size_t levels;
        const char* first_text;
    };
    // The deep part comes first in reading order, so it is the text body whenever it is read.
    for (auto c : {Case{64, "deep"}, Case{65, "the rest"}, Case{10000, "the rest"}}) {
        SCOPED_TRACE(c.levels);
        auto body =
            message_body_json(fetch_reply("UID 8 BODY[] " + literal(nested_message(c.levels))), BodyFormat::Text);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ((*body)["body"], c.first_text);
    }
}

TEST(BodyConversions, HtmlToTextFollowsTheTagRules) {
    struct Case {
        const char* html;
        const char* want;
    };
    // Closing block tags end a line. Whitespace runs collapse and the ends are trimmed. Inline
    // tags vanish without adding spaces, and each br form is a line break with its neighbouring
    // spaces dropped. Head, title, script and template content is removed. Decimal, hex and named
    // entities decode, code points that are not valid characters are replaced, and unknown or
    // unterminated entities stay as written. Spaces before a tag's closing bracket are tolerated.
    const Case cases[] = {
        {"<p>Hello</p><p>World</p>", "Hello\nWorld\n"},
        {"  a   b\r\n\tc ", "a b c"},
        {"Hel<b>lo</b> <i>there</i>", "Hello there"},
        {"one<br>two <BR/> three", "one\ntwo\nthree"},
        {"<head><title>t</title></head><style>x{}</style><script>1</script><template>z</template>body", "body"},
        {"<style type=\"text/css\">kept</style>", "kept"},
        {"a<!-- hidden -- > still --->x-->b", "ab"},
        {"&amp;&lt;&#65;&#x42;&eacute;&#xD800;&#x110000;&bogus;&amp", "&<ABé\xEF\xBF\xBD\xEF\xBF\xBD&bogus;&amp"},
        {"<p >x</p >", "x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(html_to_text(c.html), c.want);
    }
    // Going the other way, < is escaped, CRLF becomes a br tag and the result is wrapped in html
    // and body.
    EXPECT_EQ(text_to_html("a<b\r\nc"), "<html><body>a&lt;b<br/>c</body></html>");
}

// --- the connector without a bridge -----------------------------------------------------------

class MemorySecrets final : public keychain::SecretStore {
public:
    // Stands in for the keychain, keeping secrets in a map guarded by the mutex. The flags let a
    // test make stores or loads fail with a fixed text.
    runtime::Task<Result<void>> store(std::string key, std::string secret) override {
        std::lock_guard lock(mutex);
        if (fail_store) co_return fail("store refused");
        values[key] = secret;
        co_return Result<void>();
    }
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override {
        std::lock_guard lock(mutex);
        // The counter goes up before the failure check, so failed loads count too. That lets tests
        // prove the keyring was never touched.
        ++loads;
        if (fail_load) co_return fail("keyring locked");
        auto it = values.find(key);
        // A missing key is a success holding an empty optional, not an error.
        if (it == values.end()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(it->second);
    }
    // Removal ignores both failure flags, and removing an absent key still succeeds.
    runtime::Task<Result<void>> remove(std::string key) override {
        std::lock_guard lock(mutex);
        values.erase(key);
        co_return Result<void>();
    }
    std::mutex mutex;
    std::map<std::string, std::string> values;
    bool fail_load = false;
    bool fail_store = false;
    int loads = 0;
};

ToolResult call(KavrinMailConnector& connector, std::string tool, Json input) {
    // Runs the connector's coroutine to completion on this thread.
    return runtime::block_on(connector.call(std::move(tool), std::move(input)));
}

TEST(MailConnector, DefinitionsHintsAndStatus) {
    auto secrets = std::make_shared<MemorySecrets>();
    // Nothing exists at that path, so no settings are read from disk.
    KavrinMailConnector connector(secrets, make_file_config_store_at("/nonexistent/kavrin_mail.json"), std::nullopt,
                                  CredentialStatus::Ready);
    Json listed = Json::array();
    // Each definition goes through text and back, so the checks see exactly the JSON that would be
    // sent out.
    for (const auto& t : connector.tools()) listed.push_back(Json::parse(tool_definition_to_json(t).dump()));
    ASSERT_EQ(listed.size(), 5u);
    for (const auto& t : listed) {
        SCOPED_TRACE(t["name"].get<std::string>());
        bool sending = t["name"] == "send_email";
        // Only send_email writes, so it alone is not read-only and needs approval with "ask".
        // Every other tool is auto-approved.
        EXPECT_EQ(t["read_only"], !sending);
        EXPECT_EQ(t["policy"], sending ? "ask" : "auto_approve");
        EXPECT_FALSE(t.contains("open_world"));
        EXPECT_FALSE(t["input_schema"].contains("additionalProperties"));
    }
    // The fourth tool's schema requires only uid.
    EXPECT_EQ(listed[3]["input_schema"]["required"], Json::array({"uid"}));

    EXPECT_TRUE(connector.tool_hints("read_message").reads.mail);
    EXPECT_FALSE(connector.tool_hints("read_message").outbound);
    EXPECT_TRUE(connector.tool_hints("send_email").outbound);
    EXPECT_FALSE(connector.tool_hints("send_email").reads.mail);

    // A stored password without a configuration still reads "Not connected".
    EXPECT_EQ(connector.status(), "Not connected");
    // With no settings, the auth descriptor reports a null config.
    EXPECT_EQ(connector_auth_to_json(connector.descriptor().auth),
              json::OrderedJson::parse(R"({"type":"kavrin_bridge","config":null})"));
    connector.set_config(KavrinMailConfig{1, 2, "u@x.org", MailSecurity::Tls, MailSecurity::StartTls});
    // With settings and a Ready status, status() has no message to show.
    EXPECT_EQ(connector.status(), std::nullopt);
    connector.set_kavrin_mail_status(CredentialStatus::StorageUnavailable);
    EXPECT_EQ(connector.status(), "Secure storage is unavailable");
    // The config is dumped in its fixed key order, so the exact text can be compared.
    EXPECT_EQ(
        connector_auth_to_json(connector.descriptor().auth).dump(),
        R"({"type":"kavrin_bridge","config":{"imap_port":1,"smtp_port":2,"username":"u@x.org","imap_security":"tls","smtp_security":"start_tls"}})");
}

TEST(MailConnector, ArgumentErrorsComeBeforeAnythingElse) {
    auto secrets = std::make_shared<MemorySecrets>();
    // Set up but nothing listening: reaching the network would fail differently.
    KavrinMailConnector connector(secrets, make_file_config_store_at("/nonexistent/kavrin_mail.json"),
                                  KavrinMailConfig{1, 1, "u@x.org", MailSecurity::Tls, MailSecurity::Tls},
                                  CredentialStatus::Ready);
    struct Case {
        const char* tool;
        const char* input;
        ToolError want;
    };
    // Tool names are case-sensitive. limit is checked before days and before search values, and
    // format before uid. An empty format string is still unsupported. 4294967296 is one past the
    // largest 32-bit UID. A uid given as a string fails before the non-string format is looked at,
    // and non-object input fails on uid.
    const Case cases[] = {
        {"Read_Message", "{}", ToolError::unknown_tool("Read_Message")},
        {"list_messages", R"({"limit": 0, "days": 0})", ToolError::invalid_input("limit must be between 1 and 50")},
        {"list_messages", R"({"limit": 51})", ToolError::invalid_input("limit must be between 1 and 50")},
        {"list_messages", R"({"days": 366})", ToolError::invalid_input("days must be between 1 and 365")},
        {"search_messages", R"({"limit": 99, "from": "a\nb"})",
         ToolError::invalid_input("limit must be between 1 and 50")},
        {"search_messages", R"({"from": "a\nb"})",
         ToolError::invalid_input("search values cannot contain line breaks")},
        {"read_message", R"({"format": "TEXT", "uid": 0})",
         ToolError::invalid_input("unsupported message format: TEXT")},
        {"read_message", R"({"format": ""})", ToolError::invalid_input("unsupported message format: ")},
        {"read_message", R"({"uid": 4294967296})", ToolError::invalid_input("uid must be a positive integer")},
        {"read_message", R"({"uid": "12", "format": 5})", ToolError::invalid_input("uid must be a positive integer")},
        {"read_message", R"("not an object")", ToolError::invalid_input("uid must be a positive integer")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input);
        // Any of these errors reaching the network would fail differently, so an exact match shows
        // the arguments were rejected first.
        auto result = call(connector, c.tool, Json::parse(c.input));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want);
    }
    EXPECT_EQ(secrets->loads, 0);  // no argument error touched the keyring
}

TEST(MailConnector, NotSetUpAndKeyringFailures) {
    auto secrets = std::make_shared<MemorySecrets>();
    KavrinMailConnector unset(secrets, make_file_config_store_at("/nonexistent/kavrin_mail.json"), std::nullopt,
                              CredentialStatus::NotConnected);
    // Sending reads the configuration before its arguments.
    EXPECT_EQ(call(unset, "send_email", Json::parse("{}")).error(), ToolError::not_authenticated());
    // Without settings, even a tool that needs no arguments is refused as not authenticated.
    EXPECT_EQ(call(unset, "list_mailboxes", Json::object()).error(), ToolError::not_authenticated());

    KavrinMailConnector set(secrets, make_file_config_store_at("/nonexistent/kavrin_mail.json"),
                            KavrinMailConfig{1, 1, "u@x.org", MailSecurity::Tls, MailSecurity::Tls},
                            CredentialStatus::Ready);
    // Settings are present but no password is stored, which also counts as not authenticated.
    EXPECT_EQ(call(set, "list_mailboxes", Json::object()).error(), ToolError::not_authenticated());  // no password
    secrets->fail_load = true;
    // A keyring failure is not treated as a missing password. It becomes an execution failure that
    // carries the store's text.
    EXPECT_EQ(call(set, "send_email", Json::object()).error(), ToolError::execution_failed("keyring locked"));

    // Path A never reads the keyring while nothing is set up.
    secrets->fail_load = false;
    int loads = secrets->loads;
    // The second argument to connect is true here and false on the later calls.
    auto connected = runtime::block_on(unset.connect(std::nullopt, true));
    EXPECT_EQ(connected.error(), AuthFailure::not_configured());
    // Equal counts show no load happened during this call.
    EXPECT_EQ(secrets->loads, loads);

    // Path A with the keyring failing marks storage unavailable.
    secrets->fail_load = true;
    auto failed = runtime::block_on(set.connect(std::nullopt, false));
    EXPECT_EQ(failed.error(),
              AuthFailure::failed("secure storage is unavailable, so the stored Bridge password could not be read"));
    // The failed load also changes status() for later calls.
    EXPECT_EQ(set.status(), "Secure storage is unavailable");
}

TEST(MailConnector, SetUpFormErrorsLeaveEverythingAsItWas) {
    auto secrets = std::make_shared<MemorySecrets>();
    KavrinMailConnector connector(secrets, make_file_config_store_at("/nonexistent/kavrin_mail.json"), std::nullopt,
                                  CredentialStatus::NotConnected);
    struct Case {
        const char* input;
        std::string want_starts;
    };
    // Parse errors carry the "invalid Bridge settings: " prefix, while validation errors keep
    // their plain text. A username of spaces and a no-break space counts as empty. A password is
    // asked for only once the settings themselves pass.
    const Case cases[] = {
        {R"({"imap_port": 1, "smtp_port": 2, "username": "u", "imap_security": "TLS", "smtp_security": "tls"})",
         "invalid Bridge settings: unknown variant `TLS`"},
        {R"({"imap_port": 70000, "smtp_port": 2, "username": "u", "imap_security": "tls", "smtp_security": "tls"})",
         "invalid Bridge settings: "},
        {R"({"imap_port": 0, "smtp_port": 2, "username": "u", "imap_security": "tls", "smtp_security": "tls"})",
         "IMAP and SMTP ports must be between 1 and 65535"},
        {R"({"imap_port": 1, "smtp_port": 2, "username": " \u00a0 ", "imap_security": "tls", "smtp_security": "tls"})",
         "Bridge username is required"},
        {R"({"imap_port": 1, "smtp_port": 2, "username": "u", "imap_security": "tls", "smtp_security": "tls"})",
         "Bridge password is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = runtime::block_on(connector.connect(Json::parse(c.input), false));
        ASSERT_FALSE(result.has_value());
        // Every form error is a Failed outcome, never a "not configured" one.
        EXPECT_EQ(result.error().kind, AuthFailure::Kind::Failed);
        EXPECT_TRUE(result.error().text.starts_with(c.want_starts)) << result.error().text;
    }
    // After all five failures the status is unchanged and nothing was written to the keyring.
    EXPECT_EQ(connector.status(), "Not connected");
    EXPECT_TRUE(secrets->values.empty());
}

}  // namespace
}  // namespace ovra::tools::connectors::kavrin_mail
