/*
 * Checks the built-in compressed asset table and the local asset server that answers from it. The
 * table must give back exactly the bytes of the built web bundle. Every page must carry a policy
 * whose script-src lists the SHA-256 of each served script. Unknown or malformed paths fall back
 * to the placeholder page, and bodies that fail to decompress count as missing. The last test
 * builds a tiny table by hand, choosing the hash slots itself.
 */
#include "config/asset_table.hpp"
#include "config/asset_server.hpp"

#include "common/base64.hpp"
#include "common/files.hpp"

#include <openssl/sha.h>

#include <brotli/encode.h>

#include <set>

namespace ovra::config {
namespace {

// Returns the first header whose name matches exactly, or an empty string when none does, so an
// absent header and an empty value look the same here.
std::string header(const LocalResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return {};
}

// Formats a policy hash source: the 32-byte SHA-256 digest in base64, wrapped as 'sha256-...'.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return "'sha256-" + base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

TEST(AssetTable, EveryFileRoundTripsToTheBundledBytes) {
    const AssetTable& table = builtin_assets();
    ASSERT_FALSE(table.entries().empty());
    for (const auto& entry : table.entries()) {
        SCOPED_TRACE(std::string(entry.path));
        auto plain = table.get(entry.path);
        ASSERT_TRUE(plain);
        // The leading slash is removed because appending an absolute path to a std::filesystem
        // path would replace the webview-dist base instead of joining under it.
        auto bundled = files::read(std::filesystem::path(OVRA_BINARY_DIR) / "webview-dist" / entry.path.substr(1));
        ASSERT_TRUE(bundled) << bundled.error().message;
        EXPECT_EQ(*plain, *bundled);
        // Compression may exceed the plain size only slightly: by less than 16 bytes, for files
        // that do not compress.
        EXPECT_LT(entry.compressed.size(), plain->size() + 16);
        // A lookup without the leading slash must give the same result as one with it.
        EXPECT_EQ(table.get(entry.path.substr(1)), plain) << "lookup without the leading slash";
    }
    EXPECT_FALSE(table.get("/no/such/file.js"));
    EXPECT_FALSE(table.get(""));
}

TEST(AssetTable, PagePolicyCarriesTheHashOfEveryServedScript) {
    const AppContext context = build_app_context();
    std::set<std::string> served_hashes;
    for (const auto& entry : context.assets->entries()) {
        if (!entry.path.ends_with(".js")) continue;
        const LocalResponse script = serve_local_asset(context, entry.path);
        EXPECT_EQ(script.mime_type, "text/javascript");
        EXPECT_EQ(header(script, "Content-Security-Policy"), "") << "only pages carry the policy";
        // The hash is taken over the body as served, which is the text the webview would check.
        served_hashes.insert(sha256_source(script.body));
    }
    ASSERT_FALSE(served_hashes.empty());

    for (const char* page : {"/login.html", "/index.html"}) {
        SCOPED_TRACE(page);
        const LocalResponse response = serve_local_asset(context, page);
        const std::string csp = header(response, "Content-Security-Policy");
        const auto start = csp.find("script-src ");
        ASSERT_NE(start, std::string::npos) << csp;
        const auto end = csp.find(';', start);
        // 11 is the length of "script-src ". With no later ';', npos as the length takes the rest
        // of the policy; otherwise the list runs up to the semicolon.
        std::istringstream sources(csp.substr(start + 11, end == std::string::npos ? end : end - start - 11));
        std::set<std::string> listed;
        // 'self' is dropped so the remaining sources must equal the served hashes exactly, with
        // none extra and none missing.
        for (std::string source; sources >> source;)
            if (source != "'self'") listed.insert(source);
        EXPECT_EQ(listed, served_hashes);
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
    }
}

TEST(AssetServer, PathsResolveWithFallbacks) {
    const AppContext context = build_app_context();
    const std::string login = builtin_assets().get("/login.html").value();
    const std::string placeholder = builtin_assets().get("/index.html").value();
    struct Case {
        const char* path;
        const std::string& body;
        const char* mime;
    };
    // Requests for login without the extension, with a trailing slash, or with a percent-encoded
    // dot all reach the login page. The root, the empty path, files not in the table, traversal,
    // an encoded NUL and a bad percent escape all get the placeholder page with status 200.
    for (const auto& c : {
             Case{"/login.html", login, "text/html"},
             Case{"/login", login, "text/html"},
             Case{"/login/", login, "text/html"},
             Case{"/login%2Ehtml", login, "text/html"},
             Case{"/", placeholder, "text/html"},
             Case{"", placeholder, "text/html"},
             Case{"/images/connectors/biorxiv.svg", placeholder, "text/html"},
             Case{"/../../etc/passwd", placeholder, "text/html"},
             Case{"/login.html%00", placeholder, "text/html"},
             Case{"/%zz", placeholder, "text/html"},
         }) {
        SCOPED_TRACE(c.path);
        const LocalResponse response = serve_local_asset(context, c.path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.mime_type, c.mime);
        EXPECT_EQ(response.body, c.body);
        // Fallback answers also carry the policy and the allowed origin.
        EXPECT_FALSE(header(response, "Content-Security-Policy").empty());
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "ovra://localhost");
    }
    // The MIME type follows the file extension.
    EXPECT_EQ(serve_local_asset(context, "/styles/login.css").mime_type, "text/css");
    EXPECT_EQ(serve_local_asset(context, "/images/ovra-mark.svg").mime_type, "image/svg+xml");
}

TEST(AssetTable, DamagedBodiesAreNotServedAsFiles) {
    const std::string text = "<!doctype html><title>x</title>";
    // The buffer is sized to Brotli's worst case. packed_size goes in as the capacity and comes
    // back as the real length, which the resize then keeps.
    std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t packed_size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &packed_size,
                                      reinterpret_cast<std::uint8_t*>(packed.data())));
    packed.resize(packed_size);
    const std::string garbage = "not brotli at all, not brotli at all";

    auto bytes = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    const AssetEntry entries[] = {
        {"/whole.html", bytes(packed)},
        {"/truncated.html", bytes(packed).first(packed.size() / 2)},
        {"/garbage.html", bytes(garbage)},
    };
    // Place each entry in its own slot with seed 0.
    std::vector<std::int32_t> slots(8, -1);
    // Each path is hashed with seed 0 and reduced modulo 8 slots. The assertion stops the test if
    // two paths land in one slot.
    for (std::int32_t i = 0; i < 3; ++i) {
        auto& slot = slots[asset_path_hash(0, entries[i].path) % slots.size()];
        ASSERT_EQ(slot, -1) << "pick another seed for this fixture";
        slot = i;
    }
    const AssetTable table(entries, slots, 0, {});
    EXPECT_EQ(table.get("/whole.html"), text);
    // Neither the truncated stream nor the non-Brotli bytes may be returned as a file.
    EXPECT_FALSE(table.get("/truncated.html"));
    EXPECT_FALSE(table.get("/garbage.html"));
}

}  // namespace
}  // namespace ovra::config
