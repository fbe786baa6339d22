/*
 * Draws bytes from the kernel's getrandom and formats them as lower-case hex tokens or as
 * version-4 UUID text; bytes, hex_token and uuid_v4 all take their bytes through fill.
 */
#include "common/random.hpp"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace ovra::random {

void fill(unsigned char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // getrandom may return fewer bytes than asked for, so the loop continues from where the
        // last call stopped.
        ssize_t n = ::getrandom(out + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel's generator does not fail once booted; going on without entropy would
            // hand out guessable tokens.
            throw std::runtime_error("getrandom failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<unsigned char> bytes(std::size_t count) {
    std::vector<unsigned char> out(count);
    fill(out.data(), count);
    return out;
}

std::string hex_token(std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    auto raw = bytes(count);
    std::string out;
    out.reserve(count * 2);
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string uuid_v4() {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char raw[16];
    fill(raw, sizeof raw);
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, which are the variant
    // bits.
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[raw[i] >> 4];
        out += digits[raw[i] & 15];
    }
    return out;
}

}  // namespace ovra::random
