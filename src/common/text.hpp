#pragma once
// Small text helpers shared by messages and console output.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

// The text in double quotes with backslash escapes (\", \\, \n, \t, ... and \xNN for other
// control bytes); printable UTF-8 passes unchanged. How messages show a value.
std::string QuoteText(std::string_view s);

// ASCII case-insensitive equality: how header names and JSON member names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `s` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace corvane::common
