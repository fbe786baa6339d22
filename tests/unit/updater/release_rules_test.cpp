// Version order and the rules that decide what a manifest offers.

#include "common/json.hpp"
#include "updater/release.hpp"
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace ovra::updater {
namespace {

// Parses the text and flags a parse failure as a test failure that names the text, then returns a
// default SemVer so the test keeps running instead of dereferencing an empty result.
SemVer v(const char* text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : SemVer{};
}

// Pairs such as beta.2 below beta.11 show that numeric pre-release identifiers compare as numbers,
// while 0.5.11-rc.1 below 0.5.11 shows that a pre-release sorts below its release.
TEST(SemVer, OrdersByNumbersThenPreReleaseThenBuild) {
    // Each is strictly below the next.
    const char* ascending[] = {"0.5.9",          "0.5.11-alpha",   "0.5.11-alpha.1", "0.5.11-alpha.beta",
                               "0.5.11-beta.2",  "0.5.11-beta.11", "0.5.11-rc.1",    "0.5.11",
                               "0.5.11+build.1", "0.5.11+build.2", "0.6.0",          "1.0.0"};
    // Each adjacent pair is checked in both directions, so a < b holding while b < a fails proves
    // strict order for all eleven pairs.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        EXPECT_TRUE(v(ascending[i]) < v(ascending[i + 1]));
        EXPECT_FALSE(v(ascending[i + 1]) < v(ascending[i]));
    }
    // Converting back to text must keep both the pre-release and the build parts exactly as
    // written.
    EXPECT_EQ(v("1.2.3-rc.1+x").to_string(), "1.2.3-rc.1+x");
}

TEST(SemVer, RejectsWhatIsNotAVersion) {
    // The rejected inputs cover too few or too many numbers, leading zeros in a number or a
    // numeric pre-release identifier, empty identifiers, a "v" prefix, trailing whitespace, and an
    // empty pre-release or build after its separator.
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "v1.2.3", "1.2.3 ", "1.2.3+"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad));
    }
}

TEST(ManifestRules, MinimumVersionMakesTheUpdateRequiredOnlyWhenSound) {
    struct Case {
        const char* name;
        json::Json manifest;
        const char* offered;
        bool required;
    } cases[] = {
        {"no minimum", {{"version", "0.6.2"}}, "0.6.2", false},
        {"minimum above the running version", {{"minimum_supported_version", "0.6.0"}}, "0.6.2", true},
        {"minimum equal to the running version", {{"minimum_supported_version", "0.5.11"}}, "0.6.2", false},
        {"running pre-release below its release", {{"minimum_supported_version", "0.5.12-rc.1"}}, "0.6.0", true},
        {"minimum as a number", {{"minimum_supported_version", 6}}, "0.6.2", false},
        {"minimum not a version", {{"minimum_supported_version", "soon"}}, "0.6.2", false},
        {"minimum above the offered release", {{"minimum_supported_version", "0.7.0"}}, "0.6.2", false},
        {"manifest not an object", json::Json::array(), "0.6.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The running version is fixed at 0.5.11, so "0.5.12-rc.1" is above it and the update is
        // required, while "0.7.0" is above the offered 0.6.2 and so does not make it required.
        EXPECT_EQ(decide_required(c.manifest, v(c.offered), v("0.5.11")), c.required);
    }
}

TEST(ManifestRules, OffersOnlyANewerReleaseForThisPlatform) {
    json::Json per_platform = {{"version", "0.6.0"},
                               {"platforms",
                                {{"darwin-aarch64", {{"url", "https://x/mac"}, {"signature", "m"}}},
                                 {"linux-x86_64", {{"url", "https://x/linux"}, {"signature", "l"}}}}}};
    // The expected URL and the refusal message assume the client is linux-x86_64, which picks that
    // entry from the per-platform table.
    auto release = release_from_manifest(per_platform, v("0.5.11"));
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->url, "https://x/linux");
    EXPECT_EQ((*release)->signature, "l");

    // Without a platforms table, the top-level url and signature apply to every client.
    json::Json top_level = {{"version", "0.6.0"}, {"url", "https://x/any"}, {"signature", "s"}};
    release = release_from_manifest(top_level, v("0.5.11"));
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->url, "https://x/any");

    // A running version that is equal to or newer than the manifest's version gives a success
    // holding no release, which is distinct from an error.
    for (const char* running : {"0.6.0", "0.7.0"}) {
        auto none = release_from_manifest(top_level, v(running));
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << running;
    }

    json::Json mac_only = {{"version", "0.6.0"},
                           {"platforms", {{"darwin-aarch64", {{"url", "https://x/mac"}, {"signature", "m"}}}}}};
    // A platforms table that lacks this client's entry is an error, not a fallback to the
    // top-level fields or to "no update".
    auto refused = release_from_manifest(mac_only, v("0.5.11"));
    ASSERT_FALSE(refused) << "a Linux client is never served another platform's package";
    EXPECT_EQ(refused.error().message, "the platform linux-x86_64 was not found in the manifest");
}

TEST(ManifestRules, AddressComesFromTheVariableUnlessEmpty) {
    ::unsetenv("OVRA_UPDATE_MANIFEST_URL");
    // With the variable unset, the built-in address passed in is returned unchanged.
    EXPECT_EQ(manifest_address("https://built.in/desktop/linux/latest.json"),
              "https://built.in/desktop/linux/latest.json");
    ::setenv("OVRA_UPDATE_MANIFEST_URL", "", 1);
    // An empty value counts as unset.
    EXPECT_EQ(manifest_address("https://built.in/x"), "https://built.in/x");
    ::setenv("OVRA_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/latest.json", 1);
    // A non-empty value replaces the built-in address; the variable is unset again afterwards so
    // later tests see the default.
    EXPECT_EQ(manifest_address("https://built.in/x"), "http://127.0.0.1:9/latest.json");
    ::unsetenv("OVRA_UPDATE_MANIFEST_URL");
}

}  // namespace
}  // namespace ovra::updater
