#pragma once
// UTF-8 helpers for texts that come straight off the wire and may be malformed: an invalid
// byte counts as one character of its own and no valid sequence is ever split.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// Length of the well-formed sequence starting at s[i], or 0 when the byte at s[i] does not
// start one (a stray continuation byte, an overlong form, a surrogate, a cut-off sequence).
std::size_t SequenceLength(std::string_view s, std::size_t i);

// Number of characters in s, each invalid byte counting as one.
std::size_t CountChars(std::string_view s);

// Byte length of the first n characters of s (all of s when it has fewer).
std::size_t PrefixBytes(std::string_view s, std::size_t n);

// Byte length of the longest prefix of s that is at most max_bytes long and ends on a character
// boundary.
std::size_t PrefixWithin(std::string_view s, std::size_t max_bytes);

// s with every invalid byte replaced by U+FFFD, as lenient JSON readers read such strings.
std::string Sanitize(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace corvane::utf8
