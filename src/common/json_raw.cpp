/*
 * Checks JSON text in one forward pass and rewrites it compactly, then builds an editable object
 * on top of that pass. A cursor over the input either validates alone or also copies its output to
 * a string, and whole-text checks, array splitting and object parsing all drive that cursor. A
 * parsed object keeps its value texts back to back in one buffer, with a name-sorted table of
 * offsets into it. Edits append new text and repoint the table, so lookups are binary searches and
 * serializing is a walk over the table. The typed reads look up a member, then pass its text to
 * the matching decoder.
 */
#include "common/json_raw.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_chars.hpp"

namespace corvane::json {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------------------------
// The scanner: validates one JSON value and, when given an output, appends it compacted and
// HTML-escaped. Iterative, with a depth limit, so hostile nesting cannot exhaust the stack.

constexpr int kMaxDepth = 1024;

// Printable ASCII is shown between quotes, a quote is backslashed, and other bytes appear in hex,
// so a newline (0x0A) reads as '\x0a' and error messages stay plain ASCII.
std::string describeChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', ch, '\''};
  std::string s = "'\\x";
  s.push_back(kHex[c >> 4]);
  s.push_back(kHex[c & 0xF]);
  s.push_back('\'');
  return s;
}

// Holds views only, so the text and the output string must outlive it. After a syntax error p_
// stays where the fault was found and output already written is not undone; AppendCompact does
// that for its callers.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool atEnd() const { return p_ == end_; }
  // Reads without a bounds check, so callers test atEnd() first.
  char peek() const { return *p_; }
  const char* pos() const { return p_; }
  void advance() { ++p_; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Error eof() const { return Error::Invalid("unexpected end of JSON input"); }
  // Quotes the byte at p_, so p_ must be on the offending byte and before end_. That is why the
  // callers test for the end of input first and report eof() there.
  Error invalid(std::string_view context) const {
    std::string m = "invalid character ";
    m.append(describeChar(*p_)).append(" ").append(context);
    return Error::Invalid(std::move(m));
  }

  void emit(char c) {
    if (out_) out_->push_back(c);
  }
  void emit(const char* from, const char* to) {
    if (out_) out_->append(from, static_cast<size_t>(to - from));
  }

  // At a '"': the whole string literal.
  Result<void> string() {
    emit('"');
    ++p_;
    const char* run = p_;
    for (;;) {
      // Plain bytes are the common case: skip them in as few steps as possible.
      p_ = skipPlain(p_, end_);
      if (p_ >= end_) return Fail(eof());
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        emit(run, p_);
        emit('"');
        ++p_;
        return Ok();
      }
      // An accepted escape stays inside the current run, so its original spelling is copied.
      // Stepping over it whole also keeps an escaped quote from ending the string.
      if (c == '\\') {
        if (auto r = escape(); !r) return r;
        continue;
      }
      if (c < 0x20) return Fail(invalid("in string literal"));
      if (c < 0x80) {  // < > &
        emit(run, p_);
        if (out_) appendUnicodeEscape(*out_, c);
        ++p_;
        run = p_;
        continue;
      }
      auto* up = reinterpret_cast<const unsigned char*>(p_);
      auto* uend = reinterpret_cast<const unsigned char*>(end_);
      const size_t n = utf8SequenceLength(up, uend);
      // Valid multi-byte characters join the run unchanged. U+2028, U+2029 and invalid bytes fall
      // through to be replaced, so bad UTF-8 is not a syntax error here.
      if (n != 0 && !(n == 3 && isLineOrParagraphSeparator(up))) {
        p_ += n;
        continue;
      }
      emit(run, p_);
      if (out_) {
        p_ += appendNonAscii(*out_, up, uend);
      } else {
        // Must advance exactly as appendNonAscii does, one byte for an invalid sequence and n
        // otherwise, so that validating and compacting step through the text alike.
        p_ += n == 0 ? 1 : n;
      }
      run = p_;
    }
  }

  // At a backslash inside a string: checks the escape and steps over it (it is kept as is).
  Result<void> escape() {
    if (p_ + 1 >= end_) return Fail(eof());
    const char e = p_[1];
    if (e == 'u') {
      // All four digits are checked here because hex4 later decodes them without checking. On a
      // bad digit p_ moves onto it so that the message quotes that digit. Surrogate pairing is not
      // checked; decodeStringBody deals with lone halves.
      for (int i = 2; i < 6; ++i) {
        if (p_ + i >= end_) return Fail(eof());
        if (hexValue(p_[i]) < 0) {
          p_ += i;
          return Fail(invalid("in \\u hexadecimal character escape"));
        }
      }
      p_ += 6;
      return Ok();
    }
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      p_ += 2;
      return Ok();
    }
    ++p_;
    return Fail(invalid("in string escape code"));
  }

  // At a '"': validates the string literal without writing it; returns its text.
  Result<std::string_view> stringSpan() {
    // Output is switched off for the duration and restored before the error test, so it is back on
    // both paths. Parse relies on this to keep member names out of its value buffer. The returned
    // view includes both quotes.
    std::string* saved = out_;
    out_ = nullptr;
    const char* start = p_;
    Result<void> r = string();
    out_ = saved;
    if (!r) return std::unexpected(r.error());
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  // Checks the grammar without computing a value, so the digits are copied exactly and no
  // precision or range is lost.
  Result<void> number() {
    const char* start = p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return Fail(eof());
    // A leading zero ends the integer part. For 01 the scan succeeds after the 0, and the caller
    // then rejects the 1 as an unexpected character.
    if (*p_ == '0') {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return Fail(invalid("in numeric literal"));
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_) return Fail(eof());
      if (!digit()) return Fail(invalid("after decimal point in numeric literal"));
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) return Fail(eof());
      if (!digit()) return Fail(invalid("in exponent of numeric literal"));
      while (digit()) ++p_;
    }
    emit(start, p_);
    return Ok();
  }

  // Called once the first letter has matched. The word is written only after every letter matches,
  // and p_ stops on the first that differs.
  Result<void> literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ >= end_) return Fail(eof());
      if (*p_ != word[i]) {
        std::string ctx = "in literal ";
        ctx.append(word).append(" (expecting '").push_back(word[i]);
        ctx.append("')");
        return Fail(invalid(ctx));
      }
    }
    if (out_) out_->append(word);
    return Ok();
  }

  // At an object key: the key string, white space and the colon.
  Result<void> key() {
    if (p_ >= end_) return Fail(eof());
    if (*p_ != '"') return Fail(invalid("looking for beginning of object key string"));
    if (auto r = string(); !r) return r;
    skipSpace();
    if (p_ >= end_) return Fail(eof());
    if (*p_ != ':') return Fail(invalid("after object key"));
    emit(':');
    ++p_;
    return Ok();
  }

  // One whole value (leading white space skipped, trailing white space left).
  Result<void> value() {
    // Holds the opening bracket of each container still open, in place of recursion. For [1,{}] it
    // grows to [ then [{, and shrinks again as each closer arrives.
    char stack[kMaxDepth];
    int depth = 0;
    for (;;) {
      // Expecting a value.
      skipSpace();
      if (p_ >= end_) return Fail(eof());
      const char c = *p_;
      bool closed = false;
      if (c == '{' || c == '[') {
        // Exactly kMaxDepth containers may be open at once; one more is refused before it is
        // written past the end of the stack.
        if (depth == kMaxDepth) return Fail(Error::Invalid("exceeded max depth"));
        stack[depth++] = c;
        emit(c);
        ++p_;
        skipSpace();
        // Empty containers are closed here, since the code below would demand a key or a value. If
        // the input ends instead, key() or the next turn of the loop reports it.
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          emit(*p_);
          ++p_;
          --depth;
          closed = true;
        } else if (c == '{') {
          if (auto r = key(); !r) return r;
          continue;
        } else {
          continue;
        }
      }
      if (!closed) {
        Result<void> r;
        if (c == '"') {
          r = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          r = number();
        } else if (c == 't') {
          r = literal("true");
        } else if (c == 'f') {
          r = literal("false");
        } else if (c == 'n') {
          r = literal("null");
        } else {
          return Fail(invalid("looking for beginning of value"));
        }
        if (!r) return r;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (depth == 0) return Ok();
        skipSpace();
        if (p_ >= end_) return Fail(eof());
        const char top = stack[depth - 1];
        const char ch = *p_;
        if (ch == ',') {
          emit(',');
          ++p_;
          // In an object the next key is consumed here, so the outer loop always starts at a
          // value. In an array nothing is consumed, and [1,] fails there because ] cannot begin a
          // value.
          if (top == '{') {
            skipSpace();
            if (auto r = key(); !r) return r;
          }
          break;
        }
        if (ch == (top == '{' ? '}' : ']')) {
          emit(ch);
          ++p_;
          --depth;
          continue;
        }
        return Fail(invalid(top == '{' ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // After the top-level value: only white space may follow.
  Result<void> finish() {
    skipSpace();
    if (p_ != end_) return Fail(invalid("after top-level value"));
    return Ok();
  }

 private:
  const char* p_;
  const char* end_;
  std::string* out_;
};

// Both steps are needed: value() stops after the first value, so 1 2 would pass without finish().
Result<void> validate(std::string_view text) {
  Scanner s(text, nullptr);
  if (auto r = s.value(); !r) return r;
  return s.finish();
}


}  // namespace

Result<void> detail::Validate(std::string_view text) { return validate(text); }

Result<void> AppendCompact(std::string& out, std::string_view raw) {
  // The scanner writes as it goes, so a late fault leaves partial text; cutting back to mark
  // removes it and keeps what out held before. raw must not point into out, since appending may
  // move that buffer.
  const size_t mark = out.size();
  Scanner s(raw, &out);
  Result<void> r = s.value();
  if (r) r = s.finish();
  if (!r) out.resize(mark);
  return r;
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  // Only a first guess: removing white space shortens the text, but < > and & each grow to six
  // bytes.
  out.reserve(raw.size());
  if (auto r = AppendCompact(out, raw); !r) return std::unexpected(r.error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Raw values

Kind KindOf(std::string_view raw) {
  // Empty text counts as null. Unrecognized first characters, a leading space included, give
  // kNumber, so the answer means something only for validated text without leading white space.
  if (raw.empty()) return Kind::kNull;
  switch (raw.front()) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

Result<std::string> DecodeString(std::string_view raw) {
  const Kind k = KindOf(raw);
  if (k != Kind::kString || raw.size() < 2) return std::unexpected(typeError("string", k));
  std::string out;
  decodeStringBody(raw.substr(1, raw.size() - 2), out);
  return out;
}

Result<int64_t> DecodeInt(std::string_view raw) {
  const Kind k = KindOf(raw);
  if (k != Kind::kNumber) return std::unexpected(typeError("integer", k));
  int64_t v = 0;
  // Parsing must consume the whole text: 1.0 stops at the point and is reported as not an integer,
  // while 9223372036854775808 is one past the maximum and is out of range.
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc() && ptr == raw.data() + raw.size()) return v;
  if (ec == std::errc::result_out_of_range) return std::unexpected(outOfRange(raw));
  std::string m = "expected integer, got ";
  m.append(raw);
  return std::unexpected(Error::Invalid(std::move(m)));
}

Result<double> DecodeDouble(std::string_view raw) {
  const Kind k = KindOf(raw);
  if (k != Kind::kNumber) return std::unexpected(typeError("number", k));
  double v = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc() && ptr == raw.data() + raw.size()) return v;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is an error.
    const std::string copy(raw);
    // from_chars gives the same error for both extremes, so strtod tells them apart: 1e-400 gives
    // a finite result, 1e400 gives infinity. The copy supplies the terminating null that strtod
    // needs.
    const double d = std::strtod(copy.c_str(), nullptr);
    if (std::isfinite(d)) return d;
    return std::unexpected(outOfRange(raw));
  }
  std::string m = "invalid number ";
  m.append(raw);
  return std::unexpected(Error::Invalid(std::move(m)));
}

Result<bool> DecodeBool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::unexpected(typeError("boolean", KindOf(raw)));
}

// The scanner has no output here, so each element is a view of the original text with its inner
// white space kept. The views last only as long as the text behind raw.
Result<std::vector<std::string_view>> SplitArray(std::string_view raw) {
  Scanner s(raw, nullptr);
  s.skipSpace();
  if (s.atEnd()) return std::unexpected(s.eof());
  if (s.peek() != '[') {
    // The full check comes first so that broken text reports its syntax error; only valid JSON of
    // another kind gets the type error. The kind is taken from s.pos() because KindOf does not
    // skip white space.
    if (auto v = validate(raw); !v) return std::unexpected(v.error());
    return std::unexpected(typeError("array", KindOf(raw.substr(s.pos() - raw.data()))));
  }
  s.advance();
  std::vector<std::string_view> items;
  s.skipSpace();
  if (!s.atEnd() && s.peek() == ']') {
    s.advance();
  } else {
    for (;;) {
      s.skipSpace();
      const char* start = s.pos();
      if (auto r = s.value(); !r) return std::unexpected(r.error());
      items.emplace_back(start, static_cast<size_t>(s.pos() - start));
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() == ',') {
        s.advance();
        continue;
      }
      if (s.peek() == ']') {
        s.advance();
        break;
      }
      return std::unexpected(s.invalid("after array element"));
    }
  }
  if (auto r = s.finish(); !r) return std::unexpected(r.error());
  return items;
}

