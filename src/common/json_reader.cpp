/*
 * Parses JSON text with simdjson and gives it out in two ways. parseAndVisit lends the root
 * element to a callback while a parser still holds the data, whereas Document::Parse keeps the
 * parsed data in a heap block of its own, which Value, Object and Array then view without copying.
 * Both borrow their parser from withParser, which reuses one per thread for ordinary sizes.
 * Elements and string views must not outlive the parser call or Document they came from. The typed
 * reads report a wrong type as an error, while the member getters treat an absent or null member
 * as an empty optional.
 */
#include "common/json_reader.hpp"

#include <string>

#include "common/json_chars.hpp"
#include "common/json_raw.hpp"
#include "common/utf8.hpp"

namespace corvane::json {

namespace dom = simdjson::dom;
using detail::outOfRange;
using detail::typeError;

namespace {

// Documents above this size get a parser of their own, so a reactor thread does not keep
// buffers sized for its largest body ever.
constexpr std::size_t kReusedParserLimit = 1 << 20;

// Runs fn(parser) with this thread's reused parser, or with a parser of its own for a large
// text or when the reused one is busy (a reader called from inside another's callback).
template <class F>
auto withParser(std::size_t size, F&& fn) {
  // Statics of a template exist once per instantiation, so parseAndVisit and Document::Parse have
  // separate parsers and busy flags on the same thread.
  thread_local dom::parser shared;
  thread_local bool busy = false;
  // A text of exactly 1048576 bytes still uses the shared parser. The busy test matters because a
  // nested parse would overwrite the buffers that the outer callback's elements point into.
  if (size > kReusedParserLimit || busy) {
    dom::parser own;
    return fn(own);
  }
  busy = true;
  // Clears the flag on scope exit, after fn has returned or thrown; otherwise one exception would
  // leave this thread without its reused parser for good.
  struct Release {
    ~Release() { busy = false; }
  } release;
  return fn(shared);
}

Kind kindOfElement(const Element& e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return Kind::kArray;
    case dom::element_type::OBJECT:
      return Kind::kObject;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return Kind::kNumber;
    case dom::element_type::STRING:
      return Kind::kString;
    case dom::element_type::BOOL:
      return Kind::kBool;
    case dom::element_type::NULL_VALUE:
      return Kind::kNull;
  }
  return Kind::kNull;
}

}  // namespace

// --- shapes ----------------------------------------------------------------------------------

namespace detail {

// False means either that the text did not parse or that `visit` itself returned false; the caller
// cannot tell which. `replaced` may be null.
bool parseAndVisit(std::string_view text, InvalidUtf8 policy, bool (*visit)(void*, Element),
                   void* ctx, bool* replaced) {
  return withParser(text.size(), [&](dom::parser& parser) {
    // The parser's own document: the views handed to `visit` live until its next parse.
    Element root;
    // The last argument lets simdjson copy the text into a padded buffer when needed, so callers
    // need not supply the padding.
    auto err = parser.parse(text.data(), text.size(), true).get(root);
    if (replaced) *replaced = false;
    if (err == simdjson::UTF8_ERROR && policy == InvalidUtf8::kReplace) {
      // `clean` dies before `visit` runs, which is fine because simdjson unescapes strings into
      // the document's own buffer. Only a UTF-8 error gets this second try; a syntax error fails
      // at once.
      const std::string clean = utf8::Sanitize(text);
      err = parser.parse(clean.data(), clean.size(), true).get(root);
      if (replaced) *replaced = true;
    }
    if (err != simdjson::SUCCESS) return false;
    return visit(ctx, root);
  });
}

}  // namespace detail

// A null succeeds and leaves `out` as it was, so a caller's default survives. Otherwise `out`
// views the document's buffer and must be copied to be kept longer.
bool ReadText(Element e, std::string_view& out) {
  if (e.is_null()) return true;
  return e.get_string().get(out) == simdjson::SUCCESS;
}

