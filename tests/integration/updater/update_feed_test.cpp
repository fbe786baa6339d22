// The update feed against a loopback HTTP server, with archives signed by the minisign CLI.

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "support/child_run.hpp"
#include "support/file_server.hpp"
#include "support/test_dir.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace ovra::updater {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders; executable adds only the owner's execute bit to the
// permissions the file was created with.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
}

// An unreadable file reads as an empty string, so callers compare against that instead of handling
// an error.
std::string read_file(const fs::path& path) {
    auto bytes = files::read(path);
    return bytes ? *bytes : std::string();
}

void run_ok(const std::vector<std::string>& args) {
    auto run = test::run_child(args);
    ASSERT_EQ(run.exit_code(), 0) << args[0] << ": " << run.err;
}

class UpdateFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::fresh_test_dir("ovra-update-feed");
        fs::create_directories(dir / "www");
        // Each test gets a fresh key pair; -W leaves the secret key without a password, so signing
        // needs no input.
        run_ok({"/usr/bin/minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
        // The whole public key file is Base64-encoded, which is the form FeedSettings takes and
        // key() parses.
        pubkey = base64::encode(read_file(dir / "key.pub"));
        server = std::make_unique<test::FileServer>(dir / "www");
        // A positive port shows the file server is listening before any test runs.
        ASSERT_GT(server->port(), 0);
    }
    void TearDown() override {
        server.reset();
        fs::remove_all(dir);
    }

    // The minisign signature file of `file`, Base64-wrapped as a manifest carries it.
    std::string sign(const fs::path& file, bool legacy = false, const std::string& comment = "release") {
        std::vector<std::string> args{
            "/usr/bin/minisign",        "-S", "-s",         (dir / "key.sec").string(), "-t", comment, "-x",
            file.string() + ".minisig", "-m", file.string()};
        // With legacy, "-l" goes right after "-S" (index 2), which makes minisign write a legacy
        // signature instead of a prehashed one.
        if (legacy) args.insert(args.begin() + 2, "-l");
        run_ok(args);
        return base64::encode(read_file(file.string() + ".minisig"));
    }

    // A release folder packed as the update archive, under www/.
    fs::path pack(const std::string& name, const std::string& marker) {
        fs::path src = dir / ("src-" + name);
        write_file(src / "ovra-desktop", "#!/bin/sh\necho " + marker + "\n", true);
        write_file(src / "web-extensions" / "ext.so", "module");
        fs::path archive = dir / "www" / name;
        // Packed from "." inside the source folder, so the archive entries are relative:
        // ovra-desktop, which prints the marker, and web-extensions/ext.so.
        run_ok({"/usr/bin/tar", "-czf", archive.string(), "-C", src.string(), "."});
        return archive;
    }

    void publish_manifest(const json::Json& manifest) {
        write_file(dir / "www" / "latest.json", json::to_compact(manifest));
    }

    MinisignPublicKey key() const { return *parse_minisign_public_key(pubkey); }

    // Points the check at latest.json on the test server, with the fixture key, running version
    // 0.5.11 and a 10-second duration.
    FeedSettings feed() const { return {server->url("/latest.json"), pubkey, "0.5.11", std::chrono::seconds(10)}; }

    // An install of 0.5.11 in the per-user layout.
    InstallLayout installed() {
        InstallLayout layout{dir / "install"};
        write_file(layout.root / "versions" / "0.5.11" / "ovra-desktop", "old", true);
        // "current" is a relative link to versions/0.5.11; the tests compare the link's text, not
        // its resolved target.
        fs::create_directory_symlink("versions/0.5.11", layout.current_link());
        return layout;
    }

    fs::path dir;
    std::string pubkey;
    std::unique_ptr<test::FileServer> server;
};

