#include "http/request.hpp"

namespace corvane::http {

namespace {

// Returns -1 for a character that is not a hex digit, so callers test the sign before combining
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn(raw_name, raw_value) for each "name=value" pair of a query; returns false to stop.
template <class Fn>
void forEachQueryPair(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query advances before the empty-pair test, so the continue below skips the gap in
    // "a=1&&b=2" and still makes progress.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without '=', the whole pair is the name and the value is empty. Otherwise the first '='
    // splits: "a=b=c" gives "a" and "b=c".
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!fn(name, value)) return;
  }
}

// Compares a raw (encoded) query name with a plain one without allocating when it has no
// escapes, which is the common case.
bool queryNameIs(std::string_view raw, std::string_view name) {
  // A '+' also forces decoding, because "a+b" has to match the name "a b". A name with a malformed
  // escape matches nothing.
  if (raw.find_first_of("%+") == std::string_view::npos) return raw == name;
  const auto decoded = PercentDecode(raw, true);
  return decoded && *decoded == name;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view{});
}

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

// The views point into the stored fields, so adding or removing fields can invalidate them.
std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void Headers::Append(std::string_view name, std::string_view value) {
  HeaderField& f = fields_.emplace_back();
  f.name.assign(name);
  f.value.assign(value);
}

// Deleting first leaves exactly one field of this name, and it moves to the end: A:1, B:2 after
// setting A to 3 becomes B:2, A:3.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.push_back(HeaderField{std::string(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [name](const HeaderField& f) { return EqualsIgnoreCase(f.name, name); });
}

std::optional<std::string> PercentDecode(std::string_view in, bool plus_as_space) {
  // Most text has nothing to decode: one copy.
  if (in.find('%') == std::string_view::npos &&
      (!plus_as_space || in.find('+') == std::string_view::npos)) {
    return std::string(in);
  }
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (in.size() - i < 3) return std::nullopt;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> Request::QueryParam(std::string_view name) const {
  std::optional<std::string> result;
  forEachQueryPair(raw_query, [&](std::string_view raw_name, std::string_view raw_value) {
    if (!queryNameIs(raw_name, name)) return true;
    // The first matching name settles the result even if its value fails to decode: "a=%zz&a=1"
    // gives nullopt for "a".
    result = PercentDecode(raw_value, true);
    return false;
  });
  return result;
}

std::vector<std::string> Request::QueryParams(std::string_view name) const {
  std::vector<std::string> out;
  forEachQueryPair(raw_query, [&](std::string_view raw_name, std::string_view raw_value) {
    if (queryNameIs(raw_name, name)) {
      // Malformed values are skipped here, so "a=%zz&a=1" gives just "1".
      if (auto v = PercentDecode(raw_value, true)) out.push_back(std::move(*v));
    }
    return true;
  });
  return out;
}

std::optional<std::string_view> Request::Cookie(std::string_view name) const {
  for (const auto& f : headers) {
    // Keeps going over later fields, since cookies may be spread across several Cookie headers, as
    // HTTP/2 permits.
    if (!EqualsIgnoreCase(f.name, "Cookie")) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = trimSpaces(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names are compared exactly, with case, unlike header names.
      if (trimSpaces(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimSpaces(pair.substr(eq + 1));
      // The size test matters for a lone quote, which is both front and back; size() - 2 would
      // wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

std::string_view Request::Param(std::string_view name) const {
  if (param_names_ == nullptr) return {};
  // Bounded by both the span count and the name list, because names and spans are matched by
  // index.
  for (size_t i = 0; i < param_count_ && i < param_names_->size(); ++i) {
    if ((*param_names_)[i] != name) continue;
    const auto [off, len] = param_spans_[i];
    // Widening len keeps the sum from wrapping at 32 bits where size_t is 64 bits. For path
    // "/users/42", offset 7 and length 2 give "42"; a span that runs past the path yields an empty
    // view.
    if (off + static_cast<size_t>(len) > path.size()) return {};
    return std::string_view(path).substr(off, len);
  }
  return {};
}

}  // namespace corvane::http
