#pragma once
// What the fuzz targets share: splitting one input into a stream cut at chosen places, and the
// checks of what the readers and translators emit (JSON that parses, server-sent events that
// frame). A failed check aborts with the reason, which libFuzzer reports with the input.

#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const size_t n = std::min<size_t>(detail.size(), 2000);
    std::fputs("  in: ", stderr);
    std::fwrite(detail.data(), 1, n, stderr);  // NUL bytes and all
    std::fputs("\n", stderr);
  }
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// `text` is one JSON document (simdjson reads a padded copy, never past the input).
inline bool IsJSON(std::string_view text) {
  static simdjson::dom::parser parser;
  const simdjson::padded_string copy(text);
  simdjson::dom::element e;
  return parser.parse(copy).get(e) == simdjson::SUCCESS;
}

// `body` cut into pieces at places the input chooses (each piece a view into `body`).
inline std::vector<std::string_view> CutAt(FuzzedDataProvider& fdp, std::string_view body) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t n = fdp.remaining_bytes() == 0
                         ? body.size() - pos
                         : fdp.ConsumeIntegralInRange<size_t>(1, body.size() - pos);
    pieces.push_back(body.substr(pos, n));
    pos += n;
  }
  return pieces;
}

// Server-sent events as the gateway writes them: events end in an empty line; each line is
// "event: <name>" or "data: <payload>" (or a ": comment"), with no carriage return anywhere;
// each data payload parses as JSON or is "[DONE]". `raw_ok` accepts payloads passed through
// unchanged from upstream that are not JSON.
inline void CheckSSE(std::string_view out, bool raw_ok = false) {
  Check(out.find('\r') == std::string_view::npos, "carriage return in an event", out);
  Check(out.empty() || out.ends_with("\n\n"), "event stream does not end with an event", out);
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    const std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.starts_with(':') || line.starts_with("event: ")) continue;
    Check(line.starts_with("data: "), "line is neither event nor data", line);
    const std::string_view payload = line.substr(6);
    if (payload == "[DONE]" || raw_ok) continue;
    Check(IsJSON(payload), "event payload is not JSON", payload);
  }
}

// `s` with every "call_" id (random per run) replaced by "call_X", for comparing two runs.
inline std::string WithoutCallIDs(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find("call_", pos);
    if (at == std::string_view::npos) break;
    size_t end = at + 5;
    while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.substr(pos, at - pos)).append("call_X");
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace corvane::fuzz
