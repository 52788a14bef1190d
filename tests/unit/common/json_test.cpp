/*
 * Checks the JSON layer from both ends: Writer builds text, Compact, the Decode functions,
 * RawObject and Document read it. The tests pin exact output and exact error messages, so a change
 * of wording or escaping shows up here. RawObject keeps member values as text and writes them
 * sorted by name, whereas Document gives typed handles and keeps the order of the input. Both look
 * names up by exact match first and by ASCII case-insensitive match second. Results are
 * dereferenced directly where the input is known to be good.
 */
#include "common/json.hpp"
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

namespace corvane::json {
namespace {

// Runs one string through a fresh Writer, so the result is the quoted and escaped form of that
// string alone.
std::string writeString(std::string_view s) {
  Writer w;
  w.String(s);
  return *w.Finish();
}

// For finite numbers; a refusal by AppendDouble is recorded as a test failure and leaves the
// returned text empty.
std::string writeDouble(double v) {
  std::string out;
  EXPECT_TRUE(AppendDouble(out, v));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWriter, PlacesCommasThroughNesting) {
  Writer w;
  w.BeginObject();
  w.Key("a").Int(1);
  // The calls chain on the same writer, which tracks the open containers. The unsigned maximum
  // does not fit a signed 64-bit integer and so needs Uint.
  w.Key("b").BeginArray().Int(-2).Uint(std::numeric_limits<uint64_t>::max()).Null();
  // Empty containers inside the array must still be followed by a comma, and closing them must
  // bring back the comma state of the outer array.
  w.BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("c").Bool(true);
  w.Key("d").BeginObject().Key("e").Bool(false).EndObject();
  w.EndObject();
  EXPECT_EQ(*w.Finish(),
            R"({"a":1,"b":[-2,18446744073709551615,null,{},[]],"c":true,"d":{"e":false}})");
}

// With a caller's string the writer adds to the end of it, and the text can be read there without
// calling Finish.
TEST(JsonWriter, AppendsToAGivenString) {
  std::string out = "prefix ";
  Writer w(out);
  // The smallest 64-bit value has no positive counterpart, so printing it as a minus sign and a
  // negated number would overflow.
  w.BeginArray().Int(std::numeric_limits<int64_t>::min()).EndArray();
  EXPECT_EQ(out, "prefix [-9223372036854775808]");
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Invalid UTF-8: each bad byte becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xc3", R"("\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(writeString(c.in), c.want) << c.in;
  EXPECT_EQ(Quote("<&>"), R"("\u003c\u0026\u003e")");
}

// Long strings are scanned in blocks: a special byte must be found at every offset.
TEST(JsonWriter, EscapesAtEveryOffsetOfLongStrings) {
  struct Special {
    std::string raw;
    std::string escaped;
  };
  // The last entry is ordinary two-byte UTF-8 that must pass unchanged; a scan that stops at high
  // bytes must still copy it whole.
  const Special specials[] = {{"<", "\\u003c"},        {"&", "\\u0026"},
                              {"\"", "\\\""},          {"\n", "\\n"},
                              {"\xff", "\\ufffd"},     {"\xe2\x80\xa9", "\\u2029"},
                              {"\xc3\xa9", "\xc3\xa9"}};
  for (const Special& sp : specials) {
    // The filler adds up to 40 characters, so the special byte moves from the very first place to
    // the very last and crosses block edges at 8, 16 and 32 on the way.
    for (size_t at = 0; at <= 40; ++at) {
      const std::string in = std::string(at, 'a') + sp.raw + std::string(40 - at, 'b');
      const std::string want =
          "\"" + std::string(at, 'a') + sp.escaped + std::string(40 - at, 'b') + "\"";
      EXPECT_EQ(writeString(in), want) << sp.escaped << " at " << at;
      if (sp.raw == "\"" || sp.raw == "\n") continue;  // not valid inside a raw string literal
      // The same text, now given as ready-made JSON, must get the same escapes from Compact as
      // from Writer.
      auto compact = Compact("\"" + in + "\"");
      ASSERT_TRUE(compact) << sp.escaped << " at " << at;
      EXPECT_EQ(*compact, want) << sp.escaped << " at " << at;
    }
  }
}

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The notation changes at fixed sizes: 1e-6 and 1e20 are written out in digits, 1e-7 and 1e21
  // with an exponent. A positive exponent carries a plus sign, and negative zero keeps its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(writeDouble(c.in), c.want) << c.want;
}

TEST(JsonWriter, NonFiniteNumbersAreAnErrorAndTheTextStaysValid) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    // A refused number adds nothing to the string, so the caller may go on using it.
    EXPECT_FALSE(AppendDouble(out, bad));
    EXPECT_EQ(out, "");

