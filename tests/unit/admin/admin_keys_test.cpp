/*
 * Drives the admin routes for a provider's upstream keys and looks at a change from three sides:
 * the HTTP answer, the value a later GET gives, and the table the router serves from. The fixture
 * creates its providers and keys through the same routes and keeps the returned ids, which the
 * tests put into their URLs. Ordinary answers carry a masked key, so the full value is read back
 * with show_key=1. Reads are bound to the provider named in the path, while updates and deletes go
 * by the key id alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin_test_util.hpp"

namespace corvane::api {
namespace {

using testing::Bench;
using testing::Body;
using testing::Int;
using testing::Str;

// Two providers; the first holds keys `low` and `high` (low < high), the second one key of its
// own between them.
class ProviderKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This provider gets the model "m", so the tests can find it through the router; the second
    // one has no model.
    p1_ = Int(
        Body(b_.Call("POST", "/admin/api/providers", R"({"name":"p1","models":["m"]})", 201)).Obj(),
        "id");
    p2_ = Int(Body(b_.Call("POST", "/admin/api/providers", R"({"name":"p2"})", 201)).Obj(), "id");
    low_ = addKey(p1_, "sk-low-key-00000000001");
    other_ = addKey(p2_, "sk-other-key-000000002");
    high_ = addKey(p1_, "sk-high-key-0000000003");
  }

  // Returns the new key's id. The creation answer is expected to mask the value already, so
  // callers must keep the full text themselves if they want to compare it later.
  int64_t addKey(int64_t provider, const std::string& value) {
    Body k(b_.Call("POST", keys(provider), R"({"key_value":")" + value + R"("})", 201));
    EXPECT_EQ(Str(k.Obj(), "key_value"), maskAPIKey(value));
    EXPECT_EQ(Int(k.Obj(), "provider_id"), provider);
    return Int(k.Obj(), "id");
  }

  static std::string keys(int64_t provider) {
    return "/admin/api/providers/" + std::to_string(provider) + "/keys";
  }
  static std::string key(int64_t provider, int64_t id) {
    return keys(provider) + "/" + std::to_string(id);
  }

  // The stored key as GET with show_key=1 gives it.
  std::pair<std::string, bool> stored(int64_t id) {
    // The path names the first provider, so this works for low_ and high_; other_ would answer
    // 404.
    Body k(b_.Call("GET", key(p1_, id) + "?show_key=1", "", 200));
    return {Str(k.Obj(), "key_value"), k.Obj().GetBool("is_active").value().value()};
  }

  Bench b_;
  int64_t p1_ = 0, p2_ = 0, low_ = 0, other_ = 0, high_ = 0;
};

TEST_F(ProviderKeysTest, ListMasksInIdOrderAndGetShowsOnRequest) {
  // The raw body is searched before it is parsed, so a full key would be noticed in whichever
  // member it appeared.
  EXPECT_EQ(b_.Call("GET", keys(p1_), "", 200).find("sk-low-key"), std::string::npos);
  Body list(b_.Call("GET", keys(p1_), "", 200));
  std::vector<std::pair<int64_t, std::string>> got;
  for (auto v : list.Arr()) {
    auto k = v.AsObject().value();
    got.emplace_back(Int(k, "id"), Str(k, "key_value"));
  }
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{low_, "sk-l****0001"},
                                                               {high_, "sk-h****0003"}}));

  // The same key is read three ways: show_key=1 gives the full value, while no parameter and
  // show_key=yes both give the mask.
  EXPECT_EQ(stored(high_).first, "sk-high-key-0000000003");
  EXPECT_EQ(Str(Body(b_.Call("GET", key(p1_, high_), "", 200)).Obj(), "key_value"), "sk-h****0003");
  EXPECT_EQ(
      Str(Body(b_.Call("GET", key(p1_, high_) + "?show_key=yes", "", 200)).Obj(), "key_value"),
      "sk-h****0003");

  // A key of another provider, and providers without keys.
  EXPECT_EQ(b_.Call("GET", key(p1_, other_), "", 404), R"({"error":"key not found"})");
  EXPECT_EQ(b_.Call("GET", keys(999), "", 200), "[]");
  EXPECT_EQ(b_.Call("GET", key(999, low_), "", 404), R"({"error":"key not found"})");

  // Adding a key refreshed the router: the provider serves with both keys.
  auto p = b_.router->FindProvider("m");
  // A failed lookup ends the test here, because the next lines dereference the result.
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->keys->size(), 2u);
  EXPECT_EQ((*p)->api_key, "sk-low-key-00000000001");
}

TEST_F(ProviderKeysTest, UpdateKeepsTheValueUnlessANewOneIsGiven) {
  // Only the flag: the value stays, the key becomes inactive and is still listed for rotation.
  EXPECT_EQ(b_.Call("PUT", key(p1_, high_), R"({"is_active":false})", 200),
            R"({"message":"updated"})");
  // A body without key_value must not blank the stored text; the pair checks the value and the
  // flag together.
  EXPECT_EQ(stored(high_), std::make_pair(std::string("sk-high-key-0000000003"), false));
  EXPECT_EQ(b_.router->FindProvider("m").value()->keys->size(), 2u);

  // The masked value it was shown with; the flag absent means active again.
  b_.Call("PUT", key(p1_, high_), R"({"key_value":"sk-h****0003"})", 200);
  // The mask sent is "sk-h" plus "0003", the two ends of the stored key, so it is taken as
  // "unchanged" and not saved as the new value.
  EXPECT_EQ(stored(high_), std::make_pair(std::string("sk-high-key-0000000003"), true));

  // The provider id of the path plays no part.
  b_.Call("PUT", key(999, high_), R"({"key_value":"sk-replaced-000000003"})", 200);
  // Unlike the mask above, this text has no run of asterisks and replaces the stored key.
  EXPECT_EQ(stored(high_).first, "sk-replaced-000000003");
  const auto& table = b_.router->Table();
  // The high key was added last, so it stands at the back of the router's list for the first
  // provider.
  EXPECT_EQ((*table)[0].keys->back().key_value, "sk-replaced-000000003");

  // Unknown ids are not an error, and change nothing.
  b_.Call("PUT", key(p1_, 999), R"({"is_active":false})", 200);
  b_.Call("PUT", key(p1_, 998), R"({"key_value":"sk-new"})", 200);
  EXPECT_EQ(b_.Call("DELETE", key(p1_, 999), "", 200), R"({"message":"deleted"})");

  // A flag of the wrong type is refused and not read as absent, which would have made the key
  // active.
  EXPECT_EQ(b_.Call("PUT", key(p1_, high_), R"({"is_active":"no"})", 400),
            R"({"error":"\"is_active\": expected boolean, got string"})");
}

TEST_F(ProviderKeysTest, DeleteRemovesTheKeyWhateverThePath) {
  // The path names the second provider although the key belongs to the first.
  b_.Call("DELETE", key(p2_, low_), "", 200);
  Body list(b_.Call("GET", keys(p1_), "", 200));
  // Exactly one key must remain before the first element is read.
  ASSERT_EQ(list.Arr().size(), 1u);
  EXPECT_EQ(Int((*list.Arr().begin()).AsObject().value(), "id"), high_);
  // With the low key gone, the router's single api_key moves on to the next one in the list.
  EXPECT_EQ(b_.router->FindProvider("m").value()->api_key, "sk-high-key-0000000003");
}

TEST_F(ProviderKeysTest, CreateNeedsAValueAndAProvider) {
  EXPECT_EQ(b_.Call("POST", keys(p1_), R"({"key_value":""})", 400),
            R"({"error":"key_value is required"})");
  EXPECT_EQ(b_.Call("POST", keys(p1_), "{}", 400), R"({"error":"key_value is required"})");
  EXPECT_EQ(b_.Call("POST", keys(p1_), R"({"key_value":7})", 400),
            R"({"error":"\"key_value\": expected string, got number"})");
  // The refused requests above left nothing behind: still the two keys from SetUp.
  EXPECT_EQ(Body(b_.Call("GET", keys(p1_), "", 200)).Arr().size(), 2u);
  // The store refuses a key for a provider that does not exist.
  b_.Call("POST", keys(999), R"({"key_value":"sk-orphan"})", 500);
}

TEST_F(ProviderKeysTest, IdsAreCheckedKeyFirst) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // With both ids malformed, the key id is the one reported. PUT and DELETE accept "x" as the
  // provider because they do not use it, whereas the list and create routes need it and refuse it.
  const Case cases[] = {
      {"GET", "/admin/api/providers/x/keys/y", "", 400, R"({"error":"invalid key id"})"},
      {"GET", "/admin/api/providers/x/keys/1", "", 400, R"({"error":"invalid provider id"})"},
      {"GET", "/admin/api/providers/x/keys", "", 400, R"({"error":"invalid provider id"})"},
      {"POST", "/admin/api/providers/x/keys", "{}", 400, R"({"error":"invalid provider id"})"},
      {"PUT", "/admin/api/providers/1/keys/y", "{}", 400, R"({"error":"invalid key id"})"},
      {"PUT", "/admin/api/providers/x/keys/999", "{}", 200, R"({"message":"updated"})"},
      {"DELETE", "/admin/api/providers/1/keys/y", "", 400, R"({"error":"invalid key id"})"},
      {"DELETE", "/admin/api/providers/x/keys/999", "", 200, R"({"message":"deleted"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(b_.Call(c.method, c.target, c.body, c.status), c.answer);
  }
}

}  // namespace
}  // namespace corvane::api
