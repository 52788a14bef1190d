#pragma once
// Small text helpers shared by messages and console output.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

// The text in double quotes with backslash escapes (\", \\, \n, \t, ... and \xNN for other
// control bytes); printable UTF-8 passes unchanged. How messages show a value.
std::string QuoteText(std::string_view s);

// EqualsIgnoreCase for two texts of `n` bytes each.
bool EqualsIgnoreCaseN(const char* a, const char* b, size_t n);

// ASCII case-insensitive equality: how header names and JSON member names compare. Most
// comparisons (a header looked up among others) differ in length: settled inline.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualsIgnoreCaseN(a.data(), b.data(), a.size());
}

// `s` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace corvane::common
