/*
 * Builds the icon of a connector as an SVG data URI. icon_text picks by exact id: five ids get a
 * tile with a drawn glyph, nine "mcp-" ids get a tile with two letters, and any other id gets an
 * empty string. connector_icon_svg turns that empty string into "no icon" and base64-encodes the
 * rest behind the "data:image/svg+xml;base64," prefix. Every icon is a 24×24 SVG with a filled
 * rounded square drawn first and the glyph or letters painted over it.
 */
#include "common/base64.hpp"
#include "tools/registry/connector.hpp"

#include <array>
#include <utility>

namespace ovra::tools {
namespace {

// Our own plain marks: a rounded tile with a simple glyph or a monogram. No third-party artwork.
constexpr std::string_view kOpen =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">)";
constexpr std::string_view kClose = "</svg>";

// Puts the fill colour into a rounded 22×22 square inset one unit inside the 24×24 view box. The
// body comes after the square, so it is drawn on top. `body` is inserted as raw SVG and is not
// escaped.
std::string tile(std::string_view fill, std::string_view body) {
    std::string out(kOpen);
    out += R"(<rect x="1" y="1" width="22" height="22" rx="5" fill=")";
    out += fill;
    out += R"("/>)";
    out += body;
    out += kClose;
    return out;
}

// Centres the letters horizontally at x=12. The text is white, bold and size 10, with baseline
// y=16, over a tile of the given colour.
std::string monogram(std::string_view fill, std::string_view letters) {
    std::string body =
        R"(<text x="12" y="16" font-family="sans-serif" font-size="10" font-weight="700" text-anchor="middle" fill="#ffffff">)";
    body += letters;
    body += "</text>";
    return tile(fill, body);
}

// An unknown id returns an empty string, never a tile. The caller relies on that empty string to
// mean "no built-in icon".
std::string icon_text(std::string_view id) {
    if (id == "bash") {
        return tile(
            "#2f3542",
            R"(<path d="M6 8l4 4-4 4" fill="none" stroke="#ffffff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/><path d="M12 17h6" stroke="#ffffff" stroke-width="2" stroke-linecap="round"/>)");
    }
    if (id == "filesystem") {
        return tile(
            "#4b6584",
            R"(<path d="M5 8a1 1 0 0 1 1-1h4l2 2h6a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1z" fill="#ffffff"/>)");
    }
    if (id == "kavrin_mail") {
        return tile(
            "#3867d6",
            R"(<rect x="5" y="7" width="14" height="10" rx="1.5" fill="none" stroke="#ffffff" stroke-width="1.6"/><path d="M5.5 8l6.5 5 6.5-5" fill="none" stroke="#ffffff" stroke-width="1.6" stroke-linejoin="round"/>)");
    }
    if (id == "luminance") {
        return tile(
            "#8854d0",
            R"(<circle cx="12" cy="12" r="4" fill="#ffffff"/><path d="M12 4v2M12 18v2M4 12h2M18 12h2" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round"/>)");
    }
    if (id == "browser") {
        return tile(
            "#0fb9b1",
            R"(<circle cx="12" cy="12" r="6.5" fill="none" stroke="#ffffff" stroke-width="1.6"/><path d="M5.5 12h13M12 5.5c2 2 2 11 0 13M12 5.5c-2 2-2 11 0 13" fill="none" stroke="#ffffff" stroke-width="1.2"/>)");
    }
    static const std::array<std::pair<std::string_view, std::pair<std::string_view, std::string_view>>, 9> kMonograms{{
        {"mcp-slack", {"#5f6c7b", "Sl"}},
        {"mcp-figma", {"#6d5f7b", "Fg"}},
        {"mcp-atlassian", {"#5b6f8c", "At"}},
        {"mcp-greenhouse", {"#5a7d62", "Gh"}},
        {"mcp-google-drive", {"#7b6a4f", "Dr"}},
        {"mcp-dropbox", {"#4f6a7b", "Db"}},
        {"mcp-grafana", {"#7b5a4f", "Gr"}},
        {"mcp-zendesk", {"#4f7b73", "Zd"}},
        {"mcp-chrome-devtools", {"#666f7a", "Dt"}},
    }};
    // A linear scan with exact, case-sensitive matching. "mcp-slack" matches, but "MCP-slack" or
    // "mcp-slack-2" falls through to the empty result.
    for (const auto& [key, mark] : kMonograms) {
        if (key == id) return monogram(mark.first, mark.second);
    }
    return {};
}

}  // namespace

std::optional<std::string> connector_icon_svg(std::string_view connector_id) {
    std::string svg = icon_text(connector_id);
    // Only the empty string is treated as "no icon". Every built-in icon is non-empty, so any
    // match becomes a data URI.
    if (svg.empty()) return std::nullopt;
    return "data:image/svg+xml;base64," + base64::encode(svg);
}

}  // namespace ovra::tools
