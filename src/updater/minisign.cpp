#include "updater/minisign.hpp"

#include "common/base64.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace ovra::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The file itself, or the file wrapped once more in Base64.
Result<std::string> unwrap(std::string_view text) {
    if (text.starts_with(kUntrusted)) return std::string(text);
    std::string trimmed(text);
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
        trimmed.pop_back();
    auto decoded = base64::decode(trimmed);
    if (!decoded || !decoded->starts_with(kUntrusted)) return fail("not a minisign file");
    return std::move(*decoded);
}

Result<std::string> decode_line(std::string_view line) {
    auto decoded = base64::decode(line);
    if (!decoded) return fail("invalid Base64");
    return std::move(*decoded);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto file = unwrap(text);
    if (!file) return fail("invalid minisign public key: " + file.error().message);
    auto lines = lines_of(*file);
    if (lines.size() < 2) return fail("invalid minisign public key: missing key line");
    auto raw = decode_line(lines[1]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return fail("invalid minisign public key: malformed key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature) {
    if (sodium_init() < 0) return fail("signature check unavailable");
    auto file = unwrap(signature);
    if (!file) return fail("invalid signature: " + file.error().message);
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return fail("invalid signature: malformed file");
    auto raw = decode_line(lines[1]);
    if (!raw || raw->size() != 74) return fail("invalid signature: malformed signature line");
    std::string_view algorithm = std::string_view(*raw).substr(0, 2);
    bool prehashed = algorithm == "ED";
    if (!prehashed && algorithm != "Ed") return fail("invalid signature: unsupported algorithm");
    if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0) return fail("signature was made with a different key");
    const auto* sig = reinterpret_cast<const unsigned char*>(raw->data() + 10);

    int verified;
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                           0);
        verified = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                               key.key.data());
    }
    if (verified != 0) return fail("signature does not match the download");

    std::string_view comment = lines[2].substr(kTrusted.size());
    auto global = decode_line(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return fail("invalid signature: malformed global signature");
    std::string signed_part(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return fail("the signature's trusted comment was altered");
    return std::string(comment);
}

}  // namespace ovra::updater
