#include "proxy/json_shape.hpp"

#include <string>

#include "proxy/utf8.hpp"

namespace corvane::proxy::json {

namespace {

// Documents above this size get a parser of their own, so a reactor thread does not keep
// buffers sized for its largest body ever.
constexpr std::size_t kReusedParserLimit = 1 << 20;

bool visitWith(simdjson::dom::parser& parser, std::string_view text, bool (*visit)(void*, Element),
               void* ctx) {
  Element root;
  auto err = parser.parse(text.data(), text.size(), true).get(root);
  if (err == simdjson::UTF8_ERROR) {
    // Invalid bytes inside strings read as U+FFFD; outside strings they stay a syntax error.
    const std::string clean = utf8::Sanitize(text);
    err = parser.parse(clean.data(), clean.size(), true).get(root);
    if (err != simdjson::SUCCESS) return false;
    return visit(ctx, root);
  }
  if (err != simdjson::SUCCESS) return false;
  return visit(ctx, root);
}

}  // namespace

namespace detail {

bool parseAndVisit(std::string_view text, bool (*visit)(void*, Element), void* ctx) {
  thread_local simdjson::dom::parser shared;
  thread_local bool busy = false;
  if (text.size() > kReusedParserLimit || busy) {
    simdjson::dom::parser own;
    return visitWith(own, text, visit, ctx);
  }
  busy = true;
  const bool ok = visitWith(shared, text, visit, ctx);
  busy = false;
  return ok;
}

}  // namespace detail

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    char b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool ReadText(Element e, std::string_view& out) {
  if (e.is_null()) return true;
  return e.get_string().get(out) == simdjson::SUCCESS;
}

bool ReadInt(Element e, int64_t& out) {
  if (e.is_null()) return true;
  // Only the signed-integer type: a fraction or exponent ("1.0", "1e3") or a value past
  // int64 is refused, as it would be for any 64-bit count read from JSON.
  if (e.type() != simdjson::dom::element_type::INT64) return false;
  return e.get_int64().get(out) == simdjson::SUCCESS;
}

}  // namespace corvane::proxy::json
