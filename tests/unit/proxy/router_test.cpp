#include "proxy/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/wait.hpp"
#include "fixtures/unused_store.hpp"

namespace corvane::proxy {
namespace {

using models::ModelConfig;
using models::Provider;

// A store whose ListProviders answers from a script; everything else is unused by the router.
class ScriptedStore final : public fixtures::UnusedStore {
 public:
  std::deque<Result<std::vector<Provider>>> answers;
  int list_calls = 0;

  db::Task<std::vector<Provider>> ListProviders() override {
    ++list_calls;
    if (answers.empty()) co_return std::unexpected(Error("no scripted answer"));
    auto r = std::move(answers.front());
    answers.pop_front();
    co_return r;
  }
};

// An entry as loaded from the store: the display name defaults to the name.
ModelConfig M(std::string name, std::optional<std::string> display = std::nullopt) {
  ModelConfig m;
  m.display_name = display.value_or(name);
  m.name = std::move(name);
  return m;
}

Provider P(std::string name, std::optional<std::vector<ModelConfig>> models) {
  static int64_t next_id = 1;
  Provider p;
  p.id = next_id++;
  p.name = std::move(name);
  p.models = std::move(models);
  return p;
}

struct Case {
  const char* request;
  const char* want;  // provider name; nullptr: not found
};

void ExpectCases(const std::vector<Provider>& table, const std::vector<Case>& cases) {
  ScriptedStore store;
  store.answers.push_back(table);
  Router router(store);
  ASSERT_TRUE(db::Wait(router.Refresh()));
  for (const auto& c : cases) {
    auto got = router.FindProvider(c.request);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << "request \"" << c.request << "\" found " << (*got)->name;
      EXPECT_EQ(got.error().message, std::string("no provider found for model: ") + c.request);
      EXPECT_EQ(got.error().kind, ErrorKind::kNotFound);
    } else {
      ASSERT_TRUE(got) << "request \"" << c.request << "\": " << got.error().message;
      EXPECT_EQ((*got)->name, c.want) << "request \"" << c.request << "\"";
    }
  }
}

TEST(RouterTest, PassesRunQualifiedThenExactThenPrefix) {
  ExpectCases(
      {
          P("alpha", std::vector{M("m"), M("gpt-4o"), M("claude", "Claude 3")}),
          P("beta", std::vector{M("m"), M("x", "dn")}),
          P("gamma", std::vector{M("beta.claude"), M("gpt-4o-mini")}),
          P("a", std::vector{M("b.x")}),
          P("a.b", std::vector{M("x"), M("y")}),
          P("bare", std::nullopt),
      },
      {
          {"m", "alpha"},                // first in table order
          {"beta.m", "beta"},            // qualified beats an earlier exact entry
          {"beta.dn", "beta"},           // qualified by display name
          {"dn", "beta"},                // exact by display name
          {"Claude 3", "alpha"},         //
          {"beta.claude", "gamma"},      // beta lacks claude: the whole text matches exactly
          {"gpt-4o-mini", "gamma"},      // exact beats alpha's earlier prefix entry
          {"gpt-4o-2024", "alpha"},      // prefix
          {"mm", "alpha"},               //
          {"a.b.x", "a"},                // "a" with short name "b.x" comes first
          {"a.b.y", "a.b"},              // "a" lacks "b.y": "a.b" with short name "y"
          {"Claude 3 Opus", nullptr},    // display names are not prefixes
          {"M", nullptr},                // case-sensitive
          {"beta.zzz", nullptr},         //
          {"", nullptr},                 // "no provider found for model: "
          {"gamma.beta.claud", nullptr}  // qualified short names match whole entries only
      });
}

TEST(RouterTest, WildcardTakesWhatNoOtherPassMatched) {
  ExpectCases(
      {
          P("first", std::vector{M("*")}),
          P("second", std::vector{M("k")}),
          P("third", std::vector{M("*"), M("j")}),
      },
      {
          {"*", "first"},          // the literal name is an exact match
          {"zzz", "third"},        // the last wildcard in table order
          {"", "third"},           //
          {"kk", "second"},        // a prefix match beats the wildcard
          {"first.*", "first"},    //
          {"second.zz", "third"},  //
          {"*zz", "first"},        // "*" is a leading part of the request
      });
}

TEST(RouterTest, EmptyEntryNameIsLeadingPartOfEveryRequest) {
  ExpectCases(
      {
          P("one", std::vector{M("a")}),
          P("two", std::vector{M("", "shown")}),
          P("three", std::vector{M("b"), M("*")}),
      },
      {
          {"b", "three"},    // the exact pass comes first
          {"bb", "two"},     // the empty name is met before "b" in table order
          {"zzz", "two"},    // before the wildcard
          {"", "two"},       // exact: the name is empty
          {"shown", "two"},  //
      });
}

TEST(RouterTest, EmptyTableFindsNothing) {
  ScriptedStore store;
  Router router(store);
  auto got = router.FindProvider("m");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "no provider found for model: m");
  EXPECT_EQ(store.list_calls, 0);
}

