// Reports against a loopback stand-in of the report endpoint that reads them with the
// protocol's own envelope reader, sent by a program that sets reporting up as the app does.

#include "common/json.hpp"
#include "support/child_run.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace ovra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Default key passed to the probe. It must come back unchanged in every report's auth header.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The stub, killed with its process group when the test ends.
class ReportStub {
public:
    // Forks the Python stub into its own process group, with its stdout on the pipe. The stub's
    // first line is the port it listens on. The parent closes its write end so that read returns
    // end-of-file if the child dies or exec fails (exit 127). An empty line then throws.
    explicit ReportStub(fs::path out) : m_out(std::move(out)) {
        int pipe_fds[2];
        // O_CLOEXEC closes the pipe in the exec'd stub, except for descriptor 1, which dup2
        // creates without that flag.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(pipe_fds[1], 1);
            std::string script = std::string(OVRA_SOURCE_DIR) + "/tests/integration/reporting/report_stub.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), m_out.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string line;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(pipe_fds[0]);
        if (line.empty()) throw std::runtime_error("the report stub did not start");
        m_origin = "http://127.0.0.1:" + line;
    }
    // The negative pid signals the whole process group made by setpgid, and waitpid reaps the
    // stub.
    ~ReportStub() {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    const std::string& origin() const { return m_origin; }

    // Every event received so far, in order.
    std::vector<json::Json> received() const {
        std::vector<json::Json> out;
        std::ifstream in(m_out);
        std::string line;
        while (std::getline(in, line)) out.push_back(json::Json::parse(line));
        return out;
    }

private:
    fs::path m_out;
    pid_t m_pid = -1;
    std::string m_origin;
};

class Reporting : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = test::fresh_test_dir("ovra-reporting");
        fs::create_directories(m_dir);
        // Each test gets a fresh stub writing to its own received.jsonl.
        m_stub = std::make_unique<ReportStub>(m_dir / "received.jsonl");
    }
    void TearDown() override {
        // The stub is killed before the directory it writes into is removed.
        m_stub.reset();
        fs::remove_all(m_dir);
    }

    // The arguments follow the probe's own order: ORIGIN, STATE_DIR, KEY, mode, then any extra
    // such as the items file. Every OVRA_E2E_TESTING entry is dropped from the inherited
    // environment, so end-to-end mode is on only when e2e is true, whatever the runner's
    // environment holds.
    test::ChildRun probe(const std::string& mode, const std::vector<std::string>& extra = {}, bool e2e = false,
                         const std::string& key = kKey) {
        std::vector<std::string> args{OVRA_REPORT_PROBE_EXE, m_stub->origin(), (m_dir / "state").string(), key, mode};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("OVRA_E2E_TESTING=", 0) != 0) env.emplace_back(*e);
        if (e2e) env.emplace_back("OVRA_E2E_TESTING=1");
        return test::run_child(args, &env);
    }

    test::ChildRun send(const json::Json& items, bool e2e = false) {
        // items.json is overwritten on each call.
        fs::path file = m_dir / "items.json";
        std::ofstream(file) << items.dump();
        return probe("send", {file.string()}, e2e);
    }

    fs::path m_dir;
    std::unique_ptr<ReportStub> m_stub;
};

json::Json failure(const char* category, const char* message) {
    return json::Json{{"category", category}, {"message", message}};
}

// What an arbitrary library might capture on its own: everything a report must not carry.
json::Json noisy_event(json::Json base) {
    base["user"] = {{"id", "someone"}, {"email", "someone@example.com"}};
    base["breadcrumbs"] = {{"values", json::Json::array({{{"message", "/home/someone/secret.txt"}}})}};
    base["extra"] = {{"token", "abc"}};
    base["server_name"] = "someones-laptop";
    return base;
}

}  // namespace

