#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin_test_util.hpp"
#include "api/openai_handler.hpp"
#include "db/wait.hpp"
#include "fixtures/fake_upstream.hpp"
#include "proxy/forwarder.hpp"

namespace corvane::api {
namespace {

using testing::Bench;
using testing::Body;
using testing::Int;
using testing::Str;

// Up to eight bytes the mask shows nothing, because four at each end would reveal the whole key.
// At nine, "123456789" becomes "1234****6789" and just the 5 is hidden. An empty key also gives
// "****", so a mask does not tell whether a key was set.
TEST(MaskAPIKey, ShowsFourBytesEachSideOfLongerKeys) {
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"", "****"},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "1234****6789"},
      {"sk-proj-abcdefghijklmnop", "sk-p****mnop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskAPIKey(c.key), c.want) << c.key;
    // Whatever the mask function produces must be recognised as a mask, or a client saving what it
    // was shown would overwrite the real key.
    EXPECT_TRUE(isMaskedKey(maskAPIKey(c.key))) << c.key;
  }
  // Three asterisks are not enough, four are, and an empty text is not a mask.
  EXPECT_FALSE(isMaskedKey("sk-abc***def"));
  EXPECT_TRUE(isMaskedKey("anything****"));
  EXPECT_FALSE(isMaskedKey(""));
}

// The stored key values of a provider, in key order.
std::vector<std::string> storedKeys(Bench& b, int64_t id) {
  std::vector<std::string> out;
  auto keys = db::Wait(b.sqlite->ListProviderKeys(id));
  EXPECT_TRUE(keys);
  for (const auto& k : *keys) out.push_back(k.key_value);
  return out;
}

// Reads the api_key column of the provider row by SQL. That column is kept beside the separate key
// rows, and the update test needs to see the two independently.
std::string storedApiKeyColumn(Bench& b, int64_t id) {
  auto v = b.sqlite->Run([&](db::Connection& c) -> Result<std::string> {
    auto st = c.Prepare("SELECT api_key FROM providers WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    (void)st->Bind(1, id);
    auto row = st->Step();
    if (!row || !*row) return std::unexpected(Error("no row"));
    return st->Text(0);
  });
  // A failure turns into a text that matches no expected key, so the caller's comparison fails
  // visibly.
  return v.value_or("<error>");
}

constexpr std::string_view kLongKey = "sk-live-0123456789abcdef";  // masked: sk-l****cdef

TEST(AdminProviders, AnswersMaskUpstreamKeysExceptOnRequest) {
  Bench b;
  Body created(b.Call("POST", "/admin/api/providers",
                      R"({"name":"alpha","provider_type":"openai","base_url":"http://a/v1",
                          "api_key":"sk-live-0123456789abcdef","models":["gpt-4o"],"id":99})",
                      201));
  const int64_t id = Int(created.Obj(), "id");
  EXPECT_NE(id, 99);  // the body's id is ignored
  EXPECT_EQ(Str(created.Obj(), "api_key"), "sk-l****cdef");
  // Created directly after the first provider in a fresh store; the end of the test relies on this
  // by asking for id + 1.
  b.Call("POST", "/admin/api/providers", R"({"name":"bare","provider_type":"openai"})", 201);

  // List: masked when set, an empty key stays empty; the keys list is masked too.
  Body list(b.Call("GET", "/admin/api/providers", "", 200));
  ASSERT_EQ(list.Arr().size(), 2u);
  for (auto v : list.Arr()) {
    auto p = v.AsObject().value();
    // Providers are told apart by name, so the check does not depend on the order of the list.
    if (Str(p, "name") == "alpha") {
      EXPECT_EQ(Str(p, "api_key"), "sk-l****cdef");
      auto keys = p.GetArray("keys").value().value();
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_EQ(Str((*keys.begin()).AsObject().value(), "key_value"), "sk-l****cdef");
    } else {
      EXPECT_EQ(Str(p, "api_key"), "");
    }
  }

  struct Case {
    std::string target, api_key;
  };
  const std::string path = "/admin/api/providers/" + std::to_string(id);
  // The switch is the exact value 1: "true" and an empty value leave the mask in place. Both the
  // provider's api_key and its first entry in keys follow the same switch.
  const Case cases[] = {
      {path, "sk-l****cdef"},
      {path + "?show_key=1", std::string(kLongKey)},
      {path + "?show_key=true", "sk-l****cdef"},
      {path + "?show_key=", "sk-l****cdef"},
  };
  for (const auto& c : cases) {
    // A new request for each target, because the parameter affects a single answer.
    Body got(b.Call("GET", c.target, "", 200));
    EXPECT_EQ(Str(got.Obj(), "api_key"), c.api_key) << c.target;
    auto keys = got.Obj().GetArray("keys").value().value();
    EXPECT_EQ(Str((*keys.begin()).AsObject().value(), "key_value"), c.api_key) << c.target;
  }

  // A single provider without a key shows "****".
  Body bare(b.Call("GET", "/admin/api/providers/" + std::to_string(id + 1), "", 200));
  EXPECT_EQ(Str(bare.Obj(), "api_key"), "****");

  // Nothing but the explicit request and the export ever carried the key in full.
  EXPECT_EQ(b.Log().find(kLongKey), std::string::npos);
}