TEST_F(UpdateFeedTest, SignatureChecksCoverDataKeyAndTrustedComment) {
    fs::path file = dir / "payload";
    write_file(file, "the release bytes");
    // Both signature forms are made over the same bytes, the default prehashed one and a legacy
    // one, each with the trusted comment "release".
    std::string prehashed = sign(file);
    std::string legacy = sign(file, true);
    EXPECT_TRUE(verify_minisign(key(), "the release bytes", prehashed)) << "ED";
    auto comment = verify_minisign(key(), "the release bytes", legacy);
    ASSERT_TRUE(comment) << "Ed: " << comment.error().message;
    EXPECT_EQ(*comment, "release");
    // The same checks read from the file, the prehashed form in pieces.
    for (const auto& signature : {prehashed, legacy}) {
        auto from_file = verify_minisign_file(key(), file, signature);
        ASSERT_TRUE(from_file) << from_file.error().message;
        EXPECT_EQ(*from_file, "release");
    }
    // One letter's case is changed, so the bytes differ and both forms must reject the file.
    write_file(dir / "altered", "the release byteS");
    for (const auto& signature : {prehashed, legacy}) {
        auto altered = verify_minisign_file(key(), dir / "altered", signature);
        ASSERT_FALSE(altered);
        EXPECT_EQ(altered.error().message, "signature does not match the download");
    }

    // The trusted comment is signed too: changing it in the file breaks the global signature.
    std::string sig_text = read_file(file.string() + ".minisig");
    auto at = sig_text.find("trusted comment: release");
    std::string tampered = sig_text;
    // "trusted comment: release" is 17 + 7 = 24 characters, so exactly that text is swapped for
    // its upper-case version of the same length, leaving the rest of the file intact.
    tampered.replace(at, 24, "trusted comment: RELEASE");

    // A second key pair, with -f forcing the key files to be written; a signature checked against
    // its key must be reported as made with a different key.
    run_ok({"/usr/bin/minisign", "-G", "-f", "-W", "-p", (dir / "other.pub").string(), "-s",
            (dir / "other.sec").string()});
    auto other = parse_minisign_public_key(read_file(dir / "other.pub"));
    ASSERT_TRUE(other);

    struct Case {
        const char* name;
        MinisignPublicKey key;
        std::string data;
        std::string signature;
        std::string want;
    } cases[] = {
        {"altered data", key(), "the release byteS", prehashed, "signature does not match the download"},
        {"altered data, legacy", key(), "the release byteS", legacy, "signature does not match the download"},
        {"altered trusted comment", key(), "the release bytes", tampered,
         "the signature's trusted comment was altered"},
        {"another key", *other, "the release bytes", prehashed, "signature was made with a different key"},
        {"not a signature", key(), "the release bytes", "bm9wZQ==", "invalid signature: not a minisign file"},
    };
    // Each failure has its own message, checked exactly, so no case can pass with another case's
    // error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_minisign(c.key, c.data, c.signature);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message, c.want);
    }
}

TEST_F(UpdateFeedTest, CheckReadsThePlatformEntryAndTheMinimumVersion) {
    // The manifest carries per-platform entries and only the linux-x86_64 one must be chosen.
    // Because the running 0.5.11 is below the minimum of 0.6.0, the offer is required.
    publish_manifest({{"version", "0.6.2"},
                      {"minimum_supported_version", "0.6.0"},
                      {"platforms",
                       {{"darwin-aarch64", {{"url", "http://wrong"}, {"signature", "x"}}},
                        {"linux-x86_64", {{"url", server->url("/a.tar.gz")}, {"signature", "sig"}}}}}});
    auto offer = runtime::block_on(check_for_update(feed()));
    ASSERT_TRUE(offer) << offer.error().message;
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->release.version, "0.6.2");
    EXPECT_EQ((*offer)->release.url, server->url("/a.tar.gz"));
    EXPECT_TRUE((*offer)->required);

    // A flat manifest whose version equals the running one: the check succeeds but yields no
    // offer.
    publish_manifest({{"version", "0.5.11"}, {"url", "u"}, {"signature", "s"}});
    auto none = runtime::block_on(check_for_update(feed()));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none) << "the running version is not offered again";
}

TEST_F(UpdateFeedTest, CheckFailuresCarryTheirPrefix) {
    publish_manifest({{"version", "0.6.0"}, {"url", server->url("/a.tar.gz")}, {"signature", "s"}});
    // A redirect to plain http on another host: refused before anything goes there.
    write_file(dir / "www" / ".status", "/moved.json 302 http://downloads.kavrin.test/latest.json\n");
    // The placeholder key of development builds: an all-zero Ed25519 key.
    std::string placeholder = base64::encode(
        "untrusted comment: minisign public key 0000000000000000\n"
        "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
    // want_prefix is matched with starts_with, so cases whose message ends in a varying reason
    // check only its fixed start.
    struct Case {
        const char* name;
        FeedSettings settings;
        std::string want_prefix;
    } cases[] = {
        {"not a URL", {"not a url", pubkey, "0.5.11"}, "Invalid update endpoint not a url: "},
        {"not http", {"file:///etc/passwd", pubkey, "0.5.11"}, "Invalid update endpoint file:///etc/passwd: "},
        {"http to a host that is not loopback",
         {"http://downloads.kavrin.test/latest.json", pubkey, "0.5.11"},
         "Invalid update endpoint http://downloads.kavrin.test/latest.json: plain http is allowed only for loopback "
         "addresses"},
        {"redirect to http",
         {server->url("/moved.json"), pubkey, "0.5.11"},
         "Update check failed: plain http is not allowed"},
        {"placeholder key", {server->url("/latest.json"), placeholder, "0.5.11"}, std::string(kNoUpdateKeyText)},
        {"no key", {server->url("/latest.json"), "", "0.5.11"}, std::string(kNoUpdateKeyText)},
        {"bad key", {server->url("/latest.json"), "AAAA", "0.5.11"}, "Could not build updater: "},
        {"missing manifest", {server->url("/none.json"), pubkey, "0.5.11"}, "Update check failed: "},
    };
    // Each case records the server's request count first. For the key cases that count must not
    // change, so a build with a missing or placeholder key never contacts the feed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = server->requests().size();
        auto result = runtime::block_on(check_for_update(c.settings));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.want_prefix)) << result.error().message;
        if (c.want_prefix == kNoUpdateKeyText)
            EXPECT_EQ(server->requests().size(), before) << "a build without a key fetches nothing";
    }
}

