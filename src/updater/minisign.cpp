/*
 * Verifies minisign signatures with libsodium's Ed25519 and BLAKE2b. A public key or signature
 * text may come plain or wrapped once more in Base64; unwrap normalises it, lines_of splits it,
 * and decode_line turns single lines into raw bytes. parse_signature checks the shape and the key
 * id and gathers the parts. The data signature is then checked over the bytes or their BLAKE2b-512
 * hash, and only after it passes does trusted_comment_of check the global signature and hand back
 * the comment.
 */
#include "updater/minisign.hpp"

#include "common/base64.hpp"
#include "common/files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ovra::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on "\n" and drops one trailing "\r" per line: "a\r\nb\n" gives {"a", "b"} because the
// loop ends when nothing follows the last newline, while "a\n\nb" keeps the empty middle line.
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
    // Only trailing newlines, carriage returns and spaces are cut before decoding; the decoded
    // text must itself start with the untrusted comment marker.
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
    // The second line must decode to 42 bytes: "Ed", then the 8-byte key id copied from offset 2,
    // then the 32-byte Ed25519 key from offset 10.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return fail("invalid minisign public key: malformed key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

namespace {

// A signature file taken apart; nothing in it is trusted yet.
struct ParsedSignature {
    bool prehashed = false;
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::string global_signature;
};

Result<ParsedSignature> parse_signature(const MinisignPublicKey& key, std::string_view signature) {
    // libsodium must be initialised before any of its functions run; a negative result means it
    // could not start, and repeated calls are harmless.
    if (sodium_init() < 0) return fail("signature check unavailable");
    auto file = unwrap(signature);
    if (!file) return fail("invalid signature: " + file.error().message);
    auto lines = lines_of(*file);
    // Expected lines: 0 the untrusted comment, 1 the signature, 2 the trusted comment, 3 the
    // global signature; any further lines are ignored.
    if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return fail("invalid signature: malformed file");
    auto raw = decode_line(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and crypto_sign_BYTES (64) for the
    // signature, matching the offsets used below.
    if (!raw || raw->size() != 74) return fail("invalid signature: malformed signature line");
    std::string_view algorithm = std::string_view(*raw).substr(0, 2);
    ParsedSignature out;
    out.prehashed = algorithm == "ED";
    if (!out.prehashed && algorithm != "Ed") return fail("invalid signature: unsupported algorithm");
    // The key id is compared before any cryptography, so a file signed with another key gets its
    // own message instead of a plain mismatch.
    if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0) return fail("signature was made with a different key");
    std::memcpy(out.signature.data(), raw->data() + 10, crypto_sign_BYTES);
    // Stored without the "trusted comment: " prefix and without the line end; until
    // trusted_comment_of passes it is just text from the file.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_line(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return fail("invalid signature: malformed global signature");
    out.global_signature = std::move(*global);
    return out;
}

bool signature_matches(const ParsedSignature& parsed, const MinisignPublicKey& key, const unsigned char* message,
                       std::size_t size) {
    return crypto_sign_verify_detached(parsed.signature.data(), message, size, key.key.data()) == 0;
}

// The global signature covers the data signature and the trusted comment: only then may the
// comment be believed.
Result<std::string> trusted_comment_of(const ParsedSignature& parsed, const MinisignPublicKey& key) {
    // The signed message is the 64 raw signature bytes immediately followed by the comment text,
    // so an edited comment, or one moved onto another signature, fails.
    std::string signed_part(reinterpret_cast<const char*>(parsed.signature.data()), parsed.signature.size());
    signed_part.append(parsed.trusted_comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parsed.global_signature.data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return fail("the signature's trusted comment was altered");
    return parsed.trusted_comment;
}

}  // namespace

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature) {
    OVRA_TRY(ParsedSignature parsed, parse_signature(key, signature));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    bool verified;
    if (parsed.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // Unkeyed BLAKE2b with its largest output (64 bytes); the Ed25519 check then runs over
        // this hash instead of the data.
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        verified = signature_matches(parsed, key, hash, sizeof hash);
    } else {
        verified = signature_matches(parsed, key, bytes, data.size());
    }
    if (!verified) return fail("signature does not match the download");
    return trusted_comment_of(parsed, key);
}

Result<std::string> verify_minisign_file(const MinisignPublicKey& key, const std::filesystem::path& path,
                                         std::string_view signature) {
    OVRA_TRY(ParsedSignature parsed, parse_signature(key, signature));
    if (!parsed.prehashed) {
        // The legacy form signs the bytes themselves, which the signature check needs whole.
        auto bytes = files::read(path);
        if (!bytes) return fail("could not read the download: " + bytes.error().message);
        if (!signature_matches(parsed, key, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()))
            return fail("signature does not match the download");
        return trusted_comment_of(parsed, key);
    }
    // The prehashed form needs only a running hash, so the file is read in 1 << 16 = 65536-byte
    // pieces into one reused buffer, retrying reads cut short by a signal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("could not read the download: " + files::os_error_text(errno));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            ::close(fd);
            return fail("could not read the download: " + files::os_error_text(error));
        }
        if (got == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The hash is finalised only after read reported end of file, so every byte of the file has
    // gone into it.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    if (!signature_matches(parsed, key, hash, sizeof hash)) return fail("signature does not match the download");
    return trusted_comment_of(parsed, key);
}

bool is_placeholder_key(std::string_view text) {
    // Text of only whitespace counts as no key before any parse; text that does not parse is not a
    // placeholder, so the caller's own parse reports it as malformed.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
    auto key = parse_minisign_public_key(text);
    if (!key) return false;
    return std::all_of(key->key.begin(), key->key.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace ovra::updater
