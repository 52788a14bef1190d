/*
 * Converts the gateway's records to JSON and back. The WriteJSON overloads emit members in a fixed
 * order into the caller's Writer and nest by calling each other. Reading parses the text into a
 * RawObject and fills an existing record member by member through FieldReader, so members the text
 * leaves out mostly keep the value the record had, which lets one decoder serve both new records
 * and partial updates. Decoding stops at the first error, with the members read before it already
 * changed. The decoders of model lists finish by giving entries without an id a fresh one.
 */
#include "models/json.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace corvane::models {

using json::RawObject;
using json::Writer;

// ---------------------------------------------------------------------------------------------
// Writing

void WriteJSON(Writer& w, const ModelConfig& m) {
  // Apart from the name, empty and zero members are left out. Decoding this output into a record
  // that already holds, say, an rpm therefore leaves that rpm alone instead of setting it to 0.
  w.BeginObject();
  if (!m.id.empty()) w.Key("id").String(m.id);
  w.Key("name").String(m.name);
  if (!m.display_name.empty()) w.Key("display_name").String(m.display_name);
  if (m.max_tokens != 0) w.Key("max_tokens").Int(m.max_tokens);
  if (m.max_input_tokens != 0) w.Key("max_input_tokens").Int(m.max_input_tokens);
  if (!m.extra_body.empty()) {
    w.Key("extra_body").BeginObject();
    // The values are JSON text already and go out as they are; writing them with String would turn
    // numbers and objects into quoted strings.
    for (const auto& [name, raw] : m.extra_body) w.Key(name).Raw(raw);  // std::map: byte order
    w.EndObject();
  }
  if (m.input_price != 0) w.Key("input_price").Double(m.input_price);
  if (m.output_price != 0) w.Key("output_price").Double(m.output_price);
  if (m.input_cache_price != 0) w.Key("input_cache_price").Double(m.input_cache_price);
  if (!m.virtual_targets.empty()) {
    w.Key("virtual_targets").BeginArray();
    for (const auto& t : m.virtual_targets) w.String(t);
    w.EndArray();
  }
  if (m.rpm != 0) w.Key("rpm").Int(m.rpm);
  w.EndObject();
}

void WriteJSON(Writer& w, const ProviderKey& k) {
  w.BeginObject();
  w.Key("id").Int(k.id);
  w.Key("provider_id").Int(k.provider_id);
  // An empty key_value drops the member altogether, so a reader must not count on finding it.
  if (!k.key_value.empty()) w.Key("key_value").String(k.key_value);
  w.Key("is_active").Bool(k.is_active);
  w.Key("created_at").Time(k.created_at);
  w.EndObject();
}

void WriteJSON(Writer& w, const Provider& p) {
  w.BeginObject();
  w.Key("id").Int(p.id);
  w.Key("name").String(p.name);
  w.Key("provider_type").String(p.provider_type);
  w.Key("base_url").String(p.base_url);
  // Written as the record holds it, even when empty. A caller that wants the key masked has to
  // change the record before this call.
  w.Key("api_key").String(p.api_key);
  w.Key("keys");
  WriteJSON(w, p.keys);
  w.Key("models");
  WriteJSON(w, p.models);
  w.Key("priority").Int(p.priority);
  w.Key("created_at").Time(p.created_at);
  w.Key("updated_at").Time(p.updated_at);
  w.EndObject();
}