TEST(AdminProviders, UpdateKeepsStoredKeysSentBackMasked) {
  Bench b;
  Body created(b.Call("POST", "/admin/api/providers",
                      R"({"name":"p","provider_type":"openai","base_url":"http://u",
                          "keys":[{"key_value":"sk-first-000000000001"},
                                  {"key_value":"sk-second-00000000002"}]})",
                      201));
  const int64_t id = Int(created.Obj(), "id");
  const std::string path = "/admin/api/providers/" + std::to_string(id);
  // Their masks are "sk-f****0001" and "sk-s****0002". They differ, so the test can tell which
  // stored key a mask refers to.
  const std::vector<std::string> original = {"sk-first-000000000001", "sk-second-00000000002"};
  ASSERT_EQ(storedKeys(b, id), original);

  // Saving exactly what GET showed changes no key.
  const std::string shown = b.Call("GET", path, "", 200);
  // The body is the GET answer unchanged: masked keys together with their ids, as an edit form
  // would send it back.
  b.Call("PUT", path, shown, 200);
  EXPECT_EQ(storedKeys(b, id), original);
  // No api_key was given at creation, so the column holds the first entry of keys.
  EXPECT_EQ(storedApiKeyColumn(b, id), "sk-first-000000000001");

  // An empty api_key keeps the stored one.
  b.Call("PUT", path, R"({"name":"p","provider_type":"openai","api_key":""})", 200);
  // This body also leaves out the keys list and most other members; what is checked is that the
  // column keeps its value.
  EXPECT_EQ(storedApiKeyColumn(b, id), "sk-first-000000000001");

  // A masked-looking text that is not the stored key's mask is a new key.
  b.Call("PUT", path, R"({"name":"p","provider_type":"openai","api_key":"sk-X****0001"})", 200);
  // The stored key's mask is "sk-f****0001". The text sent differs in the fourth byte, so it is
  // saved literally, asterisks included.
  EXPECT_EQ(storedApiKeyColumn(b, id), "sk-X****0001");

  // Key synchronisation: list only the second key (masked) plus a new masked element without
  // id; the first key goes, the second keeps its value, the new one takes the api_key.
  Body now(b.Call("GET", path + "?show_key=1", "", 200));
  auto keys = now.Obj().GetArray("keys").value().value();
  int64_t second_id = 0;
  // Each pass overwrites the id, which leaves the last key's. Keys come in key order, so that is
  // the second one.
  for (auto k : keys) second_id = Int(k.AsObject().value(), "id");
  // The two elements are resolved differently. The one with an id is matched to its stored row by
  // "sk-s****0002". The one without an id has no row, but "sk-n****0000" is the mask of the
  // api_key in this same body, so it takes that full value.
  const std::string body = R"({"name":"p","provider_type":"openai","api_key":"sk-new-api-key-0000",
      "keys":[{"id":)" + std::to_string(second_id) +
                           R"(,"key_value":"sk-s****0002"},{"key_value":"sk-n****0000"}]})";
  Body answer(b.Call("PUT", path, body, 200));
  EXPECT_EQ(Str(answer.Obj(), "api_key"), "sk-s****0002");  // first key now: the second one
  // The store must hold full texts in both rows; a mask here would mean that a real key had been
  // lost.
  EXPECT_EQ(storedKeys(b, id),
            (std::vector<std::string>{"sk-second-00000000002", "sk-new-api-key-0000"}));
}