// ---------------------------------------------------------------------------------------------
// RawObject

Result<RawObject> RawObject::Parse(std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(Error::Invalid("JSON text too large"));
  }
  RawObject obj;
  obj.values_.reserve(text.size());
  obj.members_.reserve(16);
  Scanner s(text, &obj.values_);
  s.skipSpace();
  if (s.atEnd()) return std::unexpected(s.eof());
  if (s.peek() != '{') {
    if (auto v = validate(text); !v) return std::unexpected(v.error());
    return std::unexpected(typeError("object", KindOf(text.substr(s.pos() - text.data()))));
  }
  s.advance();
  s.skipSpace();
  if (!s.atEnd() && s.peek() == '}') {
    s.advance();
  } else {
    for (;;) {
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() != '"') {
        return std::unexpected(s.invalid("looking for beginning of object key string"));
      }
      auto key = s.stringSpan();
      if (!key) return std::unexpected(key.error());
      Slot slot;
      decodeStringBody(key->substr(1, key->size() - 2), slot.name);
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() != ':') return std::unexpected(s.invalid("after object key"));
      s.advance();
      // Only value() writes to values_, so the growth since off is this member's compact text. For
      // {"b": 1, "a": 22} the buffer becomes 122, with b at offset 0, length 1, and a at offset 1,
      // length 2.
      const size_t off = obj.values_.size();
      if (auto r = s.value(); !r) return std::unexpected(r.error());
      slot.off = static_cast<uint32_t>(off);
      slot.len = static_cast<uint32_t>(obj.values_.size() - off);
      slot.seq = obj.next_seq_++;
      obj.members_.push_back(std::move(slot));
      s.skipSpace();
      if (s.atEnd()) return std::unexpected(s.eof());
      if (s.peek() == ',') {
        s.advance();
        continue;
      }
      if (s.peek() == '}') {
        s.advance();
        break;
      }
      return std::unexpected(s.invalid("after object key:value pair"));
    }
  }
  if (auto r = s.finish(); !r) return std::unexpected(r.error());

  // Sort by name, arrival order breaking ties, then keep the last of each name.
  auto& m = obj.members_;
  if (m.size() > 1) {
    // std::sort is not stable, so seq decides between equal names and puts the latest arrival last
    // in its group.
    std::sort(m.begin(), m.end(), [](const Slot& a, const Slot& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.seq < b.seq;
    });
    size_t w = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      // A slot is skipped while the next has the same name, so the last arrival survives. w never
      // passes i, so moves go only to slots already examined. The text of dropped values stays in
      // values_.
      if (i + 1 < m.size() && m[i + 1].name == m[i].name) continue;
      if (w != i) m[w] = std::move(m[i]);
      ++w;
    }
    m.resize(w);
  }
  return obj;
}