    std::string text;
    Writer w(text);
    // The writer puts null in the place of the bad number and carries on, which keeps the commas
    // and brackets right. The failure is remembered and comes out through ok() and Finish.
    w.BeginArray().Double(1).Double(bad).Double(2).EndArray();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(text, "[1,null,2]");
    auto r = w.Finish();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("unsupported value"), std::string::npos);
  }
}

TEST(JsonWriter, RawValuesAreCompactedAndEscapedKeepingNumberText) {
  Writer w;
  w.BeginObject();
  // White space goes, but numbers keep their spelling: 1.0 does not become 1 and 1E+2 does not
  // become 100. Reading them into a double and printing them again would lose that.
  w.Key("a").Raw(" { \"x\" : [ 1.0 , 1e2 , -0 , 1E+2 ] ,\n \"t\" : \"<b>&\" } ");
  w.Key("b").Raw("\"\xe2\x80\xa8\xff\"");
  // An escape already present is copied as it stands; escaping its backslash again would change
  // the meaning of the string.
  w.Key("c").Raw("\"already \\u003c escaped \\n\"");
  w.EndObject();
  EXPECT_EQ(*w.Finish(),
            R"({"a":{"x":[1.0,1e2,-0,1E+2],"t":"\u003cb\u003e\u0026"},"b":"\u2028\ufffd",)"
            R"("c":"already \u003c escaped \n"})");
}

TEST(JsonWriter, InvalidRawValueIsAnError) {
  std::string text;
  Writer w(text);
  // The raw value is checked before it is written, so the broken object leaves a null and no
  // half-open brace, and the 1 after it is still placed correctly.
  w.BeginArray().Raw("{\"a\":").Int(1).EndArray();
  EXPECT_EQ(text, "[null,1]");
  auto r = w.Status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid raw JSON value: unexpected end of JSON input");
}

TEST(JsonWriter, TimesAsRFC3339) {
  Writer w;
  common::Time zero;
  // The fields are seconds, nanoseconds and the offset from UTC in seconds. 120000000 ns prints as
  // .12, as trailing zeros are cut.
  common::Time t{1700000000, 120000000, 0};
  // Eight hours east turns 22:13:20 into 06:13:20 on the next day; the instant is the same and the
  // offset is printed instead of Z.
  common::Time east{1700000000, 5, 8 * 3600};
  w.BeginArray().Time(zero).Time(t).Time(east).EndArray();
  EXPECT_EQ(
      *w.Finish(),
      R"(["0001-01-01T00:00:00Z","2023-11-14T22:13:20.12Z","2023-11-15T06:13:20.000000005+08:00"])");
}

TEST(JsonWriter, MapsWriteMembersInByteOrder) {
  // An unordered map has no stable order, so the names are sorted to make the output repeatable.
  // By byte value "B" (0x42) comes before "a" (0x61), a name before its longer forms, and the
  // two-byte letter (0xc3) last.
  const std::unordered_map<std::string, int> m = {{"b", 2},        {"a", 1},  {"B", 3},
                                                  {"\xc3\xa9", 4}, {"a0", 5}, {"", 6}};
  Writer w;
  WriteMap(w, m, [](Writer& out, int v) { out.Int(v); });
  EXPECT_EQ(*w.Finish(), "{\"\":6,\"B\":3,\"a\":1,\"a0\":5,\"b\":2,\"\xc3\xa9\":4}");
}

// ---------------------------------------------------------------------------------------------
// Validation errors (shared by Compact, RawObject and Document)

TEST(JsonCompact, RefusesMalformedTextWithAClearMessage) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Text that stops too early and text with a wrong character get different messages: "tru" just
  // ends, "trUe" names the U. In "01" the zero is already a complete number, so the 1 is reported
  // as text after the value.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto r = Compact(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.want) << c.in;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidInput);
  }
}

TEST(JsonCompact, DeepNestingIsRefusedNotACrash) {
  // A parser that recursed without a limit could run out of stack on this input; the depth error
  // must come before that.
  const std::string deep(100000, '[');
  auto r = Compact(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exceeded max depth");

  // The limit has to leave room for 1000 levels, closed properly.
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Compact(ok));
}

TEST(JsonCompact, AppendLeavesOutputUntouchedOnError) {
  std::string out = "keep";
  // The fault sits near the end, after several good elements, so output that was written while
  // checking would show up in the string.
  EXPECT_FALSE(AppendCompact(out, "[1, 2, {\"a\": tru]"));
  EXPECT_EQ(out, "keep");
}