TEST(AdminProviders, ChangesReachTheRouterAtOnce) {
  Bench b;
  // Shows that the model is unknown at first, so the later hit must come from the creation.
  EXPECT_FALSE(b.router->FindProvider("gpt-4o"));
  Body created(b.Call("POST", "/admin/api/providers",
                      R"({"name":"p","provider_type":"openai","models":["gpt-4o"]})", 201));
  const std::string path = "/admin/api/providers/" + std::to_string(Int(created.Obj(), "id"));
  EXPECT_TRUE(b.router->FindProvider("gpt-4o"));

  // The models list is replaced and not merged: the old model stops resolving as the new one
  // starts.
  b.Call("PUT", path, R"({"name":"p","provider_type":"openai","models":["o3"]})", 200);
  EXPECT_FALSE(b.router->FindProvider("gpt-4o"));
  EXPECT_TRUE(b.router->FindProvider("o3"));

  b.Call("POST", path + "/keys", R"({"key_value":"sk-routed-key-0001"})", 201);
  // Looked up again after the change. Both the result and its keys are checked before they are
  // dereferenced.
  auto found = b.router->FindProvider("o3");
  ASSERT_TRUE(found);
  ASSERT_TRUE((*found)->keys);
  EXPECT_EQ((*found)->keys->size(), 1u);

  // Deleting the provider must also remove its models from the routing table.
  b.Call("DELETE", path, "", 200);
  EXPECT_FALSE(b.router->FindProvider("o3"));
}

// No restart between the administration call and the client request that needs it.
TEST(AdminProviders, AddedProviderServesTheVeryNextChatRequest) {
  // Stands in for the provider's server and records each request, which is how the test sees the
  // key that was really used.
  fixtures::FakeUpstream up;
  up.Always({.method = "POST", .path = "/v1/chat/completions"},
            fixtures::Reply::Json(200, R"({"id":"c1","choices":[]})"));
  Bench b;
  proxy::Forwarder forwarder(b.logger());
  // The chat handler is given the same router and store that the admin handler works on, and it is
  // created before the provider exists. It is not rebuilt later, so a provider it serves must have
  // arrived through the router.
  auto openai = NewOpenAIHandler(forwarder, *b.router, b.logger(), *b.sqlite);
  b.engine.POST("/v1/chat/completions",
                [&](http::Request& r, http::RequestContext& c, http::ResponseWriter& w) {
                  return openai->ChatCompletions(r, c, w);
                });
  const std::string chat = R"({"model":"fresh-model","messages":[]})";
  // The model has no provider yet, so this is refused; the count of one further down shows that it
  // never reached the upstream.
  b.Call("POST", "/v1/chat/completions", chat, 404);

  // The base URL ends in /v1 and the forwarded request is expected at /v1/chat/completions, so the
  // chat path is appended without a second /v1.
  Body created(b.Call("POST", "/admin/api/providers",
                      R"({"name":"fresh","provider_type":"openai","base_url":")" + up.url() +
                          R"(/v1","api_key":"sk-fresh-upstream-1","models":["fresh-model"]})",
                      201));
  EXPECT_EQ(b.Call("POST", "/v1/chat/completions", chat, 200), R"({"id":"c1","choices":[]})");
  ASSERT_EQ(up.request_count(), 1u);
  EXPECT_EQ(up.requests()[0].key, "sk-fresh-upstream-1");

  // A replaced key is used by the next request as well.
  const std::string keys =
      "/admin/api/providers/" + std::to_string(Int(created.Obj(), "id")) + "/keys";
  Body list(b.Call("GET", keys, "", 200));
  const int64_t first = Int((*list.Arr().begin()).AsObject().value(), "id");
  // The new key is added before the old one is deleted, so the provider has a key at every moment.
  // After the deletion the new one is the only one left, which makes the next request's key
  // certain.
  b.Call("POST", keys, R"({"key_value":"sk-fresh-upstream-2"})", 201);
  b.Call("DELETE", keys + "/" + std::to_string(first), "", 200);
  b.Call("POST", "/v1/chat/completions", chat, 200);
  ASSERT_EQ(up.request_count(), 2u);
  EXPECT_EQ(up.requests()[1].key, "sk-fresh-upstream-2");
}