TEST_F(UpdateFeedTest, SignedReleaseInstallsBesideTheRunningVersionAndSwitchesTheLink) {
    InstallLayout layout = installed();
    // Versions of earlier updates; the process still runs from 0.5.10, though "current" names 0.5.11.
    write_file(layout.root / "versions" / "0.5.9" / "ovra-desktop", "older", true);
    write_file(layout.root / "versions" / "0.5.10" / "ovra-desktop", "running", true);
    fs::path archive = pack("0.6.0.tar.gz", "new");
    Release release{"0.6.0", {}, server->url("/0.6.0.tar.gz"), sign(archive, false, "ovra 0.6.0 linux-x86_64")};

    InstallOptions options;
    // running_version tells the installer which folder the process still uses, so 0.5.10 must
    // survive even though "current" names 0.5.11.
    options.running_version = "0.5.10";
    auto done = runtime::block_on(install_release(layout, release, key(), options));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "versions/0.6.0");
    EXPECT_EQ(read_file(layout.executable()), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read_file(layout.root / "versions" / "0.5.10" / "ovra-desktop"), "running")
        << "the running version stays";
    std::set<std::string> versions;
    for (const auto& entry : fs::directory_iterator(layout.root / "versions"))
        versions.insert(entry.path().filename().string());
    // Only the running version and the new one remain: 0.5.9 and the previously current 0.5.11 are
    // removed.
    EXPECT_EQ(versions, (std::set<std::string>{"0.5.10", "0.6.0"})) << "older versions are removed";
    for (const auto& entry : fs::directory_iterator(layout.root))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();

    // Without a word about the running version, the one "current" named before is kept.
    fs::path next = pack("0.6.1.tar.gz", "newer");
    // This install uses a legacy signature. Without running_version, the previously current 0.6.0
    // is kept beside 0.6.1 and 0.5.10 is removed.
    Release second{"0.6.1", {}, server->url("/0.6.1.tar.gz"), sign(next, true, "ovra 0.6.1 linux-x86_64")};
    ASSERT_TRUE(runtime::block_on(install_release(layout, second, key())));
    versions.clear();
    for (const auto& entry : fs::directory_iterator(layout.root / "versions"))
        versions.insert(entry.path().filename().string());
    EXPECT_EQ(versions, (std::set<std::string>{"0.6.0", "0.6.1"}));
}

