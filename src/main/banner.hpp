#pragma once
// The start-up banner on standard error: where the gateway listens and how to call it.

#include <string>
#include <string_view>

namespace corvane::main {

// The banner's bytes for the listen address ("0.0.0.0" is shown as "localhost").
std::string formatStartupBanner(std::string_view addr, bool tlsEnabled);

// Writes the banner to standard error, in colour whether or not it is a terminal.
void printStartupBanner(std::string_view addr, bool tlsEnabled);

}  // namespace corvane::main
