/*
 * Pins down the request side through plain objects, with no server or socket: header lookup, query
 * and cookie parsing, percent decoding, and the order in which cancellation callbacks run. The
 * Request tests fill raw_query or headers by hand and then ask the accessors, so decoding is
 * checked from the raw text to the returned value. Cancellation is driven by registering, removing
 * and cancelling, with a vector recording which callbacks ran.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/cancellation.hpp"

namespace corvane::http {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsEveryValue) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  h.Add("Empty", "");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Get("X-MULTI"), "1");
  EXPECT_EQ(h.GetAll("X-Multi"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_TRUE(h.Find("empty").has_value());
  EXPECT_FALSE(h.Find("Missing").has_value());

  // Set replaces both earlier values, whatever their case, so GetAll shrinks from two entries to
  // one. After Del, only Accept and Empty are left, hence the size of 2.
  h.Set("X-MULTI", "3");
  EXPECT_EQ(h.GetAll("x-multi"), (std::vector<std::string_view>{"3"}));
  h.Del("x-multi");
  EXPECT_FALSE(h.Has("X-Multi"));
  EXPECT_EQ(h.size(), 2u);
}

TEST(Request, QueryParametersAreDecoded) {
  Request r;
  // Names are decoded as well as values: %6D is "m", so na%6De is found as "name". In bad=%zz the
  // escape has no hex digits, and the parameter then reads as absent instead of raw.
  r.raw_query = "page=2&q=a%20b+c&tag=x&tag=y&flag&bad=%zz&na%6De=v&empty=";
  EXPECT_EQ(r.QueryParam("page"), "2");
  EXPECT_EQ(r.QueryParam("q"), "a b c");
  EXPECT_EQ(r.QueryParams("tag"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.QueryParam("flag"), "");
  EXPECT_EQ(r.QueryParam("empty"), "");
  EXPECT_EQ(r.QueryParam("bad"), std::nullopt);
  EXPECT_EQ(r.QueryParam("name"), "v");
  EXPECT_EQ(r.QueryParam("missing"), std::nullopt);
  EXPECT_EQ(r.Query("missing"), "");
}

TEST(Request, CookiesAcrossHeaders) {
  Request r;
  r.headers.Add("Cookie", "theme=dark; session=abc123");
  r.headers.Add("cookie", " other = \"quoted\" ");
  EXPECT_EQ(r.Cookie("session"), "abc123");
  EXPECT_EQ(r.Cookie("other"), "quoted");
  // A cookie name must match whole: "sess" is only a prefix of "session".
  EXPECT_EQ(r.Cookie("sess"), std::nullopt);
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"/a%2Fb", false, "/a/b"},    {"a+b", false, "a+b"},
      {"a+b", true, "a b"},         {"%41%62", false, "Ab"},
      {"%", false, std::nullopt},   {"%4", false, std::nullopt},
      {"%g1", false, std::nullopt}, {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.out) << c.in;
  }
}

TEST(Cancellation, RunsWhatIsStillRegisteredOnceInTheOrderRegistered) {
  // The first registration is kept apart from the rest: removing and adding around it must not
  // lose a callback, run a removed one, or change the order.
  std::vector<int> ran;
  Cancellation c;
  const auto a = c.OnCancel([&] { ran.push_back(1); });
  const auto b = c.OnCancel([&] { ran.push_back(2); });
  c.Remove(a);
  c.OnCancel([&] { ran.push_back(3); });  // after b, though a's place is free
  const auto d = c.OnCancel([&] { ran.push_back(4); });
  c.Remove(d);
  c.Remove(b);
  c.Remove(b);  // twice: nothing more
  c.OnCancel([&] { ran.push_back(5); });
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(ran, (std::vector<int>{3, 5}));
  EXPECT_EQ(c.OnCancel([&] { ran.push_back(6); }), 0u);  // already cancelled: runs at once
  EXPECT_EQ(ran, (std::vector<int>{3, 5, 6}));

  // One registration, removed and made again: nothing runs but the last.
  std::vector<int> one;
  Cancellation e;
  // The id returned by OnCancel goes straight into Remove, leaving nothing registered before the
  // next callback is added.
  e.Remove(e.OnCancel([&] { one.push_back(1); }));
  e.OnCancel([&] { one.push_back(2); });
  e.Cancel();
  EXPECT_EQ(one, (std::vector<int>{2}));
}

}  // namespace
}  // namespace corvane::http
