#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ovra::url {

// An absolute URL parsed by the rules browsers follow (the WHATWG URL standard), without a
// base URL. ASCII hosts are lower-cased; international ones are mapped to their ASCII form as
// browsers do ("bücher.example" → "xn--bcher-kva.example"); a host that has no such form is
// refused ("invalid international domain name").
//
// Error texts: "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character", "invalid IPv4 address", "invalid IPv6 address",
// "invalid international domain name".
class Url {
public:
    enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

    static Result<Url> parse(std::string_view input);

    // Lower-cased, without the ":".
    const std::string& scheme() const { return m_scheme; }
    // http, https, ws, wss, ftp and file.
    bool is_special() const;
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    HostKind host_kind() const { return m_host_kind; }
    // The host as serialised: lower-cased domain, dotted IPv4, bracketed IPv6; none when the
    // URL has no host (an opaque path such as "mailto:x", or "foo:/x"). The empty host of
    // "file:///x" is some empty text.
    std::optional<std::string> host() const;
    // The port written in the URL; a special scheme's default port is never kept.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The written port or the scheme's default one.
    std::optional<std::uint16_t> port_or_known_default() const;
    // "/a/b", or the opaque path ("x@y" of "mailto:x@y").
    std::string path() const;
    bool has_opaque_path() const { return m_opaque_path.has_value(); }
    // Without the leading "?" / "#".
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

    // scheme "://" host [":" port] for http(s), ws(s) and ftp; "null" otherwise.
    std::string origin() const;
    std::string to_string() const;

    // Replaces the host by the rules of the host setter (the port is left alone).
    Result<void> set_host(std::string_view host);
    // Sets or removes the fragment; the text is percent-encoded as the parser would.
    void set_fragment(std::optional<std::string_view> fragment);
    void set_query(std::optional<std::string_view> query);

    bool operator==(const Url& other) const { return to_string() == other.to_string(); }

private:
    Url() = default;
    friend class Parser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    HostKind m_host_kind = HostKind::None;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
    std::vector<std::string> m_path;
    std::optional<std::string> m_opaque_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// The scheme's default port for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded pairs of a query (without its "?"), in order: "&"
// separates pairs, the first "=" splits a pair, "+" is a blank, and each side is then
// percent-decoded. Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Parses a host as it would appear in a URL of a special scheme ("Example.COM" → "example.com",
// "0x7f.1" → "127.0.0.1", "[::1]" → "[::1]").
Result<std::string> parse_host(std::string_view input);

}  // namespace ovra::url