// ---------------------------------------------------------------------------------------------
// Raw value decoding

TEST(JsonDecode, Integers) {
  EXPECT_EQ(*DecodeInt("0"), 0);
  EXPECT_EQ(*DecodeInt("-42"), -42);
  EXPECT_EQ(*DecodeInt("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*DecodeInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  struct Case {
    const char* in;
    const char* want;
  };
  // The spelling decides, not the value: 1.0 and 1e2 are whole numbers but are refused.
  // 9223372036854775808 is one past the signed maximum and gets a range error, since its form is
  // right.
  const Case bad[] = {
      {"1.0", "expected integer, got 1.0"},
      {"1e2", "expected integer, got 1e2"},
      {"9223372036854775808", "number 9223372036854775808 out of range"},
      {"\"1\"", "expected integer, got string"},
      {"true", "expected integer, got boolean"},
      {"[]", "expected integer, got array"},
  };
  for (const Case& c : bad) EXPECT_EQ(DecodeInt(c.in).error().message, c.want) << c.in;
}

TEST(JsonDecode, DoublesBoolsAndStrings) {
  EXPECT_EQ(*DecodeDouble("1e2"), 100.0);
  EXPECT_EQ(*DecodeDouble("-0.25"), -0.25);
  EXPECT_EQ(*DecodeDouble("1e-400"), 0.0);  // underflow reads as zero
  EXPECT_EQ(DecodeDouble("1e400").error().message, "number 1e400 out of range");
  EXPECT_EQ(DecodeDouble("{}").error().message, "expected number, got object");

  EXPECT_TRUE(*DecodeBool("true"));
  EXPECT_FALSE(*DecodeBool("false"));
  EXPECT_EQ(DecodeBool("1").error().message, "expected boolean, got number");

  EXPECT_EQ(*DecodeString(R"("a\"\\\/\b\f\n\r\t")"), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(*DecodeString(R"("\u00e9\ud83d\ude00\u003c")"), "\xc3\xa9\xf0\x9f\x98\x80<");
  // Lone surrogates read as U+FFFD.
  EXPECT_EQ(*DecodeString(R"("\ud83dx\ude00")"), "\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ(DecodeString("null").error().message, "expected string, got null");
}

TEST(JsonDecode, SplitArray) {
  // The comma and bracket inside the quoted string, and the comma inside the nested array, must
  // not split the outer array.
  auto items = SplitArray(R"([1,"a,]",{"b":[2,3]},[],null])");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[1], R"("a,]")");
  EXPECT_EQ((*items)[2], R"({"b":[2,3]})");
  EXPECT_EQ((*items)[4], "null");
  EXPECT_TRUE(SplitArray("[]")->empty());
  // The string contains what looks like an array, but the type is judged by the outer value.
  EXPECT_EQ(SplitArray(R"("[1]")").error().message, "expected array, got string");
  EXPECT_EQ(SplitArray("[1,").error().message, "unexpected end of JSON input");
}

// ---------------------------------------------------------------------------------------------
// RawObject

TEST(RawObject, SerializesMembersSortedCompactedAndEscaped) {
  auto obj = RawObject::Parse(R"( {
      "model" : "gpt-4o",
      "temperature": 1.0,
      "max_tokens" : 1e2,
      "B": {"z": 1, "a": "<tag>&"},
      "messages": [ {"role": "user", "content": "hi\u2028"} ],
      "a\u0041": true,
      "é": null
  } )");
  ASSERT_TRUE(obj) << obj.error().message;
  // Byte order: uppercase before lowercase, UTF-8 after ASCII; nested objects keep their order.
  EXPECT_EQ(obj->Serialize(),
            R"({"B":{"z":1,"a":"\u003ctag\u003e\u0026"},"aA":true,"max_tokens":1e2,)"
            R"("messages":[{"role":"user","content":"hi\u2028"}],"model":"gpt-4o",)"
            "\"temperature\":1.0,\"\xc3\xa9\":null}");
}

TEST(RawObject, DuplicateNamesKeepTheLastValue) {
  auto obj = RawObject::Parse(R"({"a":1,"b":2,"a":3,"a":{"x":4}})");
  ASSERT_TRUE(obj);
  // Four members are given, three of them named "a", and two remain. The last value wins even when
  // its type differs.
  EXPECT_EQ(obj->size(), 2u);
  EXPECT_EQ(obj->Serialize(), R"({"a":{"x":4},"b":2})");
}