// The views point into this object's slots and value buffer, so they should not be kept across a
// change to it.
std::vector<RawObject::Member> RawObject::Members() const {
  std::vector<Member> out;
  out.reserve(members_.size());
  for (const Slot& s : members_) out.push_back(Member{s.name, valueOf(s)});
  return out;
}

// Gives the first slot whose name is not less than the one sought, which may be a different name
// or the end; callers check for equality. It depends on members_ staying sorted.
std::vector<RawObject::Slot>::const_iterator RawObject::lowerBound(std::string_view name) const {
  return std::lower_bound(members_.begin(), members_.end(), name,
                          [](const Slot& s, std::string_view n) { return s.name < n; });
}

std::optional<std::string_view> RawObject::Get(std::string_view name) const {
  auto it = lowerBound(name);
  if (it == members_.end() || it->name != name) return std::nullopt;
  return valueOf(*it);
}

std::optional<std::string_view> RawObject::Find(std::string_view name) const {
  if (auto v = Get(name)) return v;
  const Slot* best = nullptr;
  // Names differing only in case need not be neighbours in byte order, so all slots are scanned.
  // With {"Model":1,"MODEL":2}, asking for model gives 2, the higher seq.
  for (const Slot& s : members_) {
    if (common::EqualsIgnoreCase(s.name, name) && (!best || s.seq > best->seq)) best = &s;
  }
  if (!best) return std::nullopt;
  return valueOf(*best);
}