void WriteJSON(Writer& w, const ApiKey& k) {
  w.BeginObject();
  w.Key("id").Int(k.id);
  w.Key("name").String(k.name);
  w.Key("key_prefix").String(k.key_prefix);
  // Written in full as the record holds it; key_hash is not among the members written.
  w.Key("key_value").String(k.key_value);
  w.Key("is_active").Bool(k.is_active);
  w.Key("rate_limit_rpm").Int(k.rate_limit_rpm);
  w.Key("rate_limit_tpm").Int(k.rate_limit_tpm);
  w.Key("allowed_models");
  WriteNameList(w, k.allowed_models);
  w.Key("expires_at");
  // A key without an expiry gets an explicit null, so the member is present in both cases.
  if (k.expires_at) {
    w.Time(*k.expires_at);
  } else {
    w.Null();
  }
  w.Key("budget_usd").Double(k.budget_usd);
  w.Key("budget_period").String(k.budget_period);
  w.Key("call_count").Int(k.call_count);
  // This total and spend_usd below go out only: DecodeApiKeyInto does not read them back.
  w.Key("total_cost_usd").Double(k.total_cost_usd);
  w.Key("spend_usd").Double(k.spend_usd);
  w.Key("created_at").Time(k.created_at);
  w.EndObject();
}

// An empty list gives [], not null. Order and duplicates are kept.
void WriteNameList(Writer& w, const std::vector<std::string>& names) {
  w.BeginArray();
  for (const auto& n : names) w.String(n);
  w.EndArray();
}

// Order and duplicates are kept, and an error names its element, such as "allowed_models[2]" for
// the third one. Unlike in decodeModelNameList, a null element gets no special treatment and goes
// to DecodeString like the rest.
Result<std::vector<std::string>> DecodeNameList(std::string_view json, std::string_view name) {
  auto items = json::SplitArray(json);
  if (!items) return std::unexpected(json::MemberError(name, items.error()));
  std::vector<std::string> names;
  names.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    auto s = json::DecodeString((*items)[i]);
    if (!s) {
      return std::unexpected(
          json::MemberError(std::string(name) + "[" + std::to_string(i) + "]", s.error()));
    }
    names.push_back(std::move(*s));
  }
  return names;
}

