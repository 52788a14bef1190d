#pragma once
// Pure pieces of the administration tools that talk to upstreams directly (model-list
// discovery, provider probe, model speed test): URLs, model-list parsing, token counts and
// answer texts of complete upstream answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "http/client.hpp"
#include "models/records.hpp"

namespace corvane::api::admin {

// `s` without its trailing "/" characters.
std::string_view trimSlashes(std::string_view s);

// True for an absolute http:// or https:// URL with a host (scheme letters in any case).
bool isHTTPURL(std::string_view url);

// An upstream body as shown in an error text: at most kMaxEchoBytes bytes (cut on a character
// boundary), with every occurrence of `key` replaced by its masked form.
inline constexpr size_t kMaxEchoBytes = 2048;
std::string echoBody(std::string_view body, std::string_view key);
// An error text with every occurrence of `key` replaced by its masked form.
std::string scrubKey(std::string text, std::string_view key);

// Reads an answer body to its end or its first failure, keeping at most `limit` bytes (the
// rest is not read). Gives what was read.
boost::asio::awaitable<std::string> readUpTo(http::BodyReader& body, size_t limit);

// Whole milliseconds since `start`, rounded down.
int64_t millisSince(std::chrono::steady_clock::time_point start);

// Tokens per second over a latency in milliseconds; 0 unless both are at least 1.
double tokensPerSec(int64_t tokens, int64_t latency_ms);

}  // namespace corvane::api::admin