// Expects the value text to be in values_ already. Replacing repoints the slot and leaves the old
// text in the buffer, so repeated sets make it grow. The new seq makes the member the latest one
// for Find.
void RawObject::put(std::string_view name, size_t off, size_t len) {
  auto it = members_.begin() + (lowerBound(name) - members_.cbegin());
  if (it != members_.end() && it->name == name) {
    it->off = static_cast<uint32_t>(off);
    it->len = static_cast<uint32_t>(len);
    it->seq = next_seq_++;
    return;
  }
  Slot s;
  s.name.assign(name);
  s.off = static_cast<uint32_t>(off);
  s.len = static_cast<uint32_t>(len);
  s.seq = next_seq_++;
  members_.insert(it, std::move(s));
}

// The text is appended before the table is touched, so a refused value leaves the members as they
// were.
Result<void> RawObject::Set(std::string_view name, std::string_view raw) {
  const size_t off = values_.size();
  if (auto r = AppendCompact(values_, raw); !r) return r;
  put(name, off, values_.size() - off);
  return Ok();
}

void RawObject::SetString(std::string_view name, std::string_view value) {
  const size_t off = values_.size();
  AppendQuoted(values_, value);
  put(name, off, values_.size() - off);
}

bool RawObject::Erase(std::string_view name) {
  auto it = lowerBound(name);
  if (it == members_.end() || it->name != name) return false;
  // Only the slot goes; the value text stays in values_, which keeps the other offsets valid.
  members_.erase(it);
  return true;
}

