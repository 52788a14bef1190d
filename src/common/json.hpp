#pragma once
// JSON for the whole gateway.
//
// Output rules every answer, log line and upstream body follows: compact text; <, > and & in
// strings as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8 replaced by U+FFFD;
// floats in shortest round-trip form; ad-hoc objects with members sorted by name in byte order.
//
// - Writer: the compact writer (commas placed automatically).
// - RawObject: a top-level object kept as member name -> raw value text, for rewriting bodies:
//   values are compacted and HTML-escaped once, numbers keep their original text.
// - Document / Value / Object / Array: a read-only tree over simdjson's DOM for walking bodies.
// - Decode*: typed reads of raw values; their messages ("expected string, got number") reach
//   clients in 400 answers, wrapped with the member's quoted name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace corvane::json {

// The JSON type of a value, as named in error messages.
enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind k);

// ---------------------------------------------------------------------------------------------
// Writing

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// `s` as a quoted, escaped JSON string.
std::string Quote(std::string_view s);
// Appends `v` in shortest round-trip form: fixed notation for 1e-6 <= |v| < 1e21 (and 0),
// exponent form otherwise ("1e-7", "1e+21"). NaN and infinities have no JSON form: returns
// false and appends nothing.
bool AppendDouble(std::string& out, double v);
// Checks that `raw` is exactly one JSON value (white space around it allowed) and appends it
// compacted and HTML-escaped; numbers keep their text. On error nothing is appended.
Result<void> AppendCompact(std::string& out, std::string_view raw);
Result<std::string> Compact(std::string_view raw);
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

// ---------------------------------------------------------------------------------------------
// Raw values
//
// A raw value is the text of one JSON value. The Decode* functions expect compact, validated
// text (as RawObject and Compact give it) and report the type mismatch without a member name:
// wrap the error with MemberError.

// The kind of a validated raw value (from its first character).
Kind KindOf(std::string_view raw);
Result<std::string> DecodeString(std::string_view raw);
// An integer literal that fits 64 bits ("1.0" and "1e2" are not integers).
Result<int64_t> DecodeInt(std::string_view raw);
Result<double> DecodeDouble(std::string_view raw);
Result<bool> DecodeBool(std::string_view raw);
// The elements of a raw array, as views into `raw`.
Result<std::vector<std::string_view>> SplitArray(std::string_view raw);

// A top-level JSON object kept as member name -> compact raw value, with members ordered by
// name in byte order; a name given twice keeps its last value. Serialize() writes the members
// in that order.
class RawObject {
 public:
  struct Member {
    std::string_view name;
    std::string_view value;
  };

  RawObject() = default;
  // Refuses anything but one JSON object (white space around it allowed).
  static Result<RawObject> Parse(std::string_view text);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  // Members in name order.
  std::vector<Member> Members() const;

  // The raw value of the member with exactly this name.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Like Get, falling back to a name equal ignoring ASCII case (the last such member given).
  std::optional<std::string_view> Find(std::string_view name) const;

  // Sets a member to a raw value (validated and compacted); replaces one of the same name.
  Result<void> Set(std::string_view name, std::string_view raw);
  // Sets a member to a string value.
  void SetString(std::string_view name, std::string_view value);
  // Removes the member with exactly this name; false when there was none.
  bool Erase(std::string_view name);

  std::string Serialize() const;
  void SerializeTo(std::string& out) const;

  // Typed reads of a member found by Find. Absent or null: `out` keeps its value and the result
  // is false. A value of the wrong type: `"name": expected string, got number`.
  Result<bool> ReadString(std::string_view name, std::string& out) const;
  Result<bool> ReadInt(std::string_view name, int64_t& out) const;
  Result<bool> ReadDouble(std::string_view name, double& out) const;
  Result<bool> ReadBool(std::string_view name, bool& out) const;

 private:
  struct Slot {
    std::string name;
    uint32_t off = 0;  // value text in values_
    uint32_t len = 0;
    uint32_t seq = 0;  // order of arrival, for the case-insensitive fallback
  };
  std::vector<Slot>::const_iterator lowerBound(std::string_view name) const;
  void put(std::string_view name, size_t off, size_t len);
  std::string_view valueOf(const Slot& s) const { return {values_.data() + s.off, s.len}; }

  std::vector<Slot> members_;  // sorted by name, unique
  std::string values_;         // compact raw values, back to back
  uint32_t next_seq_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading a tree
//
// A parsed document and light handles into it (valid while the Document lives). Member lookup
// takes an exact name first, then a name equal ignoring ASCII case; when a name is given more
// than once the last one counts.

class Object;
class Array;
class Document;

class Value {
 public:
  Value() = default;
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  // Typed views; a mismatch is "expected string, got number" (wrap with MemberError).
  Result<std::string_view> String() const;
  Result<int64_t> Int() const;
  Result<double> Double() const;  // integers too
  Result<bool> Bool() const;
  Result<Object> AsObject() const;
  Result<Array> AsArray() const;
  // Writes the value again through `w` (numbers in the writer's forms).
  void WriteTo(Writer& w) const;
  std::string ToJSON() const;

 private:
  friend class Object;
  friend class Array;
  friend class Document;
  struct Ref {
    const void* doc = nullptr;
    size_t index = 0;
  };
  explicit Value(Ref r) : ref_(r) {}
  Ref ref_;
};

class Object {
 public:
  struct Member {
    std::string_view name;
    Value value;
  };
  class Iterator {
   public:
    Member operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return ref_.index == o.ref_.index; }

   private:
    friend class Object;
    explicit Iterator(Value::Ref r) : ref_(r) {}
    Value::Ref ref_;
  };

  Object() = default;
  size_t size() const;
  Iterator begin() const;
  Iterator end() const;
  std::optional<Value> Find(std::string_view name) const;
  // Typed members: absent or null -> nullopt; wrong type -> `"name": expected ..., got ...`.
  Result<std::optional<std::string_view>> GetString(std::string_view name) const;
  Result<std::optional<int64_t>> GetInt(std::string_view name) const;
  Result<std::optional<double>> GetDouble(std::string_view name) const;
  Result<std::optional<bool>> GetBool(std::string_view name) const;
  Result<std::optional<Object>> GetObject(std::string_view name) const;
  Result<std::optional<Array>> GetArray(std::string_view name) const;
  Value AsValue() const { return Value(ref_); }

 private:
  friend class Value;
  explicit Object(Value::Ref r) : ref_(r) {}
  Value::Ref ref_;
};

class Array {
 public:
  class Iterator {
   public:
    Value operator*() const { return Value(ref_); }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return ref_.index == o.ref_.index; }

   private:
    friend class Array;
    explicit Iterator(Value::Ref r) : ref_(r) {}
    Value::Ref ref_;
  };

  Array() = default;
  size_t size() const;
  Iterator begin() const;
  Iterator end() const;
  Value AsValue() const { return Value(ref_); }

 private:
  friend class Value;
  explicit Array(Value::Ref r) : ref_(r) {}
  Value::Ref ref_;
};

class Document {
 public:
  // Parses one JSON value; errors name the first fault ("invalid character '}' looking for
  // beginning of value", "unexpected end of JSON input").
  static Result<Document> Parse(std::string_view text);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  Value Root() const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// {"error": message}: the body of the system's own error answers.
std::string ErrorBody(std::string_view message);

}  // namespace corvane::json
