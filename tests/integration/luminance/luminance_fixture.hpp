/*
 * Test support for driving the Luminance connector against a scripted local HTTPS stub.
 * LuminanceStub writes a route script, starts the Python stub with a per-process self-signed
 * certificate, and reads the stub's port from its first line of output. It then hands out
 * HttpOptions that send the instance host's port 443 to that loopback port and trust that
 * certificate. Route helpers build the script. The request log file is the only state the stub and
 * the test share. Construct the stub before calling options() or connector_for(), since both
 * depend on the port it reported.
 */
#pragma once

// The Luminance connector against tests/peers/luminance_stub.py: a loopback HTTPS stand-in for
// one customer instance, scripted per test, with its own throwaway certificate authority. The
// connector reaches it through the test-only connect-to and CA of its HTTP options.

#include "common/base64.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "support/child_run.hpp"
#include "support/test_dir.hpp"
#include "tools/connectors/luminance/config.hpp"
#include "tools/connectors/luminance/luminance_connector.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ovra::tools::connectors::luminance::testing {

namespace fs = std::filesystem;

inline std::string instance_host() {
    // The same host name is the certificate's CN and SAN and the connect_to key, so TLS hostname
    // checks pass against the stub.
    return "firm1.app." + std::string(kLuminanceInstanceDomain);
}
inline std::string instance_url() {
    return "https://" + instance_host();
}

// A secret store in memory that counts what it was asked and fails on request.
class MemorySecrets final : public keychain::SecretStore {
public:
    // A key in failing_stores fails before anything is written, so items and stores stay unchanged
    // for it.
    runtime::Task<Result<void>> store(std::string key, std::string secret) override {
        std::lock_guard lock(m_mutex);
        if (failing_stores.count(key)) co_return fail("keyring refused " + key);
        items[key] = secret;
        stores.push_back(key);
        co_return Result<void>();
    }
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override {
        std::lock_guard lock(m_mutex);
        // Counted before the failure check, so loads includes calls that failed.
        ++loads;
        if (failing_loads) co_return fail("keyring is locked");
        auto it = items.find(key);
        // A missing key is a successful empty optional, not an error.
        if (it == items.end()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(it->second);
    }
    // Never fails, and records the key even when it was absent.
    runtime::Task<Result<void>> remove(std::string key) override {
        std::lock_guard lock(m_mutex);
        items.erase(key);
        removes.push_back(key);
        co_return Result<void>();
    }

    std::map<std::string, std::string> items;
    // Keys in call order, one entry per successful store; duplicates kept.
    std::vector<std::string> stores;
    std::vector<std::string> removes;
    std::set<std::string> failing_stores;
    bool failing_loads = false;
    int loads = 0;

private:
    // Guards the three overrides only; tests read and set the public fields directly, without the
    // lock.
    std::mutex m_mutex;
};

// One certificate for every test of the process: generating keys is the slow part.
struct StubCertificate {
    fs::path dir;
    fs::path cert;
    fs::path key;

    static const StubCertificate& get() {
        // Function-local static, so it is built once per process even with concurrent first calls;
        // the pid in the directory name keeps parallel test processes apart.
        static const StubCertificate made = [] {
            StubCertificate c;
            c.dir = fs::temp_directory_path() / ("ovra-luminance-ca-" + std::to_string(::getpid()));
            fs::create_directories(c.dir);
            c.cert = c.dir / "cert.pem";
            c.key = c.dir / "key.pem";
            auto run = test::run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                        "/CN=" + instance_host(), "-addext", "subjectAltName=DNS:" + instance_host(),
                                        "-keyout", c.key.string(), "-out", c.cert.string()});
            // A failed openssl run is reported, but the paths are still returned and later TLS
            // setup will fail against them.
            EXPECT_EQ(run.exit_code(), 0) << run.err;
            return c;
        }();
        return made;
    }
};

