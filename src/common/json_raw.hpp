#pragma once
// Raw JSON values: the text of one value kept as it came (validated and compacted once), and a
// top-level object kept as member name -> raw value, for rewriting bodies without building a
// tree. Numbers keep their original text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_writer.hpp"

namespace corvane::json {

// Checks that `raw` is exactly one JSON value (white space around it allowed) and appends it
// compacted and HTML-escaped; numbers keep their text. On error nothing is appended.
Result<void> AppendCompact(std::string& out, std::string_view raw);
Result<std::string> Compact(std::string_view raw);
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

namespace detail {
// Checks that `text` is exactly one JSON value; the error names the first fault
// ("invalid character '}' looking for beginning of value", "unexpected end of JSON input").
Result<void> Validate(std::string_view text);
}  // namespace detail

}  // namespace corvane::json