TEST(RouterTest, FailedRefreshKeepsServingPreviousTable) {
  ScriptedStore store;
  store.answers.push_back(std::vector{P("old", std::vector{M("m")})});
  store.answers.push_back(std::unexpected(Error::Unavailable("database is locked")));
  store.answers.push_back(std::vector{P("new", std::vector{M("n")})});
  auto router = NewRouter(store);

  ASSERT_TRUE(db::Wait(router->Refresh()));
  auto before = router->FindProvider("m");
  ASSERT_TRUE(before);

  auto failed = db::Wait(router->Refresh());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "database is locked");
  EXPECT_EQ(failed.error().kind, ErrorKind::kUnavailable);
  auto still = router->FindProvider("m");
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)->name, "old");

  ASSERT_TRUE(db::Wait(router->Refresh()));
  EXPECT_FALSE(router->FindProvider("m"));
  auto now = router->FindProvider("n");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->name, "new");

  // A provider handed out earlier outlives the table it came from, unchanged.
  EXPECT_EQ((*before)->name, "old");
  ASSERT_TRUE((*before)->models);
  EXPECT_EQ((*before)->models->at(0).name, "m");
}

TEST(RouterTest, LookupsRunWhileTablesAreSwapped) {
  ScriptedStore store;
  constexpr int kRefreshes = 200;
  for (int i = 0; i < kRefreshes + 1; ++i) {
    store.answers.push_back(
        std::vector{P("p" + std::to_string(i), std::vector{M("m"), M("n" + std::to_string(i))})});
  }
  Router router(store);
  ASSERT_TRUE(db::Wait(router.Refresh()));

  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000 && !done; ++i) {
        auto got = router.FindProvider("m");
        if (!got || (*got)->models->size() != 2) ++misses;
      }
    });
  }
  for (int i = 0; i < kRefreshes; ++i) ASSERT_TRUE(db::Wait(router.Refresh()));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses, 0);
}

TEST(ShortModelName, DropsOnlyTheProvidersOwnQualifier) {
  Provider p;
  p.name = "p";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p.gpt-4o", "gpt-4o"},
      {"p.GPT 4o", "GPT 4o"},
      {"gpt-4o", "gpt-4o"},
      {"pp.gpt-4o", "pp.gpt-4o"},
      {"p", "p"},
      {"p.", ""},
      {"q.p.x", "q.p.x"},
      {"p.p.x", "p.x"},
      {"", ""},
  };
  for (const auto& [model, want] : cases) {
    EXPECT_EQ(ShortModelName(p, model), want) << model;
  }
}

TEST(UpstreamModelName, MapsADisplayNameToTheFirstEntryNamedOtherwise) {
  Provider p;
  p.name = "p";
  p.models = std::vector<ModelConfig>{
      M("gpt-4o", "GPT 4o"), M("m", "m"),       M("same", "dup"),  M("first", "dup"),
      M("second", "dup2"),   M("dup2", "dup2"), M("self", "self"), M("other", "self"),
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GPT 4o", "gpt-4o"},  // display name -> name
      {"gpt-4o", "gpt-4o"},  // the plain name stays
      {"m", "m"},
      {"unknown", "unknown"},  // prefix and wildcard matches keep the request's name
      {"dup", "same"},         // the first entry displayed so wins
      {"dup2", "second"},
      {"self", "other"},  // an entry displayed under its own name is passed over
      {"", ""},
  };
  for (const auto& [short_name, want] : cases) {
    EXPECT_EQ(UpstreamModelName(p, short_name), want) << short_name;
  }

  Provider never_loaded;
  EXPECT_EQ(UpstreamModelName(never_loaded, "x"), "x");
}

}  // namespace
}  // namespace corvane::proxy
