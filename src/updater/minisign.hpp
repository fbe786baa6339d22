#pragma once

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovra::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `text`: the public-key file as minisign writes it (an untrusted comment line, then the key
// in Base64), or that whole file once more in Base64, as the built-in settings carry it.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks `data` against a minisign signature file (or the file in Base64): the key id, the
// signature over the data — prehashed with BLAKE2b-512 ("ED") or the legacy direct form
// ("Ed") — and the global signature over the trusted comment. Any mismatch fails; nothing
// is trusted until all three pass. The trusted comment on success.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature);

// The same check of a file. A prehashed ("ED") signature is checked as the file is read in
// pieces, so the file is never held in memory whole; the legacy form needs it whole.
Result<std::string> verify_minisign_file(const MinisignPublicKey& key, const std::filesystem::path& path,
                                         std::string_view signature);

// Whether `text` (as the build carries its update key) is no key at all: empty, or the
// all-zero placeholder that stands in for the release key in development builds. Such a build
// can verify no update.
bool is_placeholder_key(std::string_view text);

}  // namespace ovra::updater
