#pragma once
// Reading JSON with simdjson, two ways over one parse:
//
// - Shapes: lenient reading of known shapes out of request and answer bodies, with the rules
//   the gateway applies to JSON read into records: unknown members are ignored (any type),
//   member names match without regard to ASCII case, a named member of the wrong type fails the
//   whole read, null leaves a text or count as it was, a count must be an integer that fits 64
//   bits, and a repeated member is read again over the earlier value. Views handed out point
//   into the parser's buffers: use them before the callback passed to WithDocument returns.
// - Document / Value / Object / Array: a read-only tree for walking a body with typed reads
//   whose messages ("expected string, got number") reach clients in 400 answers.
//
// Both refuse invalid UTF-8 in client bodies with the same error; readers of upstream answers
// ask for U+FFFD instead.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace corvane::json {

using Element = simdjson::dom::element;

// What a reader does with bytes inside strings that are not UTF-8.
enum class InvalidUtf8 {
  kRefuse,   // the document is refused ("invalid UTF-8 in JSON text"): client bodies
  kReplace,  // each such byte reads as U+FFFD: upstream answers, whose token counts must not
             // be lost to a stray byte in a text
};

namespace detail {

// Calls fn(root) on the parsed document and returns its result; false when text is not one
// well-formed JSON document.
// `*replaced` (when given) tells whether the document read was the U+FFFD copy, that is
// whether text held bytes that are not UTF-8.
bool parseAndVisit(std::string_view text, InvalidUtf8 policy, bool (*visit)(void*, Element),
                   void* ctx, bool* replaced = nullptr);

}  // namespace detail

// Parses text once (one padded copy) and calls fn(root) -> bool while the document is alive.
// With kReplace, `*replaced` (when given) is set, before fn runs, to whether text held bytes
// that are not UTF-8 (read as U+FFFD); a document that parsed as it came is valid UTF-8
// throughout.
template <class F>
bool WithDocument(std::string_view text, F&& fn, InvalidUtf8 policy = InvalidUtf8::kRefuse,
                  bool* replaced = nullptr) {
  auto visit = [](void* ctx, Element root) -> bool { return (*static_cast<F*>(ctx))(root); };
  return detail::parseAndVisit(text, policy, visit, &fn, replaced);
}

// ASCII case-insensitive comparison of a member name with the name a shape expects. Names
// are short literals: the length and an exact match settle nearly every call inline.
inline bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  return key == name || common::EqualsIgnoreCase(key, name);
}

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

// ---------------------------------------------------------------------------------------------
// A tree to walk
//
// A parsed document and light handles into it (valid while the Document lives). Member lookup
// takes an exact name first, then a name equal ignoring ASCII case; when a name is given more
// than once the last one counts. Parsed like WithDocument, refusing invalid UTF-8.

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
  explicit Value(Element e) : e_(e), set_(true) {}
  Element e_;
  bool set_ = false;  // a default handle reads as null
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
    bool operator==(const Iterator& o) const { return it_ == o.it_; }

   private:
    friend class Object;
    explicit Iterator(simdjson::dom::object::iterator it) : it_(it) {}
    simdjson::dom::object::iterator it_;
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
  Value AsValue() const { return set_ ? Value(e_) : Value(); }

 private:
  friend class Value;
  // `e` is an object.
  explicit Object(Element e) : e_(e), obj_(e.get_object().value_unsafe()), set_(true) {}
  Element e_;
  simdjson::dom::object obj_;
  bool set_ = false;
};

class Array {
 public:
  class Iterator {
   public:
    Value operator*() const { return Value(*it_); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return it_ == o.it_; }

   private:
    friend class Array;
    explicit Iterator(simdjson::dom::array::iterator it) : it_(it) {}
    simdjson::dom::array::iterator it_;
  };

  Array() = default;
  size_t size() const;
  Iterator begin() const;
  Iterator end() const;
  Value AsValue() const { return set_ ? Value(e_) : Value(); }

 private:
  friend class Value;
  // `e` is an array.
  explicit Array(Element e) : e_(e), arr_(e.get_array().value_unsafe()), set_(true) {}
  Element e_;
  simdjson::dom::array arr_;
  bool set_ = false;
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

}  // namespace corvane::json
