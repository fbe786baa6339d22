/*
 * Tests the URL parser against browser-style parsing rules: the exact serialisation or error text
 * for each input, component accessors, set_host, query and fragment edits, and parse_host. Every
 * successful parse is parsed again from its own serialisation, which must not change.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace ovra::url {
namespace {

// One table row: a name for the trace, the input, and the expected serialisation or error.
struct ParseCase {
    const char* name;
    std::string_view input;
    // The serialisation, or the error text when `error` is set.
    std::string_view want;
    bool error = false;
};

// Rows without error must parse and serialise exactly as given. Rows with error must fail with
// exactly the given text.
TEST(UrlParse, SerialisesOrRefusesLikeABrowser) {
    // Special schemes lower-case the scheme and host, elide their own default port, and resolve
    // dot segments, including encoded ones that cannot climb above the root. Spaces and non-ASCII
    // bytes are percent-encoded while malformed escapes stay. Backslashes, missing slashes and
    // extra slashes are tolerated. Hosts are percent-decoded, and IPv4 in hex, octal or
    // single-number form is normalised. IPv6 compresses only the longest zero run of two or more
    // pieces. Non-ASCII hosts become "xn--" labels. Non-special schemes keep host case and may
    // have opaque paths.
    const ParseCase cases[] = {
        {"scheme and host lower-cased, bare origin gets /", "HTTP://Example.COM", "http://example.com/"},
        {"default port elided", "https://example.com:443/a", "https://example.com/a"},
        {"other port kept", "http://example.com:8080", "http://example.com:8080/"},
        {"leading zeros of a port", "http://example.com:00080/", "http://example.com/"},
        {"ws default port", "ws://a.b:80", "ws://a.b/"},
        {"wss default port", "wss://a.b:443/", "wss://a.b/"},
        {"ftp default port", "ftp://a.b:21/x", "ftp://a.b/x"},
        {"port of another scheme kept", "http://a.b:443/", "http://a.b:443/"},
        {"dot segments", "https://a.b/x/./y/../z", "https://a.b/x/z"},
        {"encoded dot segments", "https://a.b/x/%2E%2e/y/.%2E", "https://a.b/"},
        {"dot segment at the end keeps the slash", "https://a.b/x/.", "https://a.b/x/"},
        {"dot segments above the root", "https://a.b/../../x", "https://a.b/x"},
        {"spaces in path, query, fragment", "https://a.b/a b?c d#e f", "https://a.b/a%20b?c%20d#e%20f"},
        {"non-ASCII path", "https://a.b/\xC3\xA9", "https://a.b/%C3%A9"},
        {"path set", "https://a.b/{x}`\"<>", "https://a.b/%7Bx%7D%60%22%3C%3E"},
        {"bad percent escape kept", "https://a.b/%zz%4", "https://a.b/%zz%4"},
        {"apostrophe in a special query", "https://a.b/?q='x'", "https://a.b/?q=%27x%27"},
        {"apostrophe in another query", "foo://a/?q='x'", "foo://a/?q='x'"},
        {"hash in fragment kept", "https://a.b/#x#y", "https://a.b/#x#y"},
        {"question mark in fragment", "https://a.b/p#x?y", "https://a.b/p#x?y"},
        {"empty query and fragment kept", "https://a.b/?#", "https://a.b/?#"},
        {"surrounding space and inner newlines", "  https://a.b/\nx\t \n", "https://a.b/x"},
        {"backslashes in a special URL", "https:\\\\a.b\\c\\d", "https://a.b/c/d"},
        {"missing slashes of a special URL", "http:example.com/x", "http://example.com/x"},
        {"extra slashes of a special URL", "http:////example.com", "http://example.com/"},
        {"credentials", "https://u:p@a.b/", "https://u:p@a.b/"},
        {"at sign in the user name", "https://a@b@c.d/", "https://a%40b@c.d/"},
        {"percent-decoded host", "http://ex%41mple.com", "http://example.com/"},
        {"trailing dot of a host kept", "http://example.com./", "http://example.com./"},
        {"underscore in a host", "http://a_b.example/", "http://a_b.example/"},
        {"hex and short IPv4", "http://0x7f.1/", "http://127.0.0.1/"},
        {"octal IPv4", "http://0300.0250.0.01/", "http://192.168.0.1/"},
        {"single-number IPv4", "http://4294967295/", "http://255.255.255.255/"},
        {"IPv4 with a trailing dot", "http://1.2.3.4./", "http://1.2.3.4/"},
        {"IPv6 compressed", "http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
        {"IPv6 upper-case and longest run", "http://[1:0:0:2:0:0:0:C]/", "http://[1:0:0:2::c]/"},
        {"IPv6 with embedded IPv4", "http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
        {"IPv6 single zero not compressed", "http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
        {"opaque path", "mailto:X@Y.com", "mailto:X@Y.com"},
        {"non-special host keeps its case", "foo://Host/a", "foo://Host/a"},
        {"non-special without host", "foo:/a/../b", "foo:/b"},
        {"non-special path that looks like a host", "foo:/.//x", "foo:/.//x"},
        {"non-special empty host", "foo:///x", "foo:///x"},
        {"file URL", "file:///tmp/a/../b", "file:///tmp/b"},
        {"file localhost", "file://LocalHost/etc", "file:///etc"},
        {"file host", "file://server/share", "file://server/share"},
        {"file drive letter survives ..", "file:///C|/../x", "file:///C:/x"},
        {"file without slashes", "file:x", "file:///x"},
        {"international host",
         "https://b\xC3\xBC"
         "cher.example/mcp",
         "https://xn--bcher-kva.example/mcp"},
        {"international host with capitals",
         "https://B\xC3\x9C"
         "CHER.Example",
         "https://xn--bcher-kva.example/"},
        {"sharp s kept (non-transitional)",
         "https://stra\xC3\x9F"
         "e.de/",
         "https://xn--strae-oqa.de/"},
        {"ideographic full stop separates labels",
         "http://b\xC3\xBC"
         "cher\xE3\x80\x82"
         "de/",
         "http://xn--bcher-kva.de/"},
        {"percent-encoded international host",
         "http://b%C3%BC"
         "cher.de/",
         "http://xn--bcher-kva.de/"},

        {"no scheme", "example.com/x", "relative URL without a base", true},
        {"absolute path only", "/x", "relative URL without a base", true},
        {"empty", "", "relative URL without a base", true},
        {"scheme with a bad character", "ht_tp://a.b/", "relative URL without a base", true},
        {"no host", "http://", "empty host", true},
        {"no host after credentials", "http://user@/", "empty host", true},
        {"port without host", "http://:80/", "empty host", true},
        {"port without host, non-special", "foo://:80/", "empty host", true},
        {"port too big", "http://example.com:65536", "invalid port number", true},
        {"port with a letter", "http://example.com:8a", "invalid port number", true},
        {"space in host", "http://exa mple.com", "invalid domain character", true},
        {"decoded percent in host", "http://ex%25ample.com", "invalid domain character", true},
        {"caret in host", "http://a^b/", "invalid domain character", true},
        {"forbidden character in an opaque host", "foo://a<b/", "invalid domain character", true},
        {"label that cannot start with a combining mark", "http://\xCC\x81x.de", "invalid international domain name",
         true},
        {"disallowed character in a host", "http://a\xE2\x80\x8Db.de", "invalid international domain name", true},
        {"invalid UTF-8 host", "http://%ff.de", "invalid international domain name", true},
        {"IPv4 part too big", "http://192.168.0.257/", "invalid IPv4 address", true},
        {"too many IPv4 parts", "http://1.2.3.4.5/", "invalid IPv4 address", true},
        {"bad octal digit", "http://foo.09/", "invalid IPv4 address", true},
        {"single number too big", "http://4294967296/", "invalid IPv4 address", true},
        {"huge hex number", "http://0xffffffffffffffffffff/", "invalid IPv4 address", true},
        {"unclosed IPv6", "http://[::1/", "invalid IPv6 address", true},
        {"two compressions", "http://[1::2::3]/", "invalid IPv6 address", true},
        {"nine IPv6 pieces", "http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", true},
        {"short IPv6", "http://[1:2]/", "invalid IPv6 address", true},
        {"bad embedded IPv4", "http://[::1.2.3]/", "invalid IPv6 address", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = Url::parse(c.input);
        if (c.error) {
            // If a case that should fail parses, the failure message shows what it produced.
            ASSERT_FALSE(url.has_value()) << url->to_string();
            EXPECT_EQ(url.error().message, c.want);
        } else {
            ASSERT_TRUE(url.has_value()) << url.error().message;
            EXPECT_EQ(url->to_string(), c.want);
            // A serialised URL parses back to itself.
            auto again = Url::parse(url->to_string());
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->to_string(), c.want);
        }
    }
}

TEST(UrlParse, GivesItsComponents) {
    // Scheme and host are lower-cased while user name and password keep their case. Port 8443 is
    // not https's default, so both port() and origin() keep it.
    auto url = Url::parse("HTTPS://User:Pw@Sub.Example.COM:8443/a/b?x=1#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->username(), "User");
    EXPECT_EQ(url->password(), "Pw");
    EXPECT_EQ(url->host(), "sub.example.com");
    EXPECT_EQ(url->host_kind(), Url::HostKind::Domain);
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "top");
    EXPECT_EQ(url->origin(), "https://sub.example.com:8443");

    auto plain = Url::parse("https://example.com");
    ASSERT_TRUE(plain.has_value());
    // An elided port reads as nullopt, and port_or_known_default supplies 443. The empty path
    // serialises as "/". An absent query is nullopt, which differs from an empty one.
    EXPECT_EQ(plain->port(), std::nullopt);
    EXPECT_EQ(plain->port_or_known_default(), 443);
    EXPECT_EQ(plain->path(), "/");
    EXPECT_EQ(plain->query(), std::nullopt);
    EXPECT_EQ(plain->origin(), "https://example.com");

    auto mail = Url::parse("mailto:someone@example.com");
    ASSERT_TRUE(mail.has_value());
    // An opaque-path URL has no host, and its origin serialises as "null".
    EXPECT_EQ(mail->host(), std::nullopt);
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->origin(), "null");

    auto file = Url::parse("file:///etc/hosts");
    ASSERT_TRUE(file.has_value());
    // A file URL has an empty host rather than none, and its origin is "null" too.
    EXPECT_EQ(file->host(), "");
    EXPECT_EQ(file->origin(), "null");

    auto v6 = Url::parse("http://[::1]:3000/");
    ASSERT_TRUE(v6.has_value());
    // An IPv6 host is returned with its brackets, and the origin keeps the non-default port 3000.
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->host_kind(), Url::HostKind::Ipv6);
    EXPECT_EQ(v6->origin(), "http://[::1]:3000");
}

TEST(UrlSetHost, KeepsPortAndPathAndAppliesHostRules) {
    struct Case {
        const char* name;
        std::string_view url;
        std::string_view host;
        std::string_view want;  // serialisation or error text
        bool error = false;
    };
    // set_host applies the same host rules as parsing and keeps port, path and query. A port
    // inside the new host is refused as an invalid domain character. Setting "localhost" on a file
    // URL leaves its host empty.
    const Case cases[] = {
        {"lower-cased, port and path kept", "https://ovra.example:8443/p?q", "Account.Example",
         "https://account.example:8443/p?q"},
        {"IPv4 normalised", "http://a.b/", "0x7f.0.0.1", "http://127.0.0.1/"},
        {"empty host of a special URL", "https://a.b/", "", "empty host", true},
        {"forbidden character", "https://a.b/", "a b", "invalid domain character", true},
        {"port is not part of a host", "https://a.b/", "c.d:81", "invalid domain character", true},
        {"international", "https://a.b/", "\xC3\xA9.fr", "https://xn--9ca.fr/"},
        {"no ASCII form", "https://a.b/", "\xCC\x81.fr", "invalid international domain name", true},
        {"URL without a host to set", "mailto:x@y", "a.b", "cannot-be-a-base URL doesn't have a host to set", true},
        {"file localhost becomes empty", "file://server/x", "localhost", "file:///x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url.has_value());
        auto before = url->to_string();
        auto result = url->set_host(c.host);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.want);
            // A failed set_host must leave the URL exactly as it was.
            EXPECT_EQ(url->to_string(), before);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(url->to_string(), c.want);
        }
    }
}

TEST(UrlEdit, FragmentAndQueryAreEncodedAndRemovable) {
    // Setting the fragment to nullopt removes the '#'. set_query encodes the space and, for this
    // special URL, the apostrophe. Setting the query to nullopt removes the '?' while the fragment
    // stays.
    auto url = Url::parse("https://a.b/p?x#frag");
    ASSERT_TRUE(url.has_value());
    url->set_fragment(std::nullopt);
    EXPECT_EQ(url->to_string(), "https://a.b/p?x");
    url->set_query("a b'");
    url->set_fragment("c d");
    EXPECT_EQ(url->to_string(), "https://a.b/p?a%20b%27#c%20d");
    url->set_query(std::nullopt);
    EXPECT_EQ(url->to_string(), "https://a.b/p#c%20d");
}

TEST(UrlParseHost, NormalisesLikeASpecialUrl) {
    // parse_host applies the special-URL host rules to a bare host: lower case, IPv4
    // normalisation, IPv6 compression and the same error texts.
    EXPECT_EQ(parse_host("Example.COM"), "example.com");
    EXPECT_EQ(parse_host("0x7f.1"), "127.0.0.1");
    EXPECT_EQ(parse_host("[0::1]"), "[::1]");
    EXPECT_EQ(parse_host("").error().message, "empty host");
    EXPECT_EQ(parse_host("a/b").error().message, "invalid domain character");
}

}  // namespace
}  // namespace ovra::url
