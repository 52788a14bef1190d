#pragma once
// Lenient reading of known JSON shapes out of request and answer bodies, with the rules the
// gateway applies to JSON read into records: unknown members are ignored (any type), member
// names match without regard to ASCII case, a named member of the wrong type fails the whole
// read, null leaves a text or count as it was, a count must be an integer that fits 64 bits,
// a repeated member is read again over the earlier value, and invalid UTF-8 inside strings
// reads as U+FFFD.
//
// Views handed out by the readers point into the parser's buffers: use them before the
// callback passed to WithDocument returns.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::proxy::json {

using Element = simdjson::dom::element;

namespace detail {

// Calls fn(root) on the parsed document and returns its result; false when text is not one
// well-formed JSON document.
bool parseAndVisit(std::string_view text, bool (*visit)(void*, Element), void* ctx);

}  // namespace detail

// Parses text once (one padded copy) and calls fn(root) -> bool while the document is alive.
template <class F>
bool WithDocument(std::string_view text, F&& fn) {
  auto visit = [](void* ctx, Element root) -> bool { return (*static_cast<F*>(ctx))(root); };
  return detail::parseAndVisit(text, visit, &fn);
}

// ASCII case-insensitive comparison of a member name with the name a shape expects.
bool KeyIs(std::string_view key, std::string_view name);

// Text member: a string sets out, null keeps it, anything else fails.
bool ReadText(Element e, std::string_view& out);

// Count member: an integer within int64 sets out, null keeps it, anything else fails.
bool ReadInt(Element e, int64_t& out);

// Object member: calls member(key, value) -> bool for every member in order; null is
// accepted as "nothing to read"; any other type fails.
template <class F>
bool ReadObject(Element e, F&& member) {
  if (e.is_null()) return true;
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    if (!member(field.key, field.value)) return false;
  }
  return true;
}

// List member: element i is read by read(value, out[i]) over what an earlier occurrence
// left there; the list ends up as long as this array. Null empties it; other types fail.
template <class T, class F>
bool ReadList(Element e, std::vector<T>& out, F&& read) {
  if (e.is_null()) {
    out.clear();
    return true;
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
  std::size_t i = 0;
  for (Element item : arr) {
    if (i == out.size()) out.emplace_back();
    if (!read(item, out[i])) return false;
    ++i;
  }
  out.resize(i);
  return true;
}

}  // namespace corvane::proxy::json