TEST(AdminProviders, BadIdsBodiesAndUnknownProviders) {
  Bench b;
  // The first provider in a fresh store; the rows below address it as id 1.
  b.Call("POST", "/admin/api/providers", R"({"name":"p"})", 201);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // "" for a non-error answer
  };
  // Rows run in order against one store. An id that is not a whole number gives 400, an unknown
  // one gives 404 on GET and PUT, and DELETE of an unknown id still succeeds. An empty error text
  // in a 400 row means that just the status is checked.
  const Case cases[] = {
      {"GET", "/admin/api/providers/abc", "", 400, "invalid id"},
      {"GET", "/admin/api/providers/1.5", "", 400, "invalid id"},
      {"GET", "/admin/api/providers/999", "", 404, "provider not found"},
      {"PUT", "/admin/api/providers/x", "{}", 400, "invalid id"},
      // The provider is looked up before the body is read.
      {"PUT", "/admin/api/providers/999", "not json", 404, "provider not found"},
      {"PUT", "/admin/api/providers/1", R"({"name":5})", 400,
       R"("name": expected string, got number)"},
      {"PUT", "/admin/api/providers/1", R"({"models":"[\"a\"]"})", 400, ""},
      {"POST", "/admin/api/providers", "", 400, "unexpected end of JSON input"},
      {"POST", "/admin/api/providers", R"({"priority":"high"})", 400,
       R"("priority": expected integer, got string)"},
      {"DELETE", "/admin/api/providers/x", "", 400, "invalid id"},
      {"DELETE", "/admin/api/providers/999", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // Serve returns the whole response, so the status is compared here and the body can be printed
    // when it differs.
    auto w = b.Serve(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status >= 400 && !c.error.empty()) {
      EXPECT_EQ(Str(Body(w.body()).Obj(), "error"), c.error);
    }
  }
  EXPECT_EQ(b.Call("DELETE", "/admin/api/providers/999", "", 200), R"({"message":"deleted"})");
}

TEST(AdminProviders, ExportWrappedImportsThenUpdates) {
  Bench from;
  from.Call("POST", "/admin/api/providers",
            R"({"name":"one","provider_type":"openai","base_url":"http://one",
                "keys":[{"key_value":"sk-one-aaaaaaaaaaaa"},{"key_value":"sk-one-bbbbbbbbbbbb"}],
                "models":[{"name":"m1","rpm":5}],"priority":2})",
            201);
  from.Call("POST", "/admin/api/providers",
            R"({"name":"two","provider_type":"anthropic","api_key":"sk-two-cccccccccccc"})", 201);
  from.Call("POST", "/admin/api/providers", R"({"name":"three","provider_type":"gemini"})", 201);

  auto w = from.Serve("GET", "/admin/api/providers/export");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Disposition"), "attachment; filename=providers-backup.json");
  const std::string exported = w.body();
  EXPECT_NE(exported.find("sk-one-bbbbbbbbbbbb"), std::string::npos);  // keys in full
  EXPECT_EQ(Body(exported).Arr().size(), 3u);

  Bench to;
  EXPECT_EQ(to.Call("GET", "/admin/api/providers/export", "", 200), "[]");
  // The bare export is not an import file.
  EXPECT_EQ(to.Call("POST", "/admin/api/providers/import", exported, 400),
            R"({"error":"expected object, got array"})");

  const std::string wrapped = R"({"providers":)" + exported + "}";
  EXPECT_EQ(to.Call("POST", "/admin/api/providers/import", wrapped, 200),
            R"({"imported":3,"skipped":0,"updated":0})");
  EXPECT_EQ(to.Call("POST", "/admin/api/providers/import", wrapped, 200),
            R"({"imported":0,"skipped":0,"updated":3})");

  // The second installation holds what the first did, apart from ids and times. Key ids of
  // the file are matched against this installation's own, so the order may change.
  auto one = db::Wait(to.sqlite->FindProviderByName("one"));
  ASSERT_TRUE(one);
  auto keys = storedKeys(to, one->id);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"sk-one-aaaaaaaaaaaa", "sk-one-bbbbbbbbbbbb"}));
  EXPECT_EQ(one->priority, 2);
  ASSERT_TRUE(one->models && one->models->size() == 1u);
  EXPECT_EQ((*one->models)[0].rpm, 5);
  EXPECT_EQ(db::Wait(to.sqlite->FindProviderByName("two"))->api_key, "sk-two-cccccccccccc");
  EXPECT_TRUE(to.router->FindProvider("m1"));  // one refresh after the import
}

