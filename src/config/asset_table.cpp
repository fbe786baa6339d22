/*
 * Reads the compiled asset table. A path is hashed with the table's seed to one slot, and the slot
 * gives an entry index. The entry's stored path must still equal the request, because every path,
 * known or not, lands on some slot. get() then inflates the entry's Brotli stream in fixed-size
 * chunks; nothing is cached, so each call decompresses again.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace ovra::config {

std::uint32_t asset_path_hash(std::uint32_t seed, std::string_view path) {
    std::uint32_t hash = 0x811c9dc5u;
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x01000193u;
    };
    // The seed is mixed in before the path, so a different seed moves the paths to different slots
    // while the path bytes stay the same.
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<unsigned char>(seed >> shift));
    for (char c : path) mix(static_cast<unsigned char>(c));
    // FNV's low bits depend only on the inputs' low bits: mix the high bits down.
    hash ^= hash >> 16;
    hash *= 0x7feb352du;
    hash ^= hash >> 15;
    hash *= 0x846ca68bu;
    hash ^= hash >> 16;
    return hash;
}

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::int32_t> slots, std::uint32_t seed,
                       std::span<const std::string_view> script_hashes)
    : m_entries(entries), m_slots(slots), m_seed(seed), m_script_hashes(script_hashes) {}

const AssetEntry* AssetTable::find(std::string_view path) const {
    // An empty slot map would make the modulo below divide by zero, so it is taken to mean an
    // empty table.
    if (m_slots.empty()) return nullptr;
    std::string with_slash;
    if (!path.starts_with('/')) {
        with_slash = "/";
        with_slash += path;
        path = with_slash;
    }
    const std::int32_t index = m_slots[asset_path_hash(m_seed, path) % m_slots.size()];
    // A slot holding -1, or an index past the entries, means no file hashes to that slot.
    if (index < 0 || static_cast<std::size_t>(index) >= m_entries.size()) return nullptr;
    const AssetEntry& entry = m_entries[static_cast<std::size_t>(index)];
    return entry.path == path ? &entry : nullptr;
}

bool AssetTable::contains(std::string_view path) const {
    return find(path) != nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (!entry) return std::nullopt;
    // The plain length is not stored, so decompress as a stream.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::string out;
    std::size_t available_in = entry->compressed.size();
    const std::uint8_t* next_in = entry->compressed.data();
    unsigned char buffer[16384];
    // Each call fills at most 16384 bytes; NEEDS_MORE_OUTPUT means the buffer filled, so those
    // bytes are appended and the loop calls again with the remaining input.
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        // Input ran out before the stream ended, or the stream is corrupt: no valid body.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
    }
}

std::vector<std::string> AssetTable::script_hashes(std::string_view) const {
    return std::vector<std::string>(m_script_hashes.begin(), m_script_hashes.end());
}

}  // namespace ovra::config
