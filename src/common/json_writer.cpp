/*
 * Builds compact JSON by appending straight to a string. One flag, comma_, links the Writer calls:
 * a finished value or closed container sets it, an opening bracket or a key clears it, and the
 * next item reads it to decide on a comma. A double or raw value that cannot be written becomes
 * null and leaves an error behind, which Status and Finish report.
 */
#include "common/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/json_chars.hpp"
#include "common/json_raw.hpp"

namespace corvane::json {

using namespace detail;

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------------
// Writing

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  // Zero needs its own test, being below 1e-6. The bounds also keep the fixed form short enough
  // for buf: 1e300 written that way would need 301 digits.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Exponent with its leading zeros dropped: "1e-07" -> "1e-7"; "1e+21" stays.
  char* e = std::find(buf, r.ptr, 'e');
  out.append(buf, e);
  if (e == r.ptr) return true;
  out.push_back('e');
  char* d = e + 1;
  // Drops leading zeros but keeps the last digit: for "1e-07" the sign is copied, the 0 is passed
  // over and "7" is appended, while the "21" of "1e+21" stays whole.
  if (d < r.ptr && (*d == '+' || *d == '-')) out.push_back(*d++);
  while (d + 1 < r.ptr && *d == '0') ++d;
  out.append(d, r.ptr);
  return true;
}

Error MemberError(std::string_view name, const Error& e) { return e.Wrap(Quote(name)); }

Writer& Writer::BeginObject() {
  // beforeValue would leave comma_ set and so put a comma before the first member; the flag is
  // therefore handled by hand here and in BeginArray.
  if (comma_) out_->push_back(',');
  out_->push_back('{');
  comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_->push_back('}');
  comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (comma_) out_->push_back(',');
  out_->push_back('[');
  comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_->push_back(']');
  comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  if (comma_) out_->push_back(',');
  AppendQuoted(*out_, name);
  out_->push_back(':');
  // The value follows the colon directly, so its own comma check must find the flag down.
  comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  beforeValue();
  AppendQuoted(*out_, v);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  // The longest int64, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  if (!AppendDouble(*out_, v)) {
    // AppendDouble appended nothing, so null takes the value's place.
    out_->append("null");
    fail(Error(std::isnan(v) ? "unsupported value: NaN"
                             : (v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf")));
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_->append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view raw) {
  beforeValue();
  if (auto r = AppendCompact(*out_, raw); !r) {
    out_->append("null");
    fail(r.error().Wrap("invalid raw JSON value"));
  }
  return *this;
}

Writer& Writer::Time(const common::Time& t) {
  beforeValue();
  // An RFC 3339 time holds no character that needs escaping, so it is quoted directly.
  out_->push_back('"');
  common::AppendRFC3339(*out_, t);
  out_->push_back('"');
  return *this;
}

void Writer::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

Result<void> Writer::Status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

Result<std::string> Writer::Finish() {
  // The error comes first, even for a writer on a borrowed string. Moving own_ out makes this a
  // call for the end, made once.
  if (error_) return std::unexpected(*error_);
  if (out_ != &own_) return std::string();
  return std::move(own_);
}

std::string ErrorBody(std::string_view message) {
  Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  return w.Finish().value_or(std::string(R"({"error":""})"));
}

}  // namespace corvane::json