TEST(AdminProviders, ImportSkipsWhatTheStoreRejectsAndGoesOn) {
  Bench b(/*faulty=*/true);
  b.faulty_store->reject_names = {"bad"};
  const std::string file = R"({"providers":[{"name":"a","api_key":"sk-secret-aaaaaaaaaa"},
      {"name":"bad","api_key":"sk-secret-bbbbbbbbbb"},{"name":"c"}]})";
  EXPECT_EQ(b.Call("POST", "/admin/api/providers/import", file, 200),
            R"({"imported":2,"skipped":1,"updated":0})");
  EXPECT_TRUE(db::Wait(b.sqlite->FindProviderByName("c")));
  EXPECT_NE(b.Log().find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(b.Log().find(R"("msg":"import create failed","name":"bad","error":"injected failure")"),
            std::string::npos)
      << b.Log();
  EXPECT_EQ(b.Log().find("sk-secret"), std::string::npos);

  // Found by name, but the update fails: skipped as well.
  b.faulty_store->failing = {"UpdateProvider"};
  EXPECT_EQ(b.Call("POST", "/admin/api/providers/import", file, 200),
            R"({"imported":0,"skipped":3,"updated":0})");
  EXPECT_NE(b.Log().find(R"("msg":"import update failed","name":"a")"), std::string::npos);

  // A malformed entry refuses the whole file, naming it.
  EXPECT_EQ(b.Call("POST", "/admin/api/providers/import", R"({"providers":[{},{"name":1}]})", 400),
            R"({"error":"\"providers[1]\": \"name\": expected string, got number"})");
  EXPECT_EQ(b.Call("POST", "/admin/api/providers/import", R"({"providers":{}})", 400),
            R"({"error":"\"providers\": expected array, got object"})");
}

// A client that holds just a mask can still have the real key used. The stored provider is found
// by base URL, ignoring trailing slashes, and by type. A bare "****" resolves as well, so the
// mask's visible ends are not compared. Without a match, or with a key that is no mask, the text
// comes back as it was given.
TEST(AdminProviders, ResolveAPIKeyMatchesBaseURLAndType) {
  Bench b;
  b.Call("POST", "/admin/api/providers",
         R"({"name":"o","provider_type":"openai","base_url":"http://up/v1",
             "api_key":"sk-stored-key-123456"})",
         201);
  struct Case {
    std::string base_url, type, key, want;
  };
  const Case cases[] = {
      {"http://up/v1/", "openai", "sk-s****3456", "sk-stored-key-123456"},
      {"http://up/v1//", "openai", "****", "sk-stored-key-123456"},
      {"http://up/v1/", "anthropic", "sk-s****3456", "sk-s****3456"},
      {"http://other/v1", "openai", "sk-s****3456", "sk-s****3456"},
      {"http://up/v1", "openai", "sk-plain-key", "sk-plain-key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b.Await(b.handler->resolveAPIKey(c.base_url, c.type, c.key)), c.want)
        << c.base_url << " " << c.type;
  }
}

