#pragma once
// Writing JSON: quoted strings, numbers and the compact writer every answer, log line and
// upstream body goes through.
//
// Output rules: compact text; <, > and & in strings as \u003c \u003e \u0026; U+2028/U+2029
// escaped; invalid UTF-8 replaced by U+FFFD; floats in shortest round-trip form; ad-hoc objects
// with members sorted by name in byte order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace corvane::json {

// The JSON type of a value, as named in error messages.
enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind k);

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// `s` as a quoted, escaped JSON string.
std::string Quote(std::string_view s);
// Appends `v` in shortest round-trip form: fixed notation for 1e-6 <= |v| < 1e21 (and 0),
// exponent form otherwise ("1e-7", "1e+21"). NaN and infinities have no JSON form: returns
// false and appends nothing.
bool AppendDouble(std::string& out, double v);
// `"name": <message>`: the form of every error about one member.
Error MemberError(std::string_view name, const Error& e);

// Appends compact JSON to a string it owns or to one it is given. The first error (a NaN, an
// invalid raw value) sticks: the value is written as null so the text stays well-formed, and
// ok()/Status() report it. Nesting is the caller's duty.
class Writer {
 public:
  Writer() : out_(&own_) {}
  explicit Writer(std::string& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A raw JSON value, validated, compacted and HTML-escaped; numbers keep their text.
  Writer& Raw(std::string_view raw);
  // A point in time as an RFC 3339 string.
  Writer& Time(const common::Time& t);

  bool ok() const { return !error_.has_value(); }
  Result<void> Status() const;
  // The text written so far.
  const std::string& str() const { return *out_; }
  // The owned text, moved out, or the first error. For a writer given a string the text
  // stays in that string and an empty string is returned.
  Result<std::string> Finish();

 private:
  void beforeValue() {
    if (comma_) out_->push_back(',');
    comma_ = true;
  }
  void fail(Error e);

  std::string own_;
  std::string* out_;
  bool comma_ = false;
  std::optional<Error> error_;
};

// Writes a map as an object with its members sorted by name in byte order, whatever the map's
// own order; write_value(w, value) writes each value.
template <class Map, class WriteValue>
void WriteMap(Writer& w, const Map& map, WriteValue&& write_value) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  w.BeginObject();
  for (const auto* entry : entries) {
    w.Key(entry->first);
    write_value(w, entry->second);
  }
  w.EndObject();
}

// {"error": message}: the body of the system's own error answers.
std::string ErrorBody(std::string_view message);

}  // namespace corvane::json