bool ReadInt(Element e, int64_t& out) {
  if (e.is_null()) return true;
  // Only the signed-integer type: a fraction or exponent ("1.0", "1e3") or a value past
  // int64 is refused, as it would be for any 64-bit count read from JSON.
  if (e.type() != dom::element_type::INT64) return false;
  return e.get_int64().get(out) == simdjson::SUCCESS;
}

// --- the tree --------------------------------------------------------------------------------

Kind Value::kind() const { return set_ ? kindOfElement(e_) : Kind::kNull; }

// An unset Value counts as null and gives a type error here. The kind check is what permits the
// unchecked access below, as in the other typed reads.
Result<std::string_view> Value::String() const {
  const Kind k = kind();
  if (k != Kind::kString) return std::unexpected(typeError("string", k));
  return e_.get_string().value_unsafe();
}

Result<int64_t> Value::Int() const {
  const Kind k = kind();
  if (k != Kind::kNumber) return std::unexpected(typeError("integer", k));
  switch (e_.type()) {
    case dom::element_type::INT64:
      return e_.get_int64().value_unsafe();
    // simdjson uses UINT64 only for integers above the int64 maximum, so 9223372036854775808 ends
    // here as out of range.
    case dom::element_type::UINT64:
      return std::unexpected(outOfRange(std::to_string(e_.get_uint64().value_unsafe())));
    default: {
      // The message shows the parsed double, not the literal as it was written.
      std::string m = "expected integer, got ";
      AppendDouble(m, e_.get_double().value_unsafe());
      return std::unexpected(Error::Invalid(std::move(m)));
    }
  }
}

// Accepts integers too and converts them, which can round above 2^53: 9007199254740993 becomes
// 9007199254740992.
Result<double> Value::Double() const {
  const Kind k = kind();
  if (k != Kind::kNumber) return std::unexpected(typeError("number", k));
  return e_.get_double().value_unsafe();
}

Result<bool> Value::Bool() const {
  const Kind k = kind();
  if (k != Kind::kBool) return std::unexpected(typeError("boolean", k));
  return e_.get_bool().value_unsafe();
}

Result<Object> Value::AsObject() const {
  const Kind k = kind();
  if (k != Kind::kObject) return std::unexpected(typeError("object", k));
  return Object(e_);
}

Result<Array> Value::AsArray() const {
  const Kind k = kind();
  if (k != Kind::kArray) return std::unexpected(typeError("array", k));
  return Array(e_);
}