// Every handler that fails on the store logs the operation at error level and answers 500
// with the store's text.
TEST(AdminStoreFailures, AnswerServerErrorAndLogTheOperation) {
  struct Case {
    std::string failing, method, target, body, op;
  };
  const Case cases[] = {
      {"ListProviders", "GET", "/admin/api/providers", "", "list providers"},
      {"ListProviders", "GET", "/admin/api/providers/export", "", "export providers"},
      {"CreateProvider", "POST", "/admin/api/providers", "{}", "create provider"},
      {"UpdateProvider", "PUT", "/admin/api/providers/1", "{}", "update provider"},
      {"DeleteProvider", "DELETE", "/admin/api/providers/1", "", "delete provider"},
      {"ListProviderKeys", "GET", "/admin/api/providers/1/keys", "", "list provider keys"},
      {"CreateProviderKey", "POST", "/admin/api/providers/1/keys", R"({"key_value":"k"})",
       "create provider key"},
      {"UpdateProviderKey", "PUT", "/admin/api/providers/1/keys/1", R"({"key_value":"k"})",
       "update provider key"},
      // Keeping the stored value reads it first: under the path's provider, else anywhere.
      {"ListProviderKeys", "PUT", "/admin/api/providers/1/keys/1", R"({"is_active":false})",
       "update provider key"},
      {"ListProviders", "PUT", "/admin/api/providers/x/keys/1", R"({"key_value":"sk-k****"})",
       "update provider key"},
      {"DeleteProviderKey", "DELETE", "/admin/api/providers/1/keys/1", "", "delete provider key"},
      {"ListApiKeys", "GET", "/admin/api/keys", "", "list api keys"},
      {"CreateApiKey", "POST", "/admin/api/keys", "{}", "create api key"},
      {"UpdateApiKey", "PUT", "/admin/api/keys/1", "{}", "update api key"},
      {"DeleteApiKey", "DELETE", "/admin/api/keys/1", "", "delete api key"},
      {"GetStats", "GET", "/admin/api/stats", "", "get stats"},
      {"GetModelLogs", "GET", "/admin/api/logs", "", "get model logs"},
      {"StartTraining", "POST", "/admin/api/training/start", "{}", "start training"},
      {"StopTraining", "POST", "/admin/api/training/stop", R"({"id":1})", "stop training"},
      {"GetTrainingStats", "GET", "/admin/api/training/stats", "", "training stats"},
      {"GetActiveTraining", "GET", "/admin/api/training/active", "", "active training"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Bench b(/*faulty=*/true);
    models::Provider p;
    p.name = "p";
    p.api_key = "sk-k";
    ASSERT_TRUE(db::Wait(b.sqlite->CreateProvider(p)));
    b.faulty_store->failing = {c.failing};
    EXPECT_EQ(b.Call(c.method, c.target, c.body, 500), R"({"error":"injected failure"})");
    const std::string want = R"("level":"error",)";
    ASSERT_EQ(b.lines.size(), 1u) << b.Log();
    EXPECT_NE(b.lines[0].find(want), std::string::npos) << b.lines[0];
    EXPECT_NE(b.lines[0].find(R"("msg":")" + c.op + R"(","error":"injected failure")"),
              std::string::npos)
        << b.lines[0];
  }
}

// A store that no longer takes work (closing, or a shared database out of reach) is a passing
// condition, never a missing record: 503 with the store's text, also where a change reads first.
TEST(AdminStoreFailures, AClosedStoreAnswersUnavailable) {
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"GET", "/admin/api/providers", ""},
      {"POST", "/admin/api/providers", R"({"name":"q"})"},
      {"PUT", "/admin/api/providers/1", R"({"name":"p"})"},
      {"PUT", "/admin/api/providers/1/keys/1", R"({"is_active":false})"},
      {"POST", "/admin/api/keys", R"({"name":"k"})"},
      // Not a list of skipped providers: the import did not happen.
      {"POST", "/admin/api/providers/import", R"({"providers":[{"name":"p"},{"name":"n"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Bench b;
    models::Provider p;
    p.name = "p";
    p.api_key = "sk-k";
    ASSERT_TRUE(db::Wait(b.sqlite->CreateProvider(p)));
    b.sqlite->Close();
    EXPECT_EQ(b.Call(c.method, c.target, c.body, 503), R"({"error":"sql: database is closed"})");
  }
}

// The change is stored even when the provider table cannot be reloaded after it; the failure is
// not dropped silently.
TEST(AdminStoreFailures, AFailedRefreshAfterAChangeIsLogged) {
  Bench b(/*faulty=*/true);
  // ListProviders is what reloading the table reads, so the creation succeeds and the reload after
  // it fails.
  b.faulty_store->failing = {"ListProviders"};
  // Still 201, because the provider is already stored when the reload fails; an error here would
  // invite the client to create it twice.
  b.Call("POST", "/admin/api/providers", R"({"name":"p","provider_type":"openai"})", 201);
  ASSERT_EQ(b.lines.size(), 1u) << b.Log();
  EXPECT_NE(b.lines[0].find(R"("level":"error")"), std::string::npos) << b.lines[0];
  EXPECT_NE(b.lines[0].find(R"("msg":"refresh router")"), std::string::npos) << b.lines[0];
}

}  // namespace
}  // namespace corvane::api