namespace {

// Null keeps "no such id" apart from an id of 0.
void optionalInt(Writer& w, const std::optional<int64_t>& v) {
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

}  // namespace

void WriteJSON(Writer& w, const RequestLog& l) {
  w.BeginObject();
  w.Key("id").Int(l.id);
  w.Key("request_id").String(l.request_id);
  w.Key("api_key_id");
  optionalInt(w, l.api_key_id);
  w.Key("api_key_name").String(l.api_key_name);
  w.Key("provider_id");
  optionalInt(w, l.provider_id);
  w.Key("provider_key_index").Int(l.provider_key_index);
  w.Key("model").String(l.model);
  w.Key("request_type").String(l.request_type);
  w.Key("prompt_tokens").Int(l.prompt_tokens);
  w.Key("completion_tokens").Int(l.completion_tokens);
  w.Key("input_cache_tokens").Int(l.input_cache_tokens);
  w.Key("cost_usd");
  // Null says that the cost is unknown because no prices applied; a 0 here would read as a free
  // request.
  if (l.cost_usd) {
    w.Double(*l.cost_usd);
  } else {
    w.Null();
  }
  w.Key("latency_ms").Int(l.latency_ms);
  w.Key("status_code").Int(l.status_code);
  w.Key("is_error").Bool(l.is_error);
  w.Key("request_summary").String(l.request_summary);
  w.Key("response_summary").String(l.response_summary);
  w.Key("created_at").Time(l.created_at);
  w.EndObject();
}

void WriteJSON(Writer& w, const ModelStats& s) {
  w.BeginObject();
  w.Key("model").String(s.model);
  w.Key("total_requests").Int(s.total_requests);
  w.Key("error_count").Int(s.error_count);
  w.Key("error_rate").Double(s.error_rate);
  w.Key("avg_latency_ms").Double(s.avg_latency_ms);
  w.Key("p50_latency_ms").Double(s.p50_latency_ms);
  w.Key("p95_latency_ms").Double(s.p95_latency_ms);
  w.Key("p99_latency_ms").Double(s.p99_latency_ms);
  w.Key("prompt_tokens").Int(s.prompt_tokens);
  w.Key("completion_tokens").Int(s.completion_tokens);
  w.Key("input_cache_tokens").Int(s.input_cache_tokens);
  w.Key("total_tokens").Int(s.total_tokens);
  w.Key("avg_tokens_per_sec").Double(s.avg_tokens_per_sec);
  w.Key("output_toks_per_sec").Double(s.output_toks_per_sec);
  w.Key("cost_usd").Double(s.cost_usd);
  w.EndObject();
}

void WriteJSON(Writer& w, const HourlyStats& s) {
  w.BeginObject();
  w.Key("hour").String(s.hour);
  w.Key("count").Int(s.count);
  w.Key("errors").Int(s.errors);
  w.EndObject();
}

void WriteJSON(Writer& w, const HourlyModelBucket& b) {
  w.BeginObject();
  w.Key("hour").String(b.hour);
  w.Key("model").String(b.model);
  w.Key("count").Int(b.count);
  w.EndObject();
}

void WriteJSON(Writer& w, const HourlyTokenBucket& b) {
  w.BeginObject();
  w.Key("hour").String(b.hour);
  w.Key("model").String(b.model);
  w.Key("prompt_tokens").Int(b.prompt_tokens);
  // The member is named "completion_tokens" although the field is completion_toks, which keeps it
  // in line with the other records.
  w.Key("completion_tokens").Int(b.completion_toks);
  w.Key("cache_tokens").Int(b.cache_tokens);
  w.EndObject();
}

void WriteJSON(Writer& w, const StatsResponse& s) {
  w.BeginObject();
  w.Key("total_requests").Int(s.total_requests);
  w.Key("error_rate").Double(s.error_rate);
  w.Key("avg_latency_ms").Double(s.avg_latency_ms);
  w.Key("p50_latency_ms").Double(s.p50_latency_ms);
  w.Key("p95_latency_ms").Double(s.p95_latency_ms);
  w.Key("p99_latency_ms").Double(s.p99_latency_ms);
  w.Key("total_tokens").Int(s.total_tokens);
  w.Key("total_cost_usd").Double(s.total_cost_usd);
  w.Key("model_breakdown").BeginObject();
  // An object keyed by model name, not an array: each model's count is a member of its own, and
  // without any models the result is {}.
  for (const auto& [model, count] : s.model_breakdown) w.Key(model).Int(count);
  w.EndObject();
  w.Key("hourly_requests");
  WriteJSON(w, s.hourly_requests);
  w.Key("model_stats");
  WriteJSON(w, s.model_stats);
  w.Key("hourly_by_model");
  WriteJSON(w, s.hourly_by_model);
  w.Key("hourly_tokens_by_model");
  WriteJSON(w, s.hourly_tokens_by_model);
  w.EndObject();
}

void WriteJSON(Writer& w, const KeyModelUsage& u) {
  w.BeginObject();
  w.Key("model").String(u.model);
  w.Key("requests").Int(u.requests);
  w.Key("prompt_tokens").Int(u.prompt_tokens);
  w.Key("completion_tokens").Int(u.completion_tokens);
  w.Key("input_cache_tokens").Int(u.input_cache_tokens);
  w.Key("total_tokens").Int(u.total_tokens);
  w.Key("cost_usd").Double(u.cost_usd);
  w.EndObject();
}

void WriteJSON(Writer& w, const KeyUsage& u) {
  w.BeginObject();
  w.Key("api_key_id").Int(u.api_key_id);
  w.Key("name").String(u.name);
  w.Key("start").Time(u.start);
  w.Key("end").Time(u.end);
  w.Key("requests").Int(u.requests);
  w.Key("prompt_tokens").Int(u.prompt_tokens);
  w.Key("completion_tokens").Int(u.completion_tokens);
  w.Key("input_cache_tokens").Int(u.input_cache_tokens);
  w.Key("total_tokens").Int(u.total_tokens);
  w.Key("cost_usd").Double(u.cost_usd);
  w.Key("models");
  WriteJSON(w, u.models);
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------
// Reading
//
// Records are read from RawObject members: values there are validated and compacted, so
// extra_body values keep their numbers' text. Error paths name nested members as
// "models[0].rpm".

namespace {

// Reads members of one object into fields, naming members by their path in errors.
class FieldReader {
 public:
  // Keeps a reference to the object and a view of the path, so both must outlive the reader. The
  // decoders create it as a local for that reason.
  FieldReader(const RawObject& obj, std::string_view path) : obj_(obj), path_(path) {}

  // Absent or null: nullopt. Otherwise the raw value.
  std::optional<std::string_view> raw(std::string_view name) const {
    auto v = obj_.Find(name);
    // Comparing with the exact text "null" is enough because member values arrive compacted,
    // without blanks around them. Absent and null look the same to callers; those that must tell
    // them apart use Find on the object instead.
    if (!v || *v == "null") return std::nullopt;
    return v;
  }

  // With the path "models[0]" the name "rpm" becomes "models[0].rpm"; with an empty path, as for a
  // top-level object, it stays "rpm".
  std::string member(std::string_view name) const {
    if (path_.empty()) return std::string(name);
    std::string p(path_);
    p.append(".").append(name);
    return p;
  }

  Error fail(std::string_view name, const Error& e) const {
    return json::MemberError(member(name), e);
  }

  // The common path of the typed readers below. An absent or null member is a success that leaves
  // `out` untouched, and `out` is assigned only after decoding worked, so a bad value never
  // overwrites the old one.
  template <class T, class Decode>
  Result<void> read(std::string_view name, T& out, Decode decode) const {
    auto r = raw(name);
    if (!r) return Ok();
    auto v = decode(*r);
    if (!v) return Fail(fail(name, v.error()));
    out = std::move(*v);
    return Ok();
  }

  Result<void> str(std::string_view name, std::string& out) const {
    return read(name, out, json::DecodeString);
  }
  Result<void> i64(std::string_view name, int64_t& out) const {
    return read(name, out, json::DecodeInt);
  }
  Result<void> f64(std::string_view name, double& out) const {
    return read(name, out, json::DecodeDouble);
  }
  Result<void> boolean(std::string_view name, bool& out) const {
    return read(name, out, json::DecodeBool);
  }
  // Decodes in two steps, the JSON string first and the time in it second, so a member that is not
  // a string fails with the string error and a malformed time with a message quoting the text.
  Result<void> time(std::string_view name, common::Time& out) const {
    return read(name, out, [](std::string_view raw) -> Result<common::Time> {
      auto s = json::DecodeString(raw);
      if (!s) return std::unexpected(s.error());
      auto t = common::ParseRFC3339(*s);
      if (!t) return std::unexpected(Error::Invalid("invalid RFC 3339 time " + json::Quote(*s)));
      return *t;
    });
  }

 private:
  const RawObject& obj_;
  std::string_view path_;
};

// Runs the reads in order and stops at the first error.
#define CORVANE_TRY(expr)                 \
  do {                                    \
    if (auto r_ = (expr); !r_) {          \
      return Fail(std::move(r_.error())); \
    }                                     \
  } while (0)

// Fills `m` in place. If a member fails, those read before it keep their new values, so a caller
// that needs all or nothing should decode into a copy.
Result<void> decodeModelConfig(ModelConfig& m, const RawObject& obj, std::string_view path) {
  FieldReader f(obj, path);
  CORVANE_TRY(f.str("id", m.id));
  CORVANE_TRY(f.str("name", m.name));
  CORVANE_TRY(f.str("display_name", m.display_name));
  CORVANE_TRY(f.i64("max_tokens", m.max_tokens));
  CORVANE_TRY(f.i64("max_input_tokens", m.max_input_tokens));
  // Uses Find instead of the reader because null has a meaning here: it empties the map, while an
  // absent member leaves it as it was.
  if (auto v = obj.Find("extra_body")) {
    if (*v == "null") {
      m.extra_body.clear();
    } else {
      auto body = RawObject::Parse(*v);
      if (!body) return Fail(f.fail("extra_body", body.error()));
      // Members already there and not named again stay, as for any object decoded into.
      for (const auto& member : body->Members()) {
        // A map holding a=1 and b=2 that is given {"b":3} ends as a=1 and b=3. Names and values
        // are copied into strings, since `body` ends with this block.
        m.extra_body.insert_or_assign(std::string(member.name), std::string(member.value));
      }
    }
  }
  CORVANE_TRY(f.f64("input_price", m.input_price));
  CORVANE_TRY(f.f64("output_price", m.output_price));
  CORVANE_TRY(f.f64("input_cache_price", m.input_cache_price));
  if (auto v = obj.Find("virtual_targets")) {
    if (*v == "null") {
      m.virtual_targets.clear();
    } else {
      auto items = json::SplitArray(*v);
      if (!items) return Fail(f.fail("virtual_targets", items.error()));
      std::vector<std::string> targets;
      targets.reserve(items->size());
      for (size_t i = 0; i < items->size(); ++i) {
        std::string t;
        // A null element becomes an empty string instead of being skipped, so later targets keep
        // their positions: ["a",null,"b"] gives three entries.
        if ((*items)[i] != "null") {
          auto s = json::DecodeString((*items)[i]);
          if (!s) {
            return Fail(f.fail("virtual_targets[" + std::to_string(i) + "]", s.error()));
          }
          t = std::move(*s);
        }
        targets.push_back(std::move(t));
      }
      // The list is built aside and replaces the old one as a whole, unlike extra_body, which is
      // merged. A bad element returns before this line, so the old targets survive it.
      m.virtual_targets = std::move(targets);
    }
  }
  CORVANE_TRY(f.i64("rpm", m.rpm));
  return Ok();
}

Result<void> decodeProviderKey(ProviderKey& k, const RawObject& obj, std::string_view path) {
  FieldReader f(obj, path);
  CORVANE_TRY(f.i64("id", k.id));
  CORVANE_TRY(f.i64("provider_id", k.provider_id));
  CORVANE_TRY(f.str("key_value", k.key_value));
  CORVANE_TRY(f.boolean("is_active", k.is_active));
  CORVANE_TRY(f.time("created_at", k.created_at));
  return Ok();
}

std::string elementPath(std::string_view label, size_t i) {
  std::string p(label);
  p.append("[").append(std::to_string(i)).append("]");
  return p;
}

// A list of objects decoded with `decode`; null gives nullopt; null elements stay default.
template <class T, class Decode>
Result<std::optional<std::vector<T>>> decodeObjectList(std::string_view json,
                                                       std::string_view label, Decode decode) {
  // Callers see three outcomes: an error, an empty optional for null, and a list, which may have
  // no elements for [].
  if (json == "null") return std::optional<std::vector<T>>();
  auto items = json::SplitArray(json);
  if (!items) return std::unexpected(json::MemberError(label, items.error()));
  std::vector<T> out;
  out.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    // Every element starts from a default record, so a list never merges with the elements the
    // caller held before.
    T item{};
    std::string_view raw = (*items)[i];
    if (raw != "null") {
      // Must stay alive during decode, whose reader only keeps a view of it.
      const std::string path = elementPath(label, i);
      auto obj = RawObject::Parse(raw);
      if (!obj) return std::unexpected(json::MemberError(path, obj.error()));
      if (auto r = decode(item, *obj, path); !r) return std::unexpected(r.error());
    }
    out.push_back(std::move(item));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

Result<std::optional<std::vector<ModelConfig>>> decodeModelObjects(std::string_view json,
                                                                   std::string_view label) {
  auto list = decodeObjectList<ModelConfig>(json, label, decodeModelConfig);
  // The first test is for success, the second for a list being there at all: null decodes
  // successfully but leaves nothing to give ids to.
  if (list && *list) EnsureModelIDs(**list);
  return list;
}

// Reads the short form of a model list, plain names. ["a"] gives one entry with name and
// display_name "a", a generated id and defaults elsewhere; a null element gives an entry with an
// empty name.
Result<std::optional<std::vector<ModelConfig>>> decodeModelNameList(std::string_view json,
                                                                    std::string_view label) {
  if (json == "null") return std::optional<std::vector<ModelConfig>>();
  auto items = json::SplitArray(json);
  if (!items) return std::unexpected(json::MemberError(label, items.error()));
  std::vector<ModelConfig> out;
  out.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    ModelConfig m;
    std::string_view raw = (*items)[i];
    if (raw != "null") {
      auto name = json::DecodeString(raw);
      if (!name) return std::unexpected(json::MemberError(elementPath(label, i), name.error()));
      m.name = std::move(*name);
    }
    m.display_name = m.name;
    out.push_back(std::move(m));
  }
  EnsureModelIDs(out);
  return std::optional<std::vector<ModelConfig>>(std::move(out));
}

}  // namespace

// Fills `p` in place from a whole provider object. Plain members that are absent or null keep
// their value, while "keys" and "models" follow rules of their own.
Result<void> DecodeProviderInto(Provider& p, std::string_view json) {
  auto parsed = RawObject::Parse(json);
  if (!parsed) return Fail(parsed.error());
  const RawObject& obj = *parsed;
  FieldReader f(obj, "");
  CORVANE_TRY(f.i64("id", p.id));
  CORVANE_TRY(f.str("name", p.name));
  CORVANE_TRY(f.str("provider_type", p.provider_type));
  CORVANE_TRY(f.str("base_url", p.base_url));
  CORVANE_TRY(f.str("api_key", p.api_key));
  // Absent keeps the keys the record has, null removes the list, and an array replaces it as a
  // whole without matching elements by id.
  if (auto v = obj.Find("keys")) {
    auto keys = decodeObjectList<ProviderKey>(*v, "keys", decodeProviderKey);
    if (!keys) return Fail(keys.error());
    p.keys = std::move(*keys);
  }
  CORVANE_TRY(f.i64("priority", p.priority));
  CORVANE_TRY(f.time("created_at", p.created_at));
  CORVANE_TRY(f.time("updated_at", p.updated_at));

  // "models": a list of objects, else a list of names; the second attempt's error stands.
  const auto models = obj.Find("models");
  // Absent and null are treated alike here: the record ends with a list that is present but empty,
  // whatever it held before. This differs from "keys", where absence changes nothing.
  if (!models || *models == "null") {
    p.models.emplace();
    return Ok();
  }
  // An empty array already succeeds as a list of objects. For [{"name":5}] both attempts fail, and
  // the caller sees the complaint that models[0] is not a string, not the one about its name.
  if (auto list = decodeModelObjects(*models, "models")) {
    // The inner optional can be dereferenced unchecked because it is empty only for null, which
    // was handled above. The same holds for `names` below.
    p.models = std::move(**list);
    return Ok();
  }
  auto names = decodeModelNameList(*models, "models");
  if (!names) return Fail(names.error());
  p.models = std::move(**names);
  return Ok();
}

Result<Provider> ParseProvider(std::string_view json) {
  Provider p;
  if (auto r = DecodeProviderInto(p, json); !r) return std::unexpected(r.error());
  return p;
}

// Decodes a single entry without filling in a missing id or display name; only the list decoders
// call EnsureModelIDs.
Result<void> DecodeModelConfigInto(ModelConfig& m, std::string_view json) {
  auto obj = RawObject::Parse(json);
  if (!obj) return Fail(obj.error());
  return decodeModelConfig(m, *obj, "");
}

Result<void> DecodeProviderKeyInto(ProviderKey& k, std::string_view json) {
  auto obj = RawObject::Parse(json);
  if (!obj) return Fail(obj.error());
  return decodeProviderKey(k, *obj, "");
}

Result<void> DecodeApiKeyInto(ApiKey& k, std::string_view json) {
  auto parsed = RawObject::Parse(json);
  if (!parsed) return Fail(parsed.error());
  FieldReader f(*parsed, "");
  CORVANE_TRY(f.i64("id", k.id));
  CORVANE_TRY(f.str("name", k.name));
  CORVANE_TRY(f.str("key_prefix", k.key_prefix));
  // key_hash is never taken from JSON.
  CORVANE_TRY(f.str("key_value", k.key_value));
  CORVANE_TRY(f.boolean("is_active", k.is_active));
  CORVANE_TRY(f.i64("rate_limit_rpm", k.rate_limit_rpm));
  CORVANE_TRY(f.i64("rate_limit_tpm", k.rate_limit_tpm));
  // Null counts as absent here and keeps the current list. To empty it, the text has to give [].
  if (auto raw = f.raw("allowed_models")) {
    auto list = DecodeNameList(*raw, "allowed_models");
    if (!list) return Fail(list.error());
    k.allowed_models = std::move(*list);
  }
  // The reader cannot tell null from absent, so null is looked up directly: it removes the expiry,
  // while leaving the member out keeps it.
  if (auto v = parsed->Find("expires_at"); v && *v == "null") k.expires_at.reset();
  common::Time expires;
  if (f.raw("expires_at")) {
    // Reads into a plain Time first, so the key's expiry changes only once the text has parsed.
    CORVANE_TRY(f.time("expires_at", expires));
    k.expires_at = expires;
  }
  CORVANE_TRY(f.f64("budget_usd", k.budget_usd));
  CORVANE_TRY(f.str("budget_period", k.budget_period));
  CORVANE_TRY(f.i64("call_count", k.call_count));
  CORVANE_TRY(f.time("created_at", k.created_at));
  return Ok();
}

Result<std::optional<std::vector<ModelConfig>>> DecodeModelConfigs(std::string_view json) {
  // Compacting comes first because the list decoder recognises null by its exact text, which
  // blanks around it would defeat. DecodeProviderInto can skip this step, as its member values are
  // compact already.
  auto compact = json::Compact(json);
  if (!compact) return std::unexpected(compact.error());
  return decodeModelObjects(*compact, "models");
}

Result<std::optional<std::vector<ModelConfig>>> DecodeModelNames(std::string_view json) {
  auto compact = json::Compact(json);
  if (!compact) return std::unexpected(compact.error());
  return decodeModelNameList(*compact, "models");
}

// ---------------------------------------------------------------------------------------------
// Model IDs

void EnsureModelIDs(std::vector<ModelConfig>& models) {
  for (ModelConfig& m : models) {
    // Ids already there are kept, so a second call changes nothing and a stored id stays stable.
    // Uniqueness is not checked: two entries that arrive with the same id both keep it.
    if (m.id.empty()) m.id = generateModelID();
    if (m.display_name.empty()) m.display_name = m.name;
  }
}

// Six random bytes in hex, then the clock's milliseconds modulo 100000. Bytes 0a 1b 2c 3d 4e 5f at
// 1700000012345 ms give "m_0a1b2c3d4e5f_12345". The last part repeats every 100 seconds and is not
// zero-padded, so telling ids apart rests on the random part, and their length varies.
std::string generateModelID() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator failing is near impossible; the kernel's is the same quality.
    std::random_device rd;
    // One draw for each byte, of which the low 8 bits are kept.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[40];
  const int n =
      std::snprintf(buf, sizeof buf, "m_%02x%02x%02x%02x%02x%02x_%lld", bytes[0], bytes[1],
                    bytes[2], bytes[3], bytes[4], bytes[5], static_cast<long long>(ms % 100000));
  // With a clock past 1970 the text has at most 20 characters, well within the buffer, so `n` is
  // the length actually written.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace corvane::models
