/*
 * Tests three things: the filter applied to outgoing error reports, the parsing of the report
 * address, and the conversion of a crash record into a report event. before_send either returns a
 * rebuilt event or nothing. A failure-log event passes only when its logger and message form an
 * allowed pair, and is then cut down to a fixed set of fields plus component, os and arch tags. A
 * crash event keeps one exception with trimmed frames and images. The helpers fill events with
 * fields that must not survive, so each expectation shows exactly what is kept.
 * crash_event_from_record turns the line-based record a crash leaves into an event carrying
 * kCrashMechanism.
 */
#include "reporting/before_send.hpp"
#include "reporting/crash_handler.hpp"
#include "reporting/report_address.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using namespace ovra::reporting;
using json::Json;

namespace {

// Carries every field a failure report might hold, at warning level; the expectation in the first
// test shows which ones survive and how level and platform change.
Json failure(const char* logger, Json message) {
    return Json{{"event_id", "e1"},
                {"timestamp", "t"},
                {"logger", logger},
                {"message", message},
                {"level", "warning"},
                {"release", "r"},
                {"environment", "production"},
                {"sdk", {{"name", "s"}}},
                {"platform", "native"},
                {"user", {{"id", "u"}}},
                {"breadcrumbs", Json::array({"b"})},
                {"extra", {{"k", "v"}}},
                {"contexts", {{"os", {{"name", "Debian"}}}}},
                {"server_name", "host"},
                {"fingerprint", {"f"}},
                {"culprit", "c"}};
}

// Its logger and message resemble an allowed failure pair, yet the rebuilt crash carries neither,
// showing that crash rebuilding ignores them.
Json crash_event(Json exceptions, Json images = Json::array()) {
    return Json{{"event_id", "e2"},
                {"timestamp", "t"},
                {"platform", "native"},
                {"release", "r"},
                {"environment", "production"},
                {"sdk", {{"name", "s"}}},
                {"level", "error"},
                {"logger", "ovra.config"},
                {"message", "Settings save failed, or so it says"},
                {"user", {{"id", "u"}}},
                {"exception", {{"values", exceptions}}},
                {"debug_meta", {{"sdk_info", {{"sdk_name", "linux"}}}, {"images", images}}}};
}

// One frame loaded with absolute paths, source lines, variables and registers. Only the mechanism
// type varies, which decides whether before_send treats the exception as the crash.
Json crash_exception(const char* mechanism) {
    return Json{{"type", "SIGSEGV"},
                {"value", "Fatal signal at /home/someone/x"},
                {"module", "m"},
                {"thread_id", 7},
                {"raw_stacktrace", {{"frames", Json::array()}}},
                {"mechanism", {{"type", mechanism}, {"handled", true}, {"meta", {{"signal", 11}}}}},
                {"stacktrace",
                 {{"registers", {{"rip", "0x1"}}},
                  {"frames", Json::array({{{"function", "f"},
                                           {"symbol", "s"},
                                           {"module", "m"},
                                           {"package", "/usr/lib/libc.so.6"},
                                           {"filename", "C:\\src\\crash.cpp"},
                                           {"abs_path", "/home/someone/src/crash.cpp"},
                                           {"lineno", 3},
                                           {"colno", 4},
                                           {"context_line", "secret();"},
                                           {"pre_context", {"a"}},
                                           {"post_context", {"b"}},
                                           {"vars", {{"password", "x"}}},
                                           {"in_app", true},
                                           {"image_addr", "0x10"},
                                           {"instruction_addr", "0x20"},
                                           {"symbol_addr", "0x18"},
                                           {"addr_mode", "abs"}}})}}}};
}

}  // namespace