TEST(RawObject, RefusesAnythingButOneObject) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Syntax comes before type: "[1,2]" is good JSON of the wrong type, while "[1," is reported as
  // cut short and not as an array.
  const Case cases[] = {
      {"[1,2]", "expected object, got array"},
      {"\"{}\"", "expected object, got string"},
      {"42", "expected object, got number"},
      {"null", "expected object, got null"},
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":[1}", "invalid character '}' after array element"},
  };
  for (const Case& c : cases) {
    auto r = RawObject::Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.want) << c.in;
  }
}

TEST(RawObject, SetGetEraseRewriteTheBody) {
  auto obj = RawObject::Parse(R"({"model":"alias","stream":true})");
  ASSERT_TRUE(obj);
  // SetString takes plain text and does the quoting and escaping; Set takes JSON text, which it
  // checks and compacts, and so it can fail.
  obj->SetString("model", "real<model>");
  ASSERT_TRUE(obj->Set("top_p", " 0.50 "));
  ASSERT_TRUE(obj->Set("extra", R"({ "k" : [ 1 , 2 ] })"));
  EXPECT_TRUE(obj->Erase("stream"));
  // Erase tells whether the member was there, so the second call gives false.
  EXPECT_FALSE(obj->Erase("stream"));
  // The spaces around the number are cut but its trailing zero stays.
  EXPECT_EQ(*obj->Get("top_p"), "0.50");
  EXPECT_EQ(obj->Serialize(),
            R"({"extra":{"k":[1,2]},"model":"real\u003cmodel\u003e","top_p":0.50})");

  // A refused value leaves the object as it was.
  auto bad = obj->Set("model", "{oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(*obj->Get("model"), R"("real\u003cmodel\u003e")");

  RawObject empty;
  EXPECT_EQ(empty.Serialize(), "{}");
  ASSERT_TRUE(empty.Set("b", "1"));
  empty.SetString("a", "x");
  EXPECT_EQ(empty.Serialize(), R"({"a":"x","b":1})");
}

TEST(RawObject, FindPrefersExactNameThenIgnoresAsciiCase) {
  auto obj = RawObject::Parse(R"({"MODEL":"upper","Model":"title","model":"exact","Stream":true})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj->Find("model"), "\"exact\"");
  EXPECT_EQ(*obj->Find("stream"), "true");
  // Get wants the exact name, unlike Find, which has just found "Stream" under this spelling.
  EXPECT_FALSE(obj->Get("stream"));
  // Without an exact match, the case-insensitive match given last wins.
  auto two = RawObject::Parse(R"({"Model":"first","MODEL":"second"})");
  EXPECT_EQ(*two->Find("model"), "\"second\"");
  // Only ASCII letters fold.
  auto utf = RawObject::Parse("{\"\xc3\xa9\":1}");
  // The two names are the small and the capital form of the same accented letter and differ in one
  // byte (0xa9 and 0x89); they count as different names.
  EXPECT_FALSE(utf->Find("\xc3\x89"));
}

TEST(RawObject, TypedReadsNameTheMember) {
  auto obj = RawObject::Parse(R"({"name":5,"count":"7","ok":true,"gone":null,"rate":0.5})");
  ASSERT_TRUE(obj);
  std::string name = "before";
  auto r = obj->ReadString("name", name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"("name": expected string, got number)");
  // A failed read must leave the caller's variable alone, so a default set beforehand survives.
  EXPECT_EQ(name, "before");

  int64_t count = 0;
  EXPECT_EQ(obj->ReadInt("count", count).error().message,
            R"("count": expected integer, got string)");
  std::string gone = "kept";
  // A read has three outcomes: an error for a wrong type, false for a null or absent member, and
  // true when the variable was set. The leading star takes the flag out of the result, so false
  // here is not a failure.
  EXPECT_FALSE(*obj->ReadString("gone", gone));
  EXPECT_FALSE(*obj->ReadString("absent", gone));
  EXPECT_EQ(gone, "kept");
  bool ok = false;
  // Typed reads look names up as Find does, so "OK" reaches the member "ok".
  EXPECT_TRUE(*obj->ReadBool("OK", ok));
  EXPECT_TRUE(ok);
  double rate = 0;
  EXPECT_TRUE(*obj->ReadDouble("rate", rate));
  EXPECT_EQ(rate, 0.5);
}

// ---------------------------------------------------------------------------------------------
// Document

TEST(JsonDocument, WalksValuesAndMembers) {
  auto doc = Document::Parse(
      R"({"model":"m","n":3,"t":0.5,"s":false,"list":[1,"two",null,{"k":[]}],"o":{}})");
  ASSERT_TRUE(doc) << doc.error().message;
  auto root = doc->Root().AsObject();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 6u);
  // The first star unwraps the result, which could hold a type error, and the second the optional,
  // which is empty for an absent or null member.
  EXPECT_EQ(**root->GetString("model"), "m");
  EXPECT_EQ(**root->GetInt("n"), 3);
  // An integer may be read as a double; the other way round, 1.5 read as an integer is an error.
  EXPECT_EQ(**root->GetDouble("n"), 3.0);
  EXPECT_EQ(**root->GetDouble("t"), 0.5);
  EXPECT_FALSE(**root->GetBool("s"));
  EXPECT_EQ((*root->GetObject("o"))->size(), 0u);

  auto list = **root->GetArray("list");
  ASSERT_EQ(list.size(), 4u);
  std::vector<Kind> kinds;
  for (Value v : list) kinds.push_back(v.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kNumber, Kind::kString, Kind::kNull, Kind::kObject}));

  std::vector<std::string> names;
  // The names are copied into strings and must come in input order, not sorted as in RawObject.
  for (const auto m : *root) names.emplace_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"model", "n", "t", "s", "list", "o"}));
}