// Each category's reports arrive reduced to the allowed fields and three tags; events outside
// the allow-list never leave the process.
TEST_F(Reporting, OnlyAllowedFailureReportsLeaveAndArriveReduced) {
    // Only four items are expected to arrive. Of the direct failures, only exact
    // category-and-message pairs pass, so the lower-case text, the unknown category, another
    // category's message and the Luminance text are dropped. Of the raw events, only the one with
    // an "ovra.approvals" logger passes.
    json::Json items = json::Json::array({
        failure("ovra.config", "Settings save failed"),
        failure("ovra.config", "settings save failed"),             // other letter case
        failure("ovra.other", "Settings save failed"),              // unknown category
        failure("ovra.config", "MCP result serialization failed"),  // another category's text
        failure("ovra.config", "Luminance configuration save failed"),
        {{"event", noisy_event({{"logger", "ovra.approvals"}, {"message", "Approval gate missing"}})}},
        {{"event", noisy_event({{"exception",
                                 {{"values", json::Json::array({{{"type", "Error"},
                                                                 {"value", "plain error"},
                                                                 {"mechanism", {{"type", "generic"}}}}})}}}})}},
        {{"event", noisy_event({{"message", "no logger"}})}},
        failure("ovra.connectors", "MCP result serialization failed"),
        failure("ovra.credentials", "Credential decoding failed"),
    });
    auto run = send(items);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    // Dropped reports must leave nothing on stderr.
    EXPECT_EQ(run.err, "");

    auto got = m_stub->received();
    struct Want {
        const char* logger;
        const char* message;
        const char* component;
    };
    // component is "native_" plus the category after "ovra.", for example "ovra.config" gives
    // "native_config". Arrival order matches the order items were sent.
    const std::vector<Want> want{{"ovra.config", "Settings save failed", "native_config"},
                                 {"ovra.approvals", "Approval gate missing", "native_approvals"},
                                 {"ovra.connectors", "MCP result serialization failed", "native_connectors"},
                                 {"ovra.credentials", "Credential decoding failed", "native_credentials"}};
    ASSERT_EQ(got.size(), want.size()) << json::Json(got).dump(2);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].message);
        const auto& event = got[i]["event"];
        EXPECT_EQ(got[i]["path"], "/api/core/v4/reports/sentry/api/99/envelope/");
        EXPECT_EQ(got[i]["content_type"], "application/x-sentry-envelope");
        EXPECT_EQ(got[i]["auth"],
                  std::string("Sentry sentry_version=7, sentry_client=ovra-desktop/0.5.11, sentry_key=") + kKey);
        // The envelope header must carry the same event_id as the event it wraps.
        EXPECT_EQ(got[i]["envelope"]["event_id"], event["event_id"]);
        EXPECT_EQ(event["logger"], want[i].logger);
        EXPECT_EQ(event["message"], want[i].message);
        EXPECT_EQ(event["level"], "error");
        EXPECT_EQ(event["platform"], "other");
        EXPECT_EQ(event["release"], "ovra-desktop@0.5.11");
        EXPECT_EQ(event["environment"], "production");
        EXPECT_EQ(event["tags"], (json::Json{{"component", want[i].component}, {"os", "linux"}, {"arch", "x86_64"}}));
        EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
        // The exact key set shows that user, breadcrumbs, extra and server_name added by
        // noisy_event were removed before sending.
        std::set<std::string> keys;
        for (const auto& [key, _] : event.items()) keys.insert(key);
        EXPECT_EQ(keys, (std::set<std::string>{"environment", "event_id", "level", "logger", "message", "platform",
                                               "release", "sdk", "tags", "timestamp"}));
    }
}