// A failure passes only for an exact logger and text pair from the allowed table; the component
// tag it gets depends on the logger.
TEST(BeforeSend, FailureReportsPassOnlyWithTheirExactCategoryAndText) {
    struct Case {
        const char* name;
        Json event;
        std::optional<const char*> component;
    };
    // The comparison is exact: a lower-case first letter fails, and a known text fails under a
    // logger it is not paired with. An exception whose mechanism is "generic" is not a crash, so
    // it is dropped as well.
    const std::vector<Case> cases{
        {"allowed", failure("ovra.config", "Settings save failed"), "native_config"},
        {"message as a formatted object", failure("ovra.approvals", {{"formatted", "Approval gate missing"}}),
         "native_approvals"},
        {"credentials", failure("ovra.credentials", "Credential serialization failed"), "native_credentials"},
        {"other letter case", failure("ovra.config", "settings save failed"), std::nullopt},
        {"category not in the table", failure("ovra.settings", "Settings save failed"), std::nullopt},
        {"another category's text", failure("ovra.config", "MCP result serialization failed"), std::nullopt},
        {"Luminance texts are not allowed", failure("ovra.config", "Luminance configuration load failed"),
         std::nullopt},
        {"no logger", Json{{"message", "Settings save failed"}}, std::nullopt},
        {"no message", Json{{"logger", "ovra.config"}}, std::nullopt},
        {"an ordinary error exception", Json{{"exception", {{"values", Json::array({crash_exception("generic")})}}}},
         std::nullopt},
        {"not an object", Json("Settings save failed"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = before_send(c.event);
        // An event must be kept exactly when a component is expected; the dump shows what slipped
        // through.
        ASSERT_EQ(sent.has_value(), c.component.has_value()) << (sent ? sent->dump() : "dropped");
        if (!sent) continue;
        // The expected message is the plain string, or the "formatted" member when the message is
        // an object.
        Json message = c.event["message"].is_string() ? c.event["message"] : c.event["message"]["formatted"];
        // Level warning becomes error and platform becomes "other". User, breadcrumbs, extra,
        // contexts, server_name, fingerprint and culprit are gone. The os and arch tags are
        // expected as linux and x86_64.
        EXPECT_EQ(*sent, (Json{{"event_id", "e1"},
                               {"timestamp", "t"},
                               {"logger", c.event["logger"]},
                               {"message", message},
                               {"release", "r"},
                               {"environment", "production"},
                               {"sdk", {{"name", "s"}}},
                               {"level", "error"},
                               {"platform", "other"},
                               {"tags", {{"component", *c.component}, {"os", "linux"}, {"arch", "x86_64"}}}}));
    }
}

TEST(BeforeSend, CrashesAreRebuiltWithoutPathsSourceOrVariables) {
    // Only the elf and symbolic entries survive; the proguard, wasm and untyped entries are
    // dropped.
    Json images = Json::array({
        {{"type", "elf"},
         {"code_file", "/usr/lib/libc.so.6"},
         {"debug_file", "/usr/lib/debug/libc.debug"},
         {"image_addr", "0x10"},
         {"image_size", 100}},
        {{"type", "symbolic"}, {"name", "C:\\bin\\ovra.exe"}, {"debug_file", "/tmp/ovra.pdb"}, {"code_file", "/x/y"}},
        {{"type", "proguard"}, {"uuid", "u"}},
        {{"type", "wasm"}, {"code_file", "/x.wasm"}},
        {{"name", "no type"}},
    });
    // The first exception with the crash mechanism is the one kept.
    auto sent =
        before_send(crash_event(Json::array({crash_exception("generic"), crash_exception("signalhandler")}), images));
    ASSERT_TRUE(sent);
    // The kept exception takes the mechanism's name as its type and a fixed text as its value, and
    // is marked unhandled. Module, thread_id, meta, raw_stacktrace and registers are dropped.
    // Frames keep symbols, line, column and addresses; package and filename shrink to the last
    // component; abs_path, source context and vars vanish. The logger, message and user fields are
    // also gone, and the component tag is "native".
    EXPECT_EQ(*sent, (Json{{"event_id", "e2"},
                           {"timestamp", "t"},
                           {"platform", "native"},
                           {"release", "r"},
                           {"environment", "production"},
                           {"sdk", {{"name", "s"}}},
                           {"level", "fatal"},
                           {"exception",
                            {{"values", Json::array({{{"type", "signalhandler"},
                                                      {"value", "Ovra crashed in native code"},
                                                      {"mechanism", {{"type", "signalhandler"}, {"handled", false}}},
                                                      {"stacktrace",
                                                       {{"frames", Json::array({{{"function", "f"},
                                                                                 {"symbol", "s"},
                                                                                 {"module", "m"},
                                                                                 {"package", "libc.so.6"},
                                                                                 {"filename", "crash.cpp"},
                                                                                 {"lineno", 3},
                                                                                 {"colno", 4},
                                                                                 {"in_app", true},
                                                                                 {"image_addr", "0x10"},
                                                                                 {"instruction_addr", "0x20"},
                                                                                 {"symbol_addr", "0x18"},
                                                                                 {"addr_mode", "abs"}}})}}}}})}}},
                           {"debug_meta",
                            {{"sdk_info", {{"sdk_name", "linux"}}},
                             {"images", Json::array({{{"type", "elf"},
                                                      {"code_file", "libc.so.6"},
                                                      {"debug_file", "libc.debug"},
                                                      {"image_addr", "0x10"},
                                                      {"image_size", 100}},
                                                     {{"type", "symbolic"},
                                                      {"name", "ovra.exe"},
                                                      {"debug_file", "ovra.pdb"},
                                                      {"code_file", "/x/y"}}})}}},
                           {"tags", {{"component", "native"}, {"os", "linux"}, {"arch", "x86_64"}}}}));
}

// Either separator splits, even mixed in one path, and a trailing separator yields an empty
// component.
TEST(BeforeSend, LastPathComponent) {
    for (auto [in, want] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"/a/b/c.cpp", "c.cpp"}, {"C:\\a\\b.cpp", "b.cpp"}, {"a/b\\c", "c"}, {"plain", "plain"}, {"dir/", ""}}) {
        EXPECT_EQ(last_path_component(in), want) << in;
    }
}

