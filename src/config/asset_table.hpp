#pragma once

// The local pages, their scripts, styles and images, compiled into the program as one static
// table of Brotli-compressed files. The table itself is generated at build time from webview/
// (see cmake/parts/webview_assets.cmake); this header is its reading side.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::config {

struct AssetEntry {
    std::string_view path;                      // begins with "/"
    std::span<const unsigned char> compressed;  // one complete Brotli stream of the file
};

// Constant data only; any thread may read it at any time. Bodies stay compressed and are
// decompressed on every get(), so the program keeps no plain copy.
class AssetTable {
public:
    // The generated table supplies a perfect-hash slot map: slot_of(path) is
    // fnv1a(seed, path) % slots.size(), and slots[i] is an entry index or -1.
    AssetTable(std::span<const AssetEntry> entries, std::span<const std::int32_t> slots, std::uint32_t seed,
               std::span<const std::string_view> script_hashes);

    // The plain bytes of the file at `path`; a path without a leading "/" is looked up with one.
    std::optional<std::string> get(std::string_view path) const;
    // Whether the table holds `path` (same lookup as get(), without decompressing).
    bool contains(std::string_view path) const;
    std::span<const AssetEntry> entries() const { return m_entries; }
    // The CSP source expressions ("'sha256-…'") of every script in the table, followed by the
    // page's own hash entries (no page has inline script or style, so there are none).
    std::vector<std::string> script_hashes(std::string_view page_path) const;

private:
    const AssetEntry* find(std::string_view path) const;

    std::span<const AssetEntry> m_entries;
    std::span<const std::int32_t> m_slots;
    std::uint32_t m_seed = 0;
    std::span<const std::string_view> m_script_hashes;
};

// The table compiled into this program.
const AssetTable& builtin_assets();

// The hash the generated slot map is built with: FNV-1a 32-bit over the seed's four
// little-endian bytes and the path, then a final avalanche (webview/tools/build-assets.mjs
// computes the same).
std::uint32_t asset_path_hash(std::uint32_t seed, std::string_view path);

}  // namespace ovra::config