std::string RawObject::Serialize() const {
  std::string out;
  SerializeTo(out);
  return out;
}

void RawObject::SerializeTo(std::string& out) const {
  size_t need = 2;
  // Four covers two quotes, a colon and a comma. {"a":1} reserves 8 and writes 7, as the last
  // member has no comma. Names that need escapes can exceed this, and the string then grows.
  for (const Slot& s : members_) need += s.name.size() + s.len + 4;
  out.reserve(out.size() + need);
  out.push_back('{');
  bool first = true;
  for (const Slot& s : members_) {
    if (!first) out.push_back(',');
    first = false;
    AppendQuoted(out, s.name);
    out.push_back(':');
    out.append(valueOf(s));
  }
  out.push_back('}');
}

namespace {

template <class T, class Decode>
Result<bool> readMember(const RawObject& obj, std::string_view name, T& out, Decode decode) {
  auto raw = obj.Find(name);
  // The plain comparison is enough because stored values are compact, with no white space around
  // null.
  if (!raw || *raw == "null") return false;
  auto v = decode(*raw);
  if (!v) return std::unexpected(MemberError(name, v.error()));
  // Assigned only after decoding succeeds, so an error also leaves the caller's default in place.
  out = std::move(*v);
  return true;
}

}  // namespace

Result<bool> RawObject::ReadString(std::string_view name, std::string& out) const {
  return readMember(*this, name, out, DecodeString);
}
Result<bool> RawObject::ReadInt(std::string_view name, int64_t& out) const {
  return readMember(*this, name, out, DecodeInt);
}
Result<bool> RawObject::ReadDouble(std::string_view name, double& out) const {
  return readMember(*this, name, out, DecodeDouble);
}
Result<bool> RawObject::ReadBool(std::string_view name, bool& out) const {
  return readMember(*this, name, out, DecodeBool);
}

}  // namespace corvane::json