// The stub process; stopped and reaped when the object goes.
class LuminanceStub {
public:
    // Writes {"routes": routes} as the stub's script, then starts the stub with script,
    // certificate, key and log paths as arguments.
    explicit LuminanceStub(const json::Json& routes) {
        dir = test::fresh_test_dir("ovra-luminance-stub");
        fs::create_directories(dir);
        std::ofstream(dir / "script.json") << json::Json{{"routes", routes}}.dump();
        log_path = dir / "requests.jsonl";
        const auto& cert = StubCertificate::get();
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(OVRA_SOURCE_DIR) + "/tests/peers/luminance_stub.py",
                                         (dir / "script.json").string(),
                                         cert.cert.string(),
                                         cert.key.string(),
                                         log_path.string()};
        int in[2], out[2];
        // On pipe failure the object is left with no child and port 0.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        // Child: the pipes become stdin and stdout; dup2 copies lose O_CLOEXEC, while the original
        // descriptors close on exec. Exit code 127 marks a failed exec.
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The write end stays open for the stub's lifetime; stop() closes it.
        m_stdin = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port = line.empty() ? 0 : std::stoi(line);
    }
    ~LuminanceStub() { stop(); }
    LuminanceStub(const LuminanceStub&) = delete;
    LuminanceStub& operator=(const LuminanceStub&) = delete;

    void stop() {
        // Safe to call twice: the descriptor and pid are reset, so a second call does nothing, and
        // a failed fork's -1 pid is skipped by the > 0 check.
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
    }

    HttpOptions options() const {
        HttpOptions o;
        o.connect_to = {instance_host() + ":443:127.0.0.1:" + std::to_string(port)};
        o.ca_file = StubCertificate::get().cert;
        return o;
    }

    // Every request so far, oldest first.
    std::vector<json::Json> requests() const {
        // Rereads the whole log file each call, so the result grows with every request since
        // start; blank lines are skipped.
        std::vector<json::Json> out;
        std::ifstream in(log_path);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(json::Json::parse(line));
        return out;
    }
    std::vector<json::Json> requests_to(std::string_view path) const {
        std::vector<json::Json> out;
        for (auto& r : requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }
    static std::string body_of(const json::Json& request) {
        // An undecodable body comes back as an empty string, the same as an empty body.
        return base64::decode(request["body_base64"].get<std::string>()).value_or("");
    }

    fs::path dir;
    fs::path log_path;
    int port = 0;

private:
    int m_pid = 0;
    int m_stdin = -1;
};

// Routes in the stub's script form.
inline json::Json route(std::string method, std::string path, json::Json responses) {
    return {{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}};
}
inline json::Json token_route(json::Json responses) {
    return route("POST", "/auth/oauth2/token", std::move(responses));
}
// Passing std::nullopt leaves expires_in out of the reply entirely.
inline json::Json token_reply(std::string token, std::optional<int> expires_in = 3600) {
    json::Json body = {{"access_token", std::move(token)}, {"token_type", "bearer"}};
    if (expires_in) body["expires_in"] = *expires_in;
    return {{"status", 200}, {"body_json", body}};
}

// A connector set up for the stub's instance in the given mode, with these secrets.
inline std::shared_ptr<LuminanceConnector> connector_for(const LuminanceStub& stub, LuminanceAuth mode,
                                                         std::shared_ptr<MemorySecrets> secrets) {
    // Status starts as Ready, with no config file and the given secrets; the set_config result is
    // discarded.
    auto c = std::make_shared<LuminanceConnector>(std::make_unique<NoConfigStore>(), secrets, CredentialStatus::Ready,
                                                  stub.options());
    (void)c->set_config(LuminanceConfig{instance_url(), mode});
    return c;
}

inline std::shared_ptr<MemorySecrets> client_secrets() {
    auto s = std::make_shared<MemorySecrets>();
    // Prefills both client credential keys so client-credentials auth finds them.
    s->items = {{std::string(kClientIdKey), "cid"}, {std::string(kClientSecretKey), "csecret"}};
    return s;
}

}  // namespace ovra::tools::connectors::luminance::testing
