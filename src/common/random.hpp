#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ovra::random {

// Bytes from the kernel's generator (getrandom); never fails short.
std::vector<unsigned char> bytes(std::size_t count);
void fill(unsigned char* out, std::size_t count);
// Lower-case hex of `count` random bytes.
std::string hex_token(std::size_t count);
// A version-4 UUID in its 36-character lower-case form.
std::string uuid_v4();

}  // namespace ovra::random