TEST(JsonDocument, LookupPrefersExactNameAndReportsWrongTypes) {
  auto doc =
      Document::Parse(R"({"Name":"first","name":"exact","NAME":"last","COUNT":1.5,"x":null})");
  ASSERT_TRUE(doc);
  // The handle refers to data of the document, so doc has to stay alive while obj is used.
  auto obj = *doc->Root().AsObject();
  EXPECT_EQ(**obj.GetString("name"), "exact");
  EXPECT_EQ(**obj.GetString("nAmE"), "last");  // no exact match: the last folded one
  EXPECT_EQ(obj.GetInt("count").error().message, R"("count": expected integer, got 1.5)");
  EXPECT_EQ(obj.GetString("count").error().message, R"("count": expected string, got number)");
  EXPECT_EQ(obj.GetObject("name").error().message, R"("name": expected object, got string)");
  EXPECT_FALSE(*obj.GetString("x"));        // null reads as absent
  EXPECT_FALSE(*obj.GetString("missing"));  // absent
  EXPECT_EQ(doc->Root().AsArray().error().message, "expected array, got object");
}

TEST(JsonDocument, WritesValuesBackWithTheGatewayRules) {
  auto doc = Document::Parse(
      "{\"html\":\"<a>&\",\"big\":18446744073709551615,\"f\":1e-7,\"nested\":[{\"b\":1,\"a\":2}]}");
  ASSERT_TRUE(doc);
  // The number is above the signed 64-bit maximum and must come back digit for digit. The nested
  // object keeps "b" before "a".
  EXPECT_EQ(doc->Root().ToJSON(),
            R"({"html":"\u003ca\u003e\u0026","big":18446744073709551615,"f":1e-7,)"
            R"("nested":[{"b":1,"a":2}]})");
}

TEST(JsonDocument, HandlesStayValidAfterTheDocumentMoves) {
  auto doc = Document::Parse(R"({"a":["x"]})");
  ASSERT_TRUE(doc);
  Value v = doc->Root();
  // The handle was taken before the move, so it may not depend on the address of the Document
  // object itself, only on storage that the move hands over intact.
  Document moved = std::move(*doc);
  EXPECT_EQ(v.ToJSON(), R"({"a":["x"]})");
  EXPECT_EQ(moved.Root().ToJSON(), R"({"a":["x"]})");
}

TEST(JsonDocument, ParseErrorsAreClear) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Document is stricter than Compact on some input: a bad UTF-8 byte is an error here, whereas
  // Compact replaces it with U+FFFD.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[1,2", "unexpected end of JSON input"},
      {"123456789012345678901234567890", "number out of range"},
      {"\"\xff\"", "invalid UTF-8 in JSON text"},
      {std::string(5000, '['), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    auto r = Document::Parse(c.in);
    // Cuts the input to 20 characters, so the case with 5000 brackets does not flood the failure
    // message.
    ASSERT_FALSE(r) << c.in.substr(0, 20);
    EXPECT_EQ(r.error().message, c.want) << c.in.substr(0, 20);
  }
}

TEST(JsonDocument, DefaultHandlesAreEmpty) {
  // Handles made without a document must act as null or as empty containers, so callers can hold
  // one before anything has been parsed.
  Value v;
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(v.ToJSON(), "null");
  Object o;
  EXPECT_EQ(o.size(), 0u);
  EXPECT_FALSE(o.Find("a"));
  Array a;
  EXPECT_EQ(a.size(), 0u);
}

}  // namespace
}  // namespace corvane::json