// A program that sets reporting up as the app does and then crashes leaves a record; the next
// start sends it, reduced to the allowed fields, and removes it.
TEST_F(Reporting, AFatalCrashIsRecordedAndSentAtTheNextStart) {
    // The probe writes through a null pointer. The report handler must let the process still die
    // of SIGSEGV, while leaving crash-record under the state directory.
    auto crashed = probe("crash");
    ASSERT_TRUE(WIFSIGNALED(crashed.wait_status)) << crashed.err;
    EXPECT_EQ(WTERMSIG(crashed.wait_status), SIGSEGV) << "the process still dies of its signal";
    fs::path record = m_dir / "state" / "crash-record";
    ASSERT_TRUE(fs::exists(record));
    EXPECT_TRUE(m_stub->received().empty()) << "nothing is sent from inside the crash";

    // A second run with the same state directory sends the stored crash and deletes the record.
    auto next = probe("start");
    ASSERT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_FALSE(fs::exists(record));
    auto got = m_stub->received();
    ASSERT_EQ(got.size(), 1u);
    const auto& event = got[0]["event"];
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["tags"], (json::Json{{"component", "native"}, {"os", "linux"}, {"arch", "x86_64"}}));
    EXPECT_FALSE(event.contains("logger"));
    EXPECT_FALSE(event.contains("message"));
    const auto& exception = event["exception"]["values"].at(0);
    EXPECT_EQ(exception["type"], "signalhandler");
    EXPECT_EQ(exception["value"], "Ovra crashed in native code");
    EXPECT_EQ(exception["mechanism"], (json::Json{{"type", "signalhandler"}, {"handled", false}}));
    EXPECT_FALSE(exception.contains("thread_id"));
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_GE(frames.size(), 2u);
    EXPECT_FALSE(exception["stacktrace"].contains("registers"));
    bool probe_frame = false;
    for (const auto& frame : frames) {
        EXPECT_TRUE(frame.contains("instruction_addr"));
        if (frame.contains("package")) {
            // A package holding no '/' shows module paths reduced to bare names. debug_meta
            // code_file is checked the same way below.
            EXPECT_EQ(frame["package"].get<std::string>().find('/'), std::string::npos) << frame.dump();
            probe_frame = probe_frame || frame["package"] == "ovra-report-probe";
        }
    }
    // Frames are ordered outermost first, so the faulting probe code is the last one.
    EXPECT_EQ(frames.back()["package"], "ovra-report-probe") << "the crash itself is the innermost frame";
    EXPECT_TRUE(probe_frame);
    ASSERT_FALSE(event["debug_meta"]["images"].empty());
    for (const auto& image : event["debug_meta"]["images"]) {
        EXPECT_EQ(image["type"], "elf");
        EXPECT_EQ(image["code_file"].get<std::string>().find('/'), std::string::npos) << image.dump();
    }
}

// End-to-end test mode: no handler, no record, nothing sent, nothing printed.
TEST_F(Reporting, EndToEndModeReportsNothing) {
    // In end-to-end mode the crash still kills the process, but no record file is written.
    auto crashed = probe("crash", {}, true);
    EXPECT_TRUE(WIFSIGNALED(crashed.wait_status));
    EXPECT_FALSE(fs::exists(m_dir / "state" / "crash-record"));
    auto run = send(json::Json::array({failure("ovra.config", "Settings save failed")}), true);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(m_stub->received().empty());
}

// The start-up lines of an unusable key; a blank one turns reporting off without a word.
TEST_F(Reporting, AnUnusableKeyTurnsReportingOff) {
    struct Case {
        std::string key;
        std::string err;
    };
    // A key of only whitespace disables reporting silently. A key with a dash or non-ASCII bytes
    // prints exactly one warning line.
    for (const Case& c : std::vector<Case>{
             {"  \t", ""},
             {"0123-4567", "[Ovra reporting] invalid Sentry DSN key; reporting disabled\n"},
             {"k\xc3\xa9y", "[Ovra reporting] invalid Sentry DSN key; reporting disabled\n"},
         }) {
        SCOPED_TRACE(c.key);
        fs::path file = m_dir / "items.json";
        // The same items file is rewritten for each case.
        std::ofstream(file) << json::Json::array({failure("ovra.config", "Settings save failed")}).dump();
        auto run = probe("send", {file.string()}, false, c.key);
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_EQ(run.err, c.err);
    }
    // Checked after all cases, so no key in the table sent anything.
    EXPECT_TRUE(m_stub->received().empty());
}