TEST_F(UpdateFeedTest, FailedInstallLeavesTheRunningVersionInPlace) {
    InstallLayout layout = installed();
    fs::path good = pack("0.6.0.tar.gz", "new");
    // The first case serves this archive with the good archive's signature, so only the signature
    // check can refuse it.
    fs::path other = pack("evil.tar.gz", "evil");
    std::string good_signature = sign(good, false, "ovra 0.6.0 linux-x86_64");
    // A genuinely signed older release, offered under a newer version by whoever changed the
    // manifest; and signatures whose comment names something else.
    fs::path older = pack("0.5.0.tar.gz", "old release");
    std::string older_signature = sign(older, false, "ovra 0.5.0 linux-x86_64");
    std::string other_platform = sign(good, false, "ovra 0.6.0 darwin-aarch64");
    std::string trailing_space = sign(good, false, "ovra 0.6.0 linux-x86_64 ");
    std::string bare_comment = sign(good, true, "release");
    // Bytes that are no archive at all: only the signature check may speak about them.
    write_file(dir / "www" / "junk.tar.gz", "no archive, and not what was signed");
    write_file(dir / "www" / "signed-junk.tar.gz", "no archive, but signed");
    std::string junk_signature = sign(dir / "www" / "signed-junk.tar.gz", false, "ovra 0.6.0 linux-x86_64");
    // The .status file gives the file server a 404 for /gone.tar.gz and a 302 to a plain http
    // address for /moved.tar.gz.
    write_file(dir / "www" / ".status", "/gone.tar.gz 404\n/moved.tar.gz 302 http://downloads.kavrin.test/0.6.0.tar.gz\n");
    // The exact message for every case where the signature is valid but its trusted comment is not
    // exactly "ovra 0.6.0 linux-x86_64".
    const std::string not_this_release =
        "the signature is not for this release: its trusted comment is not "
        "\"ovra 0.6.0 linux-x86_64\"";

    struct Case {
        const char* name;
        Release release;
        std::string want;
        // The default limit applies unless a case sets one. The 64-byte case uses a valid archive
        // and signature, so only the size can fail it.
        std::uint64_t max_bytes = kMaxDownloadBytes;
    } cases[] = {
        {"signature of another archive",
         {"0.6.0", {}, server->url("/evil.tar.gz"), good_signature},
         "signature does not match the download"},
        {"download refused",
         {"0.6.0", {}, server->url("/gone.tar.gz"), good_signature},
         "Download request failed with status: 404"},
        {"older release labelled newer",
         {"0.6.0", {}, server->url("/0.5.0.tar.gz"), older_signature},
         not_this_release},
        {"another platform", {"0.6.0", {}, server->url("/0.6.0.tar.gz"), other_platform}, not_this_release},
        {"comment not byte for byte", {"0.6.0", {}, server->url("/0.6.0.tar.gz"), trailing_space}, not_this_release},
        {"comment names no release", {"0.6.0", {}, server->url("/0.6.0.tar.gz"), bare_comment}, not_this_release},
        // Guards the order: a broken archive is judged by its signature before any unpacking.
        {"junk with another signature",
         {"0.6.0", {}, server->url("/junk.tar.gz"), good_signature},
         "signature does not match the download"},
        {"signed junk",
         {"0.6.0", {}, server->url("/signed-junk.tar.gz"), junk_signature},
         "the archive is truncated or corrupt"},
        {"download over the size limit",
         {"0.6.0", {}, server->url("/0.6.0.tar.gz"), good_signature},
         "the download is larger than 64 bytes",
         64},
        {"download over plain http elsewhere",
         {"0.6.0", {}, "http://downloads.kavrin.test/0.6.0.tar.gz", good_signature},
         "invalid download address: plain http is allowed only for loopback addresses"},
        {"download redirected to http",
         {"0.6.0", {}, server->url("/moved.tar.gz"), good_signature},
         "plain http is not allowed"},
    };
    // The same layout serves every case, so each check after a failure also shows that the
    // previous cases left nothing behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallOptions options;
        options.max_download_bytes = c.max_bytes;
        auto done = runtime::block_on(install_release(layout, c.release, key(), options));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, InstallFailure::failed);
        EXPECT_EQ(done.error().message, c.want);
        EXPECT_EQ(fs::read_symlink(layout.current_link()), "versions/0.5.11");
        EXPECT_FALSE(fs::exists(layout.root / "versions" / "0.6.0"));
        for (const auto& entry : fs::directory_iterator(layout.root))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    (void)other;
}

TEST_F(UpdateFeedTest, ACopyOutsideTheInstallLayoutCannotBeReplaced) {
    // A binary outside an install layout yields no layout, while the layout's own executable maps
    // back to its root.
    fs::path loose = dir / "build" / "ovra-desktop";
    write_file(loose, "x", true);
    EXPECT_FALSE(layout_of(loose));
    InstallLayout layout = installed();
    auto found = layout_of(layout.executable());
    ASSERT_TRUE(found);
    // Both roots are compared canonically, so different spellings of the same folder do not
    // matter.
    EXPECT_EQ(fs::canonical(found->root), fs::canonical(layout.root));

    // The url and signature are never used: the not_replaceable failure must come before any
    // download.
    auto done = runtime::block_on(
        install_release(InstallLayout{dir / "nowhere"}, Release{"0.6.0", {}, server->url("/x"), "s"}, key()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, InstallFailure::not_replaceable);
    EXPECT_TRUE(server->requests().empty()) << "nothing is downloaded for an install that cannot change";
}

}  // namespace
}  // namespace ovra::updater