// The key comes from the user part and the project from the last path segment; "api/" is inserted
// before the project and "envelope/" appended: ".../sentry/99" becomes
// ".../sentry/api/99/envelope/".
TEST(ReportAddress, DerivesTheEnvelopeEndpointAndAuthentication) {
    auto address = ReportAddress::parse("https://abc123@ovra.kavrin.test/api/core/v4/reports/sentry/99");
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(address->envelope_url(), "https://ovra.kavrin.test/api/core/v4/reports/sentry/api/99/envelope/");
    EXPECT_EQ(address->auth_header("ovra-desktop/0.5.11"),
              "Sentry sentry_version=7, sentry_client=ovra-desktop/0.5.11, sentry_key=abc123");
    // An explicit port stays in the endpoint.
    auto with_port = ReportAddress::parse("http://k@127.0.0.1:8080/p/7");
    ASSERT_TRUE(with_port);
    EXPECT_EQ(with_port->envelope_url(), "http://127.0.0.1:8080/p/api/7/envelope/");

    // Rejected: no key, a non-numeric project, no project at all, a non-http scheme, a password
    // beside the key, and text that is not a URL.
    for (const char* bad : {"https://ovra.kavrin.test/api/99", "https://k@ovra.kavrin.test/api/x",
                            "https://k@ovra.kavrin.test/", "ftp://k@h/1", "https://k:secret@h/1", "not a url"}) {
        EXPECT_FALSE(ReportAddress::parse(bad)) << bad;
    }
}

// The record a crash leaves, read back at the next start: frames outermost first, starting at
// the faulting address rather than inside the handler, each tied to the file it lies in.
TEST(CrashRecord, BecomesTheCrashEventOfOurIntegration) {
    // Frames 0x7000 and 0x7100 lie in the binary's second mapping and come before pc 0x1050, the
    // faulting address; 0x9999 falls in no mapping.
    const std::string record =
        "ovra-crash 1\nsignal 11\ncode 1\naddress 0x0\ntime_ms 1000\nthread 42\npc 0x1050\n"
        "frame 0x7000\nframe 0x7100\nframe 0x1050\nframe 0x2010\nframe 0x9999\n"
        "maps\n"
        "1000-2000 r-xp 00000000 08:01 1 /opt/ovra/ovra-desktop\n"
        "2000-3000 r-xp 00000000 08:01 2 /usr/lib/libc.so.6\n"
        "7000-8000 r-xp 00000000 08:01 1 /opt/ovra/ovra-desktop\n"
        "a000-b000 rw-p 00000000 00:00 0 [heap]\n";
    auto event = crash_event_from_record(record);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["level"], "fatal");
    // time_ms 1000 is one second after the epoch, written with milliseconds.
    EXPECT_EQ((*event)["timestamp"], "1970-01-01T00:00:01.000Z");
    const auto& exception = (*event)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["type"], kCrashMechanism);
    EXPECT_EQ(exception["thread_id"], 42);
    // The two frames recorded before the pc are dropped, and the rest reversed: 0x9999 has only
    // its address, 0x2010 maps into libc at 0x2000, and 0x1050 maps into the binary at 0x1000.
    EXPECT_EQ(
        exception["stacktrace"]["frames"],
        (Json::array(
            {{{"instruction_addr", "0x9999"}},
             {{"instruction_addr", "0x2010"}, {"image_addr", "0x2000"}, {"package", "/usr/lib/libc.so.6"}},
             {{"instruction_addr", "0x1050"}, {"image_addr", "0x1000"}, {"package", "/opt/ovra/ovra-desktop"}}})));
    // The binary's two executable mappings, 1000-2000 and 7000-8000, merge into one image from
    // 0x1000 of size 0x8000 - 0x1000 = 0x7000. The heap mapping gives no image, and debug_file
    // repeats the mapped path.
    EXPECT_EQ((*event)["debug_meta"]["images"], (Json::array({{{"type", "elf"},
                                                               {"code_file", "/opt/ovra/ovra-desktop"},
                                                               {"debug_file", "/opt/ovra/ovra-desktop"},
                                                               {"image_addr", "0x1000"},
                                                               {"image_size", 0x7000}},
                                                              {{"type", "elf"},
                                                               {"code_file", "/usr/lib/libc.so.6"},
                                                               {"debug_file", "/usr/lib/libc.so.6"},
                                                               {"image_addr", "0x2000"},
                                                               {"image_size", 0x1000}}})));
    // A record without the expected header line is rejected.
    EXPECT_FALSE(crash_event_from_record("something else\nsignal 11\n"));
}