// Recurses once per nesting level, which simdjson's parser limits to 1024 by default. Members keep
// their document order, and duplicate names are written again as they came.
void Value::WriteTo(Writer& w) const {
  if (!set_) {
    w.Null();
    return;
  }
  switch (e_.type()) {
    case dom::element_type::ARRAY:
      w.BeginArray();
      for (Value v : Array(e_)) v.WriteTo(w);
      w.EndArray();
      return;
    case dom::element_type::OBJECT:
      w.BeginObject();
      for (const Object::Member m : Object(e_)) {
        w.Key(m.name);
        m.value.WriteTo(w);
      }
      w.EndObject();
      return;
    case dom::element_type::INT64:
      w.Int(e_.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
      w.Uint(e_.get_uint64().value_unsafe());
      return;
    case dom::element_type::DOUBLE:
      w.Double(e_.get_double().value_unsafe());
      return;
    case dom::element_type::STRING:
      w.String(e_.get_string().value_unsafe());
      return;
    case dom::element_type::BOOL:
      w.Bool(e_.get_bool().value_unsafe());
      return;
    case dom::element_type::NULL_VALUE:
      w.Null();
      return;
  }
}

std::string Value::ToJSON() const {
  std::string out;
  Writer w(out);
  WriteTo(w);
  return out;
}

Object::Member Object::Iterator::operator*() const {
  const auto kv = *it_;
  return Member{kv.key, Value(kv.value)};
}

Object::Iterator& Object::Iterator::operator++() {
  ++it_;
  return *this;
}

// An unset object has no simdjson iterator to ask, so begin and end both start from an empty one.
Object::Iterator Object::begin() const { return set_ ? Iterator(obj_.begin()) : Iterator({}); }

Object::Iterator Object::end() const { return set_ ? Iterator(obj_.end()) : Iterator({}); }

// simdjson's count saturates at 16777215, so it is no exact size for larger objects.
size_t Object::size() const { return set_ ? obj_.size() : 0; }

// Scans to the end because the last duplicate wins, and an exact name beats a case-insensitive one
// wherever it stands. Looking for "id" in {"ID":1,"id":2,"Id":3} gives 2; without the "id" member
// it gives 3. A null member is returned as a null Value, not as nullopt.
std::optional<Value> Object::Find(std::string_view name) const {
  if (!set_) return std::nullopt;
  std::optional<Value> exact;
  std::optional<Value> folded;
  for (const Member m : *this) {
    if (m.name == name) {
      exact = m.value;
    } else if (!exact && common::EqualsIgnoreCase(m.name, name)) {
      folded = m.value;
    }
  }
  return exact ? exact : folded;
}

namespace {

// Shared by the typed getters below. An absent or null member is a success holding an empty
// optional; a wrong type is an error that carries the member's name.
template <class T, class Get>
Result<std::optional<T>> getMember(const Object& obj, std::string_view name, Get get) {
  auto v = obj.Find(name);
  if (!v || v->IsNull()) return std::optional<T>();
  auto r = get(*v);
  if (!r) return std::unexpected(MemberError(name, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::optional<std::string_view>> Object::GetString(std::string_view name) const {
  return getMember<std::string_view>(*this, name, [](const Value& v) { return v.String(); });
}
Result<std::optional<int64_t>> Object::GetInt(std::string_view name) const {
  return getMember<int64_t>(*this, name, [](const Value& v) { return v.Int(); });
}
Result<std::optional<double>> Object::GetDouble(std::string_view name) const {
  return getMember<double>(*this, name, [](const Value& v) { return v.Double(); });
}
Result<std::optional<bool>> Object::GetBool(std::string_view name) const {
  return getMember<bool>(*this, name, [](const Value& v) { return v.Bool(); });
}
Result<std::optional<Object>> Object::GetObject(std::string_view name) const {
  return getMember<Object>(*this, name, [](const Value& v) { return v.AsObject(); });
}
Result<std::optional<Array>> Object::GetArray(std::string_view name) const {
  return getMember<Array>(*this, name, [](const Value& v) { return v.AsArray(); });
}

Array::Iterator Array::begin() const { return set_ ? Iterator(arr_.begin()) : Iterator({}); }

Array::Iterator Array::end() const { return set_ ? Iterator(arr_.end()) : Iterator({}); }

size_t Array::size() const { return set_ ? arr_.size() : 0; }

// `root` points into `doc`, so the two must stay together at a fixed address. Moving a Document
// moves just the pointer to this block, and Values taken earlier stay valid.
struct Document::Impl {
  dom::document doc;
  Element root;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Must not be called on a moved-from Document, whose impl_ is null.
Value Document::Root() const { return Value(impl_->root); }

Result<Document> Document::Parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  // Parsing into impl->doc rather than the parser's own document lets the shared parser be reused
  // while this Document lives. Invalid UTF-8 is refused here, with no replacement.
  const simdjson::error_code err = withParser(text.size(), [&](dom::parser& parser) {
    return parser.parse_into_document(impl->doc, text.data(), text.size()).get(impl->root);
  });
  if (err != simdjson::SUCCESS) {
    // Our scanner names the faulty character; what it accepts but simdjson does not is a
    // number out of range or invalid UTF-8.
    if (auto r = detail::Validate(text); !r) return std::unexpected(r.error());
    switch (err) {
      case simdjson::NUMBER_ERROR:
        return std::unexpected(Error::Invalid("number out of range"));
      case simdjson::UTF8_ERROR:
        return std::unexpected(Error::Invalid("invalid UTF-8 in JSON text"));
      default:
        return std::unexpected(
            Error::Invalid(std::string("invalid JSON: ") + simdjson::error_message(err)));
    }
  }
  return Document(std::move(impl));
}

}  // namespace corvane::json
