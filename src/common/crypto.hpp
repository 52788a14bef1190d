#pragma once
// Cryptographic helpers: random bytes and tokens, SHA-256, version-4 UUIDs and comparison of
// secrets that does not reveal where they differ.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane::common {

// `n` bytes from the cryptographically secure generator. Failing to get them is an error,
// never a weaker fallback.
Result<std::string> RandomBytes(size_t n);
// `nbytes` random bytes as 2*nbytes lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t nbytes);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
Result<std::string> Sha256Hex(std::string_view data);
// A random version-4 UUID: 36 lower-case characters, 8-4-4-4-12, e.g.
// "0f8fad5b-d9cb-469f-a165-70867728950e".
Result<std::string> NewUUIDv4();

// Lower-case hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

// Whether two secrets are equal, taking the same time wherever they differ. Texts of
// different lengths are unequal; only their lengths can be learnt from the timing.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvane::common
