/*
 * Drives the provider and provider-key operations of the SQLite store against a database file in a
 * temporary directory and checks both what the calls return and what the tables hold. A test
 * writes through the store's own calls, or through raw SQL run on the store's connection when it
 * needs rows those calls would not produce. It then reads back by id, by name or from the full
 * list, which are separate read paths expected to agree except where a test shows otherwise.
 * Asynchronous calls go through Wait, so every step finishes before the next one starts.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "db_test_util.hpp"

namespace corvane::db {
namespace {

using models::ModelConfig;
using models::Provider;
using models::ProviderKey;
using testing::Column;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;
using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture object per test, so ids and rows never carry over between tests.
// The helpers that return a value report a failure with EXPECT and hand back 0 or an empty
// Provider, because ASSERT can only be used in functions returning void.
class ProviderStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use store_ without a
  // null check.
  void SetUp() override {
    auto s = New(tmp_.Path("corvane.db"));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  // ASSERT leaves just this helper: after failing SQL the calling test is marked failed but
  // carries on.
  void Exec(const std::string& sql) {
    auto r = store_->Run([&](Connection& c) { return c.ExecScript(sql); });
    ASSERT_TRUE(r) << r.error().message;
  }

  int64_t Create(const Provider& p) {
    auto id = db::Wait(store_->CreateProvider(p));
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : 0;
  }

  Provider Get(int64_t id) {
    auto p = db::Wait(store_->GetProvider(id));
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : Provider{};
  }

  // Fetches the full list and picks one entry, so that a test can loop over {Get(id), Listed(id)}
  // and hold both read paths to the same expectations.
  Provider Listed(int64_t id) {
    auto list = db::Wait(store_->ListProviders());
    EXPECT_TRUE(list) << list.error().message;
    if (list) {
      for (auto& p : *list) {
        if (p.id == id) return p;
      }
    }
    // Reached when the list call failed as well as when the id is missing from it.
    ADD_FAILURE() << "provider " << id << " not listed";
    return {};
  }

  // Key ids and values of a provider as read back, in order.
  static std::vector<std::pair<int64_t, std::string>> KeysOf(const Provider& p) {
    std::vector<std::pair<int64_t, std::string>> out;
    // An absent list and an empty one both come out as an empty vector; tests that care about the
    // difference check keys.has_value() themselves.
    if (p.keys) {
      for (const auto& k : *p.keys) out.emplace_back(k.id, k.key_value);
    }
    return out;
  }

  // Declared before store_, so it is destroyed after it: the store goes away while the directory
  // object still exists.
  TempDir tmp_;
  std::unique_ptr<SQLiteStore> store_;
};

ModelConfig Model(std::string id, std::string name, std::string display = "") {
  ModelConfig m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.display_name = std::move(display);
  return m;
}

// With the defaults, keys is absent while models is present but empty. A test that wants an absent
// model list has to reset it.
Provider NewProvider(std::string name, std::vector<std::string> keys = {}, std::string api_key = "",
                     std::vector<ModelConfig> models = {}) {
  Provider p;
  p.name = std::move(name);
  p.provider_type = "openai";
  p.base_url = "https://upstream.test/v1";
  p.api_key = std::move(api_key);
  p.models = std::move(models);
  // No values leave p.keys unset, whereas {""} gives a present list holding one blank key. The
  // store's treatment of blank keys is tested through that difference.
  if (!keys.empty()) {
    p.keys.emplace();
    for (auto& v : keys) {
      ProviderKey k;
      k.key_value = std::move(v);
      p.keys->push_back(std::move(k));
    }
  }
  return p;
}

TEST_F(ProviderStoreTest, CreatedProviderReadsBackWithModelsKeysAndTimes) {
  ModelConfig priced = Model("m_1", "gpt-4o", "GPT 4o");
  priced.max_tokens = 4096;
  priced.input_price = 2.5;
  priced.extra_body = {{"temperature", "0.2"}};
  priced.virtual_targets = {"a", "b"};
  priced.rpm = 60;
  Provider p = NewProvider("openai-main", {"sk-1", "sk-2"}, "sk-given", {priced});
  p.priority = 3;
  p.id = 999;  // ignored

  // The two clock readings bracket the creation, so the stored time can be checked without knowing
  // it exactly.
  const common::Time before = common::Now();
  const int64_t id = Create(p);
  const common::Time after = common::Now();
  ASSERT_GT(id, 0);
  EXPECT_NE(id, 999);

  auto by_name = db::Wait(store_->FindProviderByName("openai-main"));
  ASSERT_TRUE(by_name) << by_name.error().message;
  for (const Provider& got : {Get(id), Listed(id), *by_name}) {
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.name, "openai-main");
    EXPECT_EQ(got.provider_type, "openai");
    EXPECT_EQ(got.base_url, "https://upstream.test/v1");
    EXPECT_EQ(got.priority, 3);
    // Key rows win over the column on reading: the provider was created with "sk-given", yet the
    // first key's value is shown.
    EXPECT_EQ(got.api_key, "sk-1");
    ASSERT_TRUE(got.models);
    ASSERT_EQ(got.models->size(), 1u);
    const ModelConfig& m = got.models->front();
    EXPECT_EQ(m.id, "m_1");
    EXPECT_EQ(m.display_name, "GPT 4o");
    EXPECT_EQ(m.max_tokens, 4096);
    EXPECT_EQ(m.input_price, 2.5);
    EXPECT_EQ(m.extra_body, (std::map<std::string, std::string>{{"temperature", "0.2"}}));
    EXPECT_EQ(m.virtual_targets, (Strings{"a", "b"}));
    EXPECT_EQ(m.rpm, 60);
    ASSERT_EQ(KeysOf(got).size(), 2u);
    for (const auto& k : *got.keys) {
      EXPECT_EQ(k.provider_id, id);
      EXPECT_TRUE(k.is_active);
    }
    EXPECT_FALSE(got.created_at.Before(before)) << common::FormatRFC3339(got.created_at);
    EXPECT_FALSE(after.Before(got.created_at)) << common::FormatRFC3339(got.created_at);
    EXPECT_EQ(got.created_at, got.updated_at);
  }
  // The column keeps the key given at creation; the stored times are local-time texts.
  EXPECT_EQ(Scalar(*store_, "SELECT api_key FROM providers"), "sk-given");
  // Looks just for a marker inside the text, since the rest varies with the clock and the time
  // zone.
  EXPECT_NE(Scalar(*store_, "SELECT created_at FROM providers").find(" m=+"), std::string::npos);
}

TEST_F(ProviderStoreTest, FirstKeyByIdStandsForApiKeyEvenWhenInactive) {
  const int64_t id = Create(NewProvider("p", {}, "column-key"));
  const int64_t other = Create(NewProvider("q", {"q-key"}));
  // Creation turned "column-key" into a key row, which has to go before rows with chosen ids are
  // put in. The column itself keeps its value, so reading "five" below proves that the row takes
  // precedence.
  Exec("DELETE FROM provider_keys WHERE provider_id = " + std::to_string(id));
  // Id 9 is inserted before id 5, so insertion order and id order differ and the reads must sort
  // by id to pass.
  Exec("INSERT INTO provider_keys (id, provider_id, key_value, is_active) VALUES (9, " +
       std::to_string(id) + ", 'nine', 1), (5, " + std::to_string(id) + ", 'five', 0)");

  for (const Provider& got : {Get(id), Listed(id)}) {
    EXPECT_EQ(KeysOf(got),
              (std::vector<std::pair<int64_t, std::string>>{{5, "five"}, {9, "nine"}}));
    EXPECT_EQ(got.api_key, "five");
    EXPECT_FALSE(got.keys->at(0).is_active);
    // SQLite's own CURRENT_TIMESTAMP text reads as UTC.
    EXPECT_FALSE(got.keys->at(0).created_at.IsZero());
  }
  // The list gathers keys for several providers; this one must get its own key and none of the
  // other's.
  EXPECT_EQ(Listed(other).api_key, "q-key");
  EXPECT_EQ(KeysOf(Listed(other)).size(), 1u);
}

TEST_F(ProviderStoreTest, ProviderWithoutKeysShowsColumnKeyAndNullKeys) {
  // Key entries that are all empty make no rows, and the api_key is then not made a key either.
  const int64_t id = Create(NewProvider("p", {""}, "column-key"));
  EXPECT_EQ(Scalar(*store_, "SELECT count(*) FROM provider_keys"), "0");
  for (const Provider& got : {Get(id), Listed(id)}) {
    // No rows reads back as an absent list, not as a present empty one.
    EXPECT_FALSE(got.keys.has_value());
    EXPECT_EQ(got.api_key, "column-key");
  }
}

TEST_F(ProviderStoreTest, CreateMakesKeyRowsFromKeysOrApiKey) {
  const int64_t from_api_key = Create(NewProvider("a", {}, "sk-only"));
  // Of the three values given, just "sk-b1" becomes a row: the blank entry is dropped, and
  // "sk-column" is passed over because a key list was supplied.
  Provider two = NewProvider("b", {"sk-b1", ""}, "sk-column");
  two.keys->at(0).is_active = false;  // new keys are always active
  two.keys->at(0).id = 77;
  const int64_t from_keys = Create(two);
  const int64_t none = Create(NewProvider("c"));

  EXPECT_EQ(
      Rows(*store_, "SELECT provider_id, key_value, is_active FROM provider_keys ORDER BY id"),
      (std::vector<Strings>{{std::to_string(from_api_key), "sk-only", "1"},
                            {std::to_string(from_keys), "sk-b1", "1"}}));
  EXPECT_FALSE(Get(none).keys.has_value());
}

TEST_F(ProviderStoreTest, StoredModelsTextsReadLeniently) {
  const int64_t id = Create(NewProvider("p"));
  // Text that is not a list of one consistent kind reads as an empty list, and one bad element
  // discards the rest: the mixed array yields nothing, not "a". A stored null alone reads as an
  // absent list.
  struct Case {
    const char* stored;
    std::optional<Strings> names;  // nullopt: absent list
  } cases[] = {
      {"", Strings{}},
      {"[]", Strings{}},
      {"not json", Strings{}},
      {"{\"name\":\"x\"}", Strings{}},
      {"[1,2]", Strings{}},
      {"[\"a\",{\"name\":\"b\"}]", Strings{}},
      {"null", std::nullopt},
      {"[\"gpt-4o\",\"o1\"]", Strings{"gpt-4o", "o1"}},
      {"[{\"name\":\"x\",\"rpm\":5}]", Strings{"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written straight to the column, because most of these texts could not be produced by
    // creating a provider.
    auto r = store_->Run([&](Connection& conn) {
      return conn.Exec("UPDATE providers SET models_json = ? WHERE id = ?", c.stored, id);
    });
    ASSERT_TRUE(r);
    for (const Provider& got : {Get(id), Listed(id)}) {
      ASSERT_EQ(got.models.has_value(), c.names.has_value());
      if (!got.models) continue;
      Strings names;
      for (const auto& m : *got.models) {
        names.push_back(m.name);
        // Entries stored without an id or display name get them on reading.
        EXPECT_EQ(m.display_name, m.name);
        EXPECT_TRUE(m.id.starts_with("m_")) << m.id;
      }
      EXPECT_EQ(names, *c.names);
    }
  }
}

TEST_F(ProviderStoreTest, AbsentAndEmptyModelListsAreStoredAsNullAndBrackets) {
  Provider absent = NewProvider("absent");
  absent.models.reset();
  Create(absent);
  Create(NewProvider("empty"));
  EXPECT_EQ(Column(*store_, "SELECT models_json FROM providers ORDER BY id"),
            (Strings{"null", "[]"}));
}

TEST_F(ProviderStoreTest, UpdateSynchronisesKeysWhenGiven) {
  const int64_t id = Create(NewProvider("p", {"k1", "k2", "k3"}));
  const int64_t other = Create(NewProvider("q", {"q1"}));
  const auto stored = KeysOf(Get(id));
  ASSERT_EQ(stored.size(), 3u);
  // The middle key is the one kept later, so rows on both sides of it, k1 and k3, have to be
  // deleted.
  const int64_t k2 = stored[1].first;
  // Belongs to q and was created last, which makes it the highest key id in the table at this
  // point.
  const int64_t foreign = KeysOf(Get(other))[0].first;

  // Keys empty: columns change, keys stay.
  Provider p = Get(id);
  p.name = "renamed";
  p.base_url = "https://other.test";
  p.priority = 7;
  p.keys.reset();
  ASSERT_TRUE(db::Wait(store_->UpdateProvider(p)));
  Provider got = Get(id);
  EXPECT_EQ(got.name, "renamed");
  EXPECT_EQ(got.base_url, "https://other.test");
  EXPECT_EQ(got.priority, 7);
  EXPECT_EQ(KeysOf(got), stored);
  EXPECT_FALSE(got.updated_at.Before(got.created_at));
  // The list is now present but empty, where it was absent before. Neither form may delete keys.
  p.keys.emplace();
  ASSERT_TRUE(db::Wait(store_->UpdateProvider(p)));
  EXPECT_EQ(KeysOf(Get(id)), stored);

  // One known id updated, a repeated id, a foreign id and a new value added, the rest deleted.
  auto key = [](int64_t kid, std::string value, bool active) {
    ProviderKey k;
    k.id = kid;
    k.key_value = std::move(value);
    k.is_active = active;
    return k;
  };
  // Traced in order: the first k2 entry updates the row in place, the second no longer matches and
  // is inserted, the id owned by q is ignored and its value inserted under p, the blank is
  // dropped, and "fresh" is inserted. k1 and k3 are not named, so they go. One updated row plus
  // three new ones gives four.
  p.keys = std::vector{key(k2, "k2-new", false), key(k2, "k2-again", true),
                       key(foreign, "from-q", true), key(0, "", true), key(0, "fresh", true)};
  ASSERT_TRUE(db::Wait(store_->UpdateProvider(p)));
  got = Get(id);
  ASSERT_TRUE(got.keys);
  ASSERT_EQ(got.keys->size(), 4u);
  EXPECT_EQ(got.keys->at(0).id, k2);
  EXPECT_EQ(got.keys->at(0).key_value, "k2-new");
  EXPECT_FALSE(got.keys->at(0).is_active);
  EXPECT_EQ(got.api_key, "k2-new");
  Strings added;
  for (size_t i = 1; i < got.keys->size(); ++i) {
    // Ids above the previous highest show that these are new rows, and that the repeated and
    // foreign ids sent in were not reused.
    EXPECT_GT(got.keys->at(i).id, foreign);
    EXPECT_TRUE(got.keys->at(i).is_active);
    added.push_back(got.keys->at(i).key_value);
  }
  EXPECT_EQ(added, (Strings{"k2-again", "from-q", "fresh"}));
  // q's row keeps both its value and its owner, although its id was sent in an update of p.
  EXPECT_EQ(KeysOf(Get(other)), (std::vector<std::pair<int64_t, std::string>>{{foreign, "q1"}}));

  // An id that matches no provider is not a failure.
  p.id = 12345;
  EXPECT_TRUE(db::Wait(store_->UpdateProvider(p)));
}

TEST_F(ProviderStoreTest, MissingRowsAndUnknownModels) {
  for (auto got :
       {db::Wait(store_->GetProvider(42)), db::Wait(store_->FindProviderByName("nobody"))}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "sql: no rows in result set");
    EXPECT_EQ(got.error().kind, ErrorKind::kNotFound);
  }
  // Changing or deleting a row that does not exist succeeds, unlike reading one, so callers cannot
  // learn from these calls whether the id was there.
  EXPECT_TRUE(db::Wait(store_->DeleteProvider(42)));
  EXPECT_TRUE(db::Wait(store_->UpdateProviderKey(42, "v", true)));
  EXPECT_TRUE(db::Wait(store_->DeleteProviderKey(42)));
}

TEST_F(ProviderStoreTest, FindProviderByNameTakesLowestIdOfSharedName) {
  // Provider names are not unique: both creations succeed, and the lookup has to choose between
  // them.
  const int64_t first = Create(NewProvider("twin", {}, "", {Model("", "a")}));
  Create(NewProvider("twin", {}, "", {Model("", "b")}));
  auto got = db::Wait(store_->FindProviderByName("twin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, first);
}

TEST_F(ProviderStoreTest, DeleteProviderTakesItsKeys) {
  const int64_t id = Create(NewProvider("p", {"k1", "k2"}));
  const int64_t kept = Create(NewProvider("q", {"q1"}));
  ASSERT_TRUE(db::Wait(store_->DeleteProvider(id)));
  // Listing keys for a provider that is gone gives an empty success, while fetching the provider
  // itself is an error.
  auto keys = db::Wait(store_->ListProviderKeys(id));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  EXPECT_FALSE(db::Wait(store_->GetProvider(id)));
  // Counts the whole table, so key rows left behind without a provider would show up here; the one
  // remaining is q's.
  EXPECT_EQ(Scalar(*store_, "SELECT count(*) FROM provider_keys"), "1");
  EXPECT_EQ(KeysOf(Get(kept)).size(), 1u);
}

TEST_F(ProviderStoreTest, ProviderKeyOperations) {
  const int64_t id = Create(NewProvider("p"));
  const common::Time before = common::Now();
  auto made = db::Wait(store_->CreateProviderKey(id, "sk-a"));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_GT(made->id, 0);
  EXPECT_EQ(made->provider_id, id);
  EXPECT_EQ(made->key_value, "sk-a");
  EXPECT_TRUE(made->is_active);
  EXPECT_FALSE(made->created_at.Before(before));

  auto second = db::Wait(store_->CreateProviderKey(id, "sk-b"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(db::Wait(store_->UpdateProviderKey(made->id, "sk-a2", false)));
  auto keys = db::Wait(store_->ListProviderKeys(id));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  // The updated key keeps its place ahead of "sk-b", as the order follows the id and not the last
  // change.
  EXPECT_EQ(keys->at(0).key_value, "sk-a2");
  EXPECT_FALSE(keys->at(0).is_active);
  // The stored local-time text reads back as the same instant.
  EXPECT_EQ(keys->at(0).created_at.unix_sec, made->created_at.unix_sec);
  // Compared separately so that a text format which drops the fraction of a second fails the test.
  EXPECT_EQ(keys->at(0).created_at.nsec, made->created_at.nsec);

  ASSERT_TRUE(db::Wait(store_->DeleteProviderKey(made->id)));
  keys = db::Wait(store_->ListProviderKeys(id));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(0).id, second->id);

  // A key needs an existing provider.
  EXPECT_FALSE(db::Wait(store_->CreateProviderKey(id + 100, "orphan")));
}

TEST_F(ProviderStoreTest, UnreadableKeyRowIsSkippedByListButFailsKeyList) {
  const int64_t id = Create(NewProvider("p", {"good"}));
  // 'yesterday' cannot be read as a time. The same row has three outcomes: the provider list
  // leaves out that one key, the key list fails as a whole, and GetProvider returns the provider
  // with no keys, losing "good" as well.
  Exec("INSERT INTO provider_keys (provider_id, key_value, created_at) VALUES (" +
       std::to_string(id) + ", 'bad', 'yesterday')");
  EXPECT_EQ(KeysOf(Listed(id)).size(), 1u);
  EXPECT_FALSE(db::Wait(store_->ListProviderKeys(id)));
  // GetProvider ignores the failed key read: no keys, the column stands in.
  Provider got = Get(id);
  EXPECT_FALSE(got.keys.has_value());
  // Empty because the provider was created without an api_key, so the column has nothing to show.
  EXPECT_EQ(got.api_key, "");
}

TEST_F(ProviderStoreTest, UnreadableProviderRowFailsTheList) {
  Create(NewProvider("p"));
  // A bad time in a provider row is treated more strictly than one in a key row: the entire list
  // fails, and the message quotes the offending text.
  Exec("UPDATE providers SET updated_at = 'soon'");
  auto list = db::Wait(store_->ListProviders());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message.find("soon"), std::string::npos);
}

// Callback in the form sqlite3_trace_v2 expects. ctx is the pointer given at registration, here
// the test's counter, and SQLite calls it when a statement starts to run.
int countStatements(unsigned, void* ctx, void*, void*) {
  ++*static_cast<std::atomic<int>*>(ctx);
  return 0;
}

// Loading the table after every change must not cost a query per provider.
TEST_F(ProviderStoreTest, ListProvidersOrdersByPriorityThenNameInTwoStatements) {
  std::atomic<int> statements{0};
  // Registers the callback on the store's connection, or removes it with a zero mask and a null
  // function. It must be off before the test ends, since the connection would otherwise keep a
  // pointer to a local counter.
  auto trace = [&](bool on) {
    auto r = store_->Run([&](Connection& c) -> Result<void> {
      sqlite3_trace_v2(c.Handle(), on ? SQLITE_TRACE_STMT : 0, on ? countStatements : nullptr,
                       &statements);
      return Ok();
    });
    ASSERT_TRUE(r);
  };

  trace(true);
  auto empty = db::Wait(store_->ListProviders());
  trace(false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // With no providers there is nothing to fetch keys for, so the second query is skipped.
  EXPECT_EQ(statements, 1);

  const Strings names = {"b", "B", "a", "c"};
  const int64_t priorities[] = {1, 1, 1, 0};
  for (size_t i = 0; i < names.size(); ++i) {
    Provider p = NewProvider(names[i], {names[i] + "-key"});
    p.priority = priorities[i];
    Create(p);
  }
  // Makes the provider count large enough that a query per provider would stand out: 4 + 40 = 44
  // providers must still cost two statements. Priority 5 sorts them behind the four checked by
  // name.
  for (int i = 0; i < 40; ++i) {
    Provider p = NewProvider("z" + std::to_string(i), {"k"});
    p.priority = 5;
    Create(p);
  }

  // Clears the 1 left from the empty list; the creations above ran with tracing off and added
  // nothing.
  statements = 0;
  trace(true);
  auto list = db::Wait(store_->ListProviders());
  trace(false);
  ASSERT_TRUE(list);
  EXPECT_EQ(statements, 2);
  ASSERT_EQ(list->size(), 44u);
  Strings first;
  for (size_t i = 0; i < 4; ++i) {
    first.push_back((*list)[i].name);
    EXPECT_EQ((*list)[i].api_key, (*list)[i].name + "-key");
  }
  // Lower priority numbers come first, so "c" with 0 leads. The three with priority 1 follow in
  // byte order, where upper case precedes lower case: "B", "a", "b".
  EXPECT_EQ(first, (Strings{"c", "B", "a", "b"}));
  for (const auto& p : *list) EXPECT_EQ(KeysOf(p).size(), 1u) << p.name;
}

}  // namespace
}  // namespace corvane::db
