/*
 * Fixes the JSON form of the stored records in both directions. The writing tests compare exact
 * text, so member order, omitted members, null against an empty list, and escaping are all part of
 * what they hold. The decoding tests cover how names match, which members are ignored, what absent
 * and null members do to a record that already has values, and the exact error messages with their
 * paths. A round trip ties the two halves together, and the last tests cover model lists on their
 * own and the ids given to models.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>
#include <string>

#include "models/json.hpp"

namespace corvane::models {
namespace {

using ::testing::HasSubstr;

// Differs from the tested ToJSON by its first letter. A failed write is recorded and yields "", so
// the caller's own comparison fails too and nothing reads a missing result.
template <class T>
std::string toJSON(const T& v) {
  auto r = ToJSON(v);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::string();
}

// The generated form is "m_", twelve lowercase hex digits, "_" and one to five decimal digits, for
// example m_0123456789ab_42.
const std::regex kModelID("m_[0-9a-f]{12}_[0-9]{1,5}");

ModelConfig model(std::string id, std::string name, std::string display_name = "") {
  ModelConfig m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.display_name = std::move(display_name);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(RecordsJSON, ModelConfigOmitsEmptyMembers) {
  ModelConfig bare;
  bare.name = "gpt-4o";
  EXPECT_EQ(toJSON(bare), R"({"name":"gpt-4o"})");

  ModelConfig m;
  m.id = "m_1";
  m.name = "gpt-4o";
  m.display_name = "GPT";
  m.max_tokens = 4096;
  EXPECT_EQ(toJSON(m), R"({"id":"m_1","name":"gpt-4o","display_name":"GPT","max_tokens":4096})");

  m.max_input_tokens = 128000;
  // The values are JSON text and are written as such, so 1.0 and 1e2 are not reformatted. Keys
  // come out in byte order, which puts "B" before "a", and < and > are escaped even inside these
  // raw values.
  m.extra_body = {{"z", "1.0"}, {"B", R"({"x":"<y>"})"}, {"a", "1e2"}};
  m.input_price = 2.5;
  m.output_price = 10;
  m.input_cache_price = 1.25e-7;
  m.virtual_targets = {"a", "b"};
  m.rpm = 60;
  EXPECT_EQ(toJSON(m),
            R"({"id":"m_1","name":"gpt-4o","display_name":"GPT","max_tokens":4096,)"
            R"("max_input_tokens":128000,"extra_body":{"B":{"x":"\u003cy\u003e"},"a":1e2,"z":1.0},)"
            R"("input_price":2.5,"output_price":10,"input_cache_price":1.25e-7,)"
            R"("virtual_targets":["a","b"],"rpm":60})");
}

// A provider key's key_value is left out when empty, while an API key's is written even then. The
// hash of an API key does not appear in its output, as the full-text comparison shows.
TEST(RecordsJSON, KeysWriteTheirSecretsByTheirOwnRules) {
  ProviderKey pk;
  pk.id = 3;
  pk.provider_id = 1;
  pk.is_active = false;
  // A time that was not set is written as the first instant of year 1 and not omitted.
  EXPECT_EQ(toJSON(pk),
            R"({"id":3,"provider_id":1,"is_active":false,"created_at":"0001-01-01T00:00:00Z"})");
  pk.key_value = "sk-up";
  EXPECT_THAT(toJSON(pk), HasSubstr(R"("provider_id":1,"key_value":"sk-up","is_active")"));

  ApiKey ak;
  ak.id = 7;
  ak.name = "ci";
  ak.key_prefix = "sk-0123456789";
  ak.key_hash = "deadbeef";
  ak.rate_limit_rpm = 5;
  ak.call_count = 9;
  ak.created_at = common::Time{1700000000, 0, 0};
  EXPECT_EQ(toJSON(ak),
            R"({"id":7,"name":"ci","key_prefix":"sk-0123456789","key_value":"","is_active":true,)"
            R"("rate_limit_rpm":5,"rate_limit_tpm":0,"allowed_models":[],"expires_at":null,)"
            R"("budget_usd":0,"budget_period":"monthly","call_count":9,"total_cost_usd":0,)"
            R"("spend_usd":0,)"
            R"("created_at":"2023-11-14T22:13:20Z"})");
  // The earlier output showed the empty forms, [] for no allowed models and null for no expiry;
  // these values show the filled ones. The * needs no escape, the < does.
  ak.rate_limit_tpm = 900;
  ak.allowed_models = {"a<b", "p*"};
  ak.expires_at = common::Time{1700000000, 0, 0};
  ak.budget_usd = 0.5;
  ak.budget_period = "total";
  EXPECT_NE(toJSON(ak).find(R"("rate_limit_tpm":900,"allowed_models":["a\u003cb","p*"],)"
                            R"("expires_at":"2023-11-14T22:13:20Z","budget_usd":0.5,)"
                            R"("budget_period":"total")"),
            std::string::npos)
      << toJSON(ak);
}

TEST(RecordsJSON, ProviderListsNullWhenNeverFilledAndNoStoredText) {
  Provider p;
  p.id = 1;
  p.name = "up";
  p.provider_type = "openai";
  p.base_url = "https://x";
  p.api_key = "k";
  // This member holds the models as stored text. The distinctive name would show up in the
  // comparison below if that text were written out.
  p.models_json = R"([{"name":"secret-stored-text"}])";
  p.priority = 2;
  EXPECT_EQ(toJSON(p),
            R"({"id":1,"name":"up","provider_type":"openai","base_url":"https://x","api_key":"k",)"
            R"("keys":null,"models":null,"priority":2,"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");

  // An emplaced but empty list is written as [], so a reader can tell "none" from "not loaded",
  // which is null.
  p.keys.emplace();
  p.models.emplace();
  EXPECT_THAT(toJSON(p), HasSubstr(R"("keys":[],"models":[],"priority")"));
}

TEST(RecordsJSON, RequestLogWritesAbsentIdsAsNull) {
  RequestLog l;
  l.request_id = "r";
  l.status_code = 502;
  l.is_error = true;
  const std::string bare = toJSON(l);
  EXPECT_THAT(bare, HasSubstr(R"("request_id":"r","api_key_id":null,"api_key_name":"",)"
                              R"("provider_id":null,"provider_key_index":0,)"));
  // The match ends at the opening quote of created_at, so the time itself is left open.
  EXPECT_THAT(bare, HasSubstr(R"("status_code":502,"is_error":true,"request_summary":"",)"
                              R"("response_summary":"","created_at":")"));

  EXPECT_THAT(bare, HasSubstr(R"("input_cache_tokens":0,"cost_usd":null,"latency_ms")"));
  l.cost_usd = 0.5;
  EXPECT_THAT(toJSON(l), HasSubstr(R"("cost_usd":0.5,)"));

  l.api_key_id = 0;  // present even when 0
  l.provider_id = 12;
  EXPECT_THAT(toJSON(l), HasSubstr(R"("api_key_id":0,"api_key_name":"","provider_id":12,)"));
}

// The breakdown is a map and is written as {} when empty, whereas the lists are optional and give
// null until they are filled.
TEST(RecordsJSON, StatsResponseAlwaysHasABreakdownObject) {
  StatsResponse s;
  EXPECT_EQ(toJSON(s),
            R"({"total_requests":0,"error_rate":0,"avg_latency_ms":0,"p50_latency_ms":0,)"
            R"("p95_latency_ms":0,"p99_latency_ms":0,"total_tokens":0,"total_cost_usd":0,)"
            R"("model_breakdown":{},)"
            R"("hourly_requests":null,"model_stats":null,"hourly_by_model":null,)"
            R"("hourly_tokens_by_model":null})");

  // Inserted as b, a but written as a, b, so the output does not depend on the order of insertion.
  s.model_breakdown = {{"b", 2}, {"a", 1}};
  s.hourly_requests = {{"2025-01-01 10:00", 3, 1}};
  s.model_stats.emplace();
  ModelStats ms;
  ms.model = "a";
  ms.error_rate = 12.5;
  s.model_stats->push_back(ms);
  // Present but empty, so it must now be written as [] where the first half of the test saw null.
  s.hourly_by_model.emplace();
  s.hourly_tokens_by_model = {{"2025-01-01 10:00", "a", 1, 2, 3}};
  const std::string out = toJSON(s);
  EXPECT_THAT(out,
              HasSubstr(R"("model_breakdown":{"a":1,"b":2},)"
                        R"("hourly_requests":[{"hour":"2025-01-01 10:00","count":3,"errors":1}])"));
  EXPECT_THAT(out, HasSubstr(R"("model_stats":[{"model":"a","total_requests":0,"error_count":0,)"
                             R"("error_rate":12.5,)"));
  EXPECT_THAT(out, HasSubstr(R"("output_toks_per_sec":0,"cost_usd":0}],"hourly_by_model":[],)"
                             R"("hourly_tokens_by_model":[{"hour":"2025-01-01 10:00","model":"a",)"
                             R"("prompt_tokens":1,"completion_tokens":2,"cache_tokens":3}]})"));
}

// JSON has no way to write NaN, so the writer has to return an error here instead of producing
// text that no parser would accept.
TEST(RecordsJSON, NonFiniteStatisticIsAnError) {
  ModelStats s;
  s.avg_tokens_per_sec = std::nan("");
  auto r = ToJSON(s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("NaN"));
}

// ---------------------------------------------------------------------------------------------
// Decoding a Provider

TEST(ProviderDecode, ModelsAbsentNullOrEmptyGiveAnEmptyList) {
  // Decoding fills in a list even when the member is absent or null, so a decoded provider writes
  // [] and not the null of a provider built by hand.
  for (const char* json : {R"({"name":"p"})", R"({"name":"p","models":null})",
                           R"({"name":"p","models":[]})", R"({"name":"p","models": [ ] })"}) {
    auto p = ParseProvider(json);
    ASSERT_TRUE(p) << json << ": " << p.error().message;
    ASSERT_TRUE(p->models.has_value()) << json;
    EXPECT_TRUE(p->models->empty()) << json;
    EXPECT_THAT(toJSON(*p), HasSubstr(R"("models":[])")) << json;
  }
}

// A plain name is shorthand for an entry: it serves as name and display name, and an id is
// generated. The ids must differ within one list.
TEST(ProviderDecode, ModelNamesBecomeEntriesWithFreshIds) {
  auto p = ParseProvider(R"({"models":["a","b"]})");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->models->size(), 2u);
  const auto& m = *p->models;
  EXPECT_EQ(m[0].name, "a");
  EXPECT_EQ(m[0].display_name, "a");
  EXPECT_EQ(m[1].name, "b");
  EXPECT_EQ(m[1].display_name, "b");
  EXPECT_TRUE(std::regex_match(m[0].id, kModelID)) << m[0].id;
  EXPECT_TRUE(std::regex_match(m[1].id, kModelID)) << m[1].id;
  EXPECT_NE(m[0].id, m[1].id);
}

TEST(ProviderDecode, ModelObjectsKeepGivenIdsAndFillMissingOnes) {
  // The second object gives just a name, in capitals, so it needs case-insensitive matching as
  // well as a generated id and a display name taken from the name.
  auto p = ParseProvider(R"({"models":[
      {"id":"m_keep","name":"x","display_name":"X","rpm":5,"extra_body":{"t":1.0,"n":{"a":1e2}},
       "virtual_targets":["y","z"],"input_price":0.5},
      {"NAME":"y"}]})");
  ASSERT_TRUE(p) << p.error().message;
  const auto& m = *p->models;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "m_keep");
  EXPECT_EQ(m[0].display_name, "X");
  EXPECT_EQ(m[0].rpm, 5);
  EXPECT_EQ(m[0].input_price, 0.5);
  // Nothing in the input says "virtual"; having virtual_targets is what makes the entry so.
  EXPECT_TRUE(m[0].IsVirtual());
  // extra_body values keep their text, numbers included.
  EXPECT_EQ(m[0].extra_body,
            (std::map<std::string, std::string>{{"t", "1.0"}, {"n", R"({"a":1e2})"}}));
  EXPECT_EQ(m[1].name, "y");
  EXPECT_EQ(m[1].display_name, "y");
  EXPECT_TRUE(std::regex_match(m[1].id, kModelID)) << m[1].id;
}

// The list is read as objects first and then as names, and the second attempt's error is returned.
// That is why {"name":"a","rpm":"fast"} reports an object where a string was expected and says
// nothing of rpm. A list packed into a string is refused, not unpacked.
TEST(ProviderDecode, RefusesModelsThatAreNeitherObjectsNorNames) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"models":"[\"a\",\"b\"]"})", R"("models": expected array, got string)"},
      {R"({"models":{"name":"a"}})", R"("models": expected array, got object)"},
      // A mixed list: the error of reading it as names is the one returned.
      {R"({"models":["a",{"name":"b"}]})", R"("models[1]": expected string, got object)"},
      {R"({"models":[{"name":"a"},"b"]})", R"("models[0]": expected string, got object)"},
      {R"({"models":[{"name":"a","rpm":"fast"}]})", R"("models[0]": expected string, got object)"},
      {R"({"models":[1]})", R"("models[0]": expected string, got number)"},
  };
  for (const Case& c : cases) {
    Provider p;
    // Starts with a model in place, so a decoder that cleared or partly filled the list before
    // failing would be caught.
    p.models = std::vector<ModelConfig>{model("m_old", "old")};
    auto r = DecodeProviderInto(p, c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.want) << c.json;
    ASSERT_EQ(p.models->size(), 1u) << c.json;  // left unchanged
    EXPECT_EQ((*p.models)[0].id, "m_old");
  }
}

// "Name" and "name" both match the same field; the exact spelling, which also comes last here,
// gives the final value. Unknown members are skipped whatever their type.
TEST(ProviderDecode, MembersMatchIgnoringCaseAndWrongTypesFail) {
  auto p = ParseProvider(
      R"({"ID":4,"Name":"folded","name":"exact","PROVIDER_TYPE":"gemini","base_url":"u",)"
      R"("unknown":[1,{}],"models_json":"ignored","priority":-1,)"
      R"("created_at":"2025-03-01T08:15:30.5+08:00","keys":[{"id":1,"key_value":"k1","is_active":false}]})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->id, 4);
  EXPECT_EQ(p->name, "exact");
  EXPECT_EQ(p->provider_type, "gemini");
  EXPECT_EQ(p->priority, -1);
  // The stored text form can't be set through JSON, so the member is passed over without an error.
  EXPECT_EQ(p->models_json, "");
  // The time keeps the offset and the fraction it was written with and is not converted to UTC.
  EXPECT_EQ(common::FormatRFC3339(p->created_at), "2025-03-01T08:15:30.5+08:00");
  ASSERT_TRUE(p->keys);
  ASSERT_EQ(p->keys->size(), 1u);
  EXPECT_EQ((*p->keys)[0].key_value, "k1");
  EXPECT_FALSE((*p->keys)[0].is_active);

  struct Case {
    const char* json;
    const char* want;
  };
  // A message begins with the path to the faulty member, including list indexes, as in
  // keys[0].is_active. Errors about the document as a whole, such as a wrong top-level type, have
  // no path.
  const Case bad[] = {
      {R"({"name":5})", R"("name": expected string, got number)"},
      {R"({"priority":"1"})", R"("priority": expected integer, got string)"},
      {R"({"id":1.5})", R"("id": expected integer, got 1.5)"},
      {R"({"created_at":"yesterday"})", R"("created_at": invalid RFC 3339 time "yesterday")"},
      {R"({"keys":[{"is_active":"yes"}]})", R"("keys[0].is_active": expected boolean, got string)"},
      {R"({"keys":{}})", R"("keys": expected array, got object)"},
      {R"([{"name":"p"}])", "expected object, got array"},
      {R"({"name":"p",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : bad) {
    auto r = ParseProvider(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.want) << c.json;
  }
}

// Decoding works as an update over existing values. The models list is the exception: absent from
// the input, it still ends up present and empty.
TEST(ProviderDecode, AbsentMembersLeaveFieldsAsTheyWere) {
  Provider p;
  p.id = 9;
  p.name = "old";
  p.base_url = "https://old";
  // Builds a list holding one default key, so there is something that the first decode must keep
  // and the null below must clear.
  p.keys.emplace(1);
  ASSERT_TRUE(DecodeProviderInto(p, R"({"name":"new","base_url":null})"));
  EXPECT_EQ(p.id, 9);
  EXPECT_EQ(p.name, "new");
  EXPECT_EQ(p.base_url, "https://old");  // null leaves a text as it was
  EXPECT_EQ(p.keys->size(), 1u);
  EXPECT_TRUE(p.models && p.models->empty());

  // For the optional key list, null means "no list" and resets it, unlike null for a text member.
  ASSERT_TRUE(DecodeProviderInto(p, R"({"keys":null})"));
  EXPECT_FALSE(p.keys.has_value());
}

// The model has no id in the input, so the first parse generates one. The second parse finds that
// id in the text and keeps it, which makes the two outputs equal.
TEST(ProviderDecode, RoundTripsThroughItsJSON) {
  auto p = ParseProvider(R"({"id":2,"name":"n","provider_type":"anthropic","base_url":"b",)"
                         R"("api_key":"k","models":[{"name":"c","extra_body":{"x":[1.50]}}],)"
                         R"("priority":3,"updated_at":"2024-01-02T03:04:05.123456789Z"})");
  ASSERT_TRUE(p) << p.error().message;
  const std::string once = toJSON(*p);
  auto again = ParseProvider(once);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(toJSON(*again), once);
  // Numbers in extra_body keep their trailing zero and times keep all nine fraction digits, so
  // nothing is rounded through a double on the way.
  EXPECT_THAT(once, HasSubstr(R"("extra_body":{"x":[1.50]})"));
  EXPECT_THAT(once, HasSubstr(R"("updated_at":"2024-01-02T03:04:05.123456789Z")"));
}

// ---------------------------------------------------------------------------------------------
// Other records and model lists

TEST(RecordsDecode, ModelConfigKeepsExtraBodyMembersNotNamedAgain) {
  // The two members behave differently: extra_body is merged key by key, so "keep" survives and
  // "over" is replaced, while virtual_targets is replaced as a whole.
  ModelConfig m;
  m.extra_body = {{"keep", "1"}, {"over", "2"}};
  m.virtual_targets = {"old"};
  ASSERT_TRUE(
      DecodeModelConfigInto(m, R"({"extra_body":{"over":3,"new":"<"},"virtual_targets":["a"]})"));
  // Values are held as JSON text, so the string "<" is stored with its quotes and already escaped.
  EXPECT_EQ(m.extra_body, (std::map<std::string, std::string>{
                              {"keep", "1"}, {"over", "3"}, {"new", R"("\u003c")"}}));
  EXPECT_EQ(m.virtual_targets, std::vector<std::string>{"a"});

  // A null empties both members, including the extra_body keys that an object would have left
  // alone.
  ASSERT_TRUE(DecodeModelConfigInto(m, R"({"extra_body":null,"virtual_targets":null})"));
  EXPECT_TRUE(m.extra_body.empty());
  EXPECT_TRUE(m.virtual_targets.empty());

  EXPECT_EQ(DecodeModelConfigInto(m, R"({"extra_body":[1]})").error().message,
            R"("extra_body": expected object, got array)");
  EXPECT_EQ(DecodeModelConfigInto(m, R"({"virtual_targets":["a",2]})").error().message,
            R"("virtual_targets[1]": expected string, got number)");
  EXPECT_EQ(DecodeModelConfigInto(m, R"({"input_price":"cheap"})").error().message,
            R"("input_price": expected number, got string)");
}

TEST(RecordsDecode, ApiKeyAndProviderKey) {
  ApiKey k;
  // The hash comes from the store. The input below offers another one, which must be ignored
  // without failing the decode.
  k.key_hash = "stored-hash";
  ASSERT_TRUE(DecodeApiKeyInto(
      k, R"({"Name":"ci","key_hash":"from-client","is_active":false,"rate_limit_rpm":30})"));
  EXPECT_EQ(k.name, "ci");
  EXPECT_EQ(k.key_hash, "stored-hash");
  EXPECT_FALSE(k.is_active);
  EXPECT_EQ(k.rate_limit_rpm, 30);
  EXPECT_EQ(DecodeApiKeyInto(k, R"({"call_count":true})").error().message,
            R"("call_count": expected integer, got boolean)");
  ASSERT_TRUE(DecodeApiKeyInto(k, R"({"allowed_models":["a","b*"],"expires_at":"2030-01-01T00:00:00Z"})"));
  EXPECT_EQ(k.allowed_models, (std::vector<std::string>{"a", "b*"}));
  ASSERT_TRUE(k.expires_at);
  ASSERT_TRUE(DecodeApiKeyInto(k, R"({"expires_at":null})"));
  EXPECT_FALSE(k.expires_at);
  // Null clears expires_at as a whole member but is refused as an element of allowed_models.
  EXPECT_EQ(DecodeApiKeyInto(k, R"({"allowed_models":["a",null]})").error().message,
            R"("allowed_models[1]": expected string, got null)");

  ProviderKey pk;
  ASSERT_TRUE(
      DecodeProviderKeyInto(pk, R"({"key_value":"sk-1","created_at":"2025-01-01T00:00:00Z"})"));
  EXPECT_EQ(pk.key_value, "sk-1");
  // The input doesn't mention is_active, so the default of true stays.
  EXPECT_TRUE(pk.is_active);
  EXPECT_EQ(common::FormatRFC3339(pk.created_at), "2025-01-01T00:00:00Z");
}

TEST(RecordsDecode, ModelListsAsStored) {
  // The result wraps an optional list, so the first * unwraps success and the second the list. A
  // null element becomes an empty entry, which still gets an id.
  auto objects = DecodeModelConfigs(R"( [ {"id":"m_a","name":"a"} , null ] )");
  ASSERT_TRUE(objects) << objects.error().message;
  ASSERT_EQ((*objects)->size(), 2u);
  EXPECT_EQ((**objects)[0].display_name, "a");
  EXPECT_TRUE(std::regex_match((**objects)[1].id, kModelID));

  // The * matters here: decoding "null" succeeds and yields no list, while the next two inputs
  // fail to decode.
  EXPECT_FALSE(*DecodeModelConfigs("null"));
  // Unlike the provider decoder, this one does not fall back to reading names; DecodeModelNames
  // refuses objects in the same way.
  EXPECT_FALSE(DecodeModelConfigs(R"(["a"])"));
  EXPECT_FALSE(DecodeModelConfigs("[{"));

  auto names = DecodeModelNames(R"(["a","b"])");
  ASSERT_TRUE(names);
  ASSERT_EQ((*names)->size(), 2u);
  EXPECT_EQ((**names)[1].display_name, "b");
  EXPECT_FALSE(DecodeModelNames(R"([{"name":"a"}])"));
}

// Given ids and display names are kept; a missing display name is copied from the name.
TEST(ModelIDs, EnsureFillsOnlyWhatIsMissing) {
  std::vector<ModelConfig> models = {model("m_given", "a", "A"), model("", "b"), model("", "c")};
  EnsureModelIDs(models);
  EXPECT_EQ(models[0].id, "m_given");
  EXPECT_EQ(models[0].display_name, "A");
  EXPECT_EQ(models[1].display_name, "b");
  std::set<std::string> ids;
  for (const auto& m : models) ids.insert(m.id);
  // Three distinct ids mean that the two generated ones differ from each other and from the given
  // one.
  EXPECT_EQ(ids.size(), 3u);
  // Generated ids vary in their digits and in the length of the last part, so many samples are
  // matched against the pattern.
  for (int i = 0; i < 50; ++i) {
    const std::string id = generateModelID();
    EXPECT_TRUE(std::regex_match(id, kModelID)) << id;
  }
}

}  // namespace
}  // namespace corvane::models
