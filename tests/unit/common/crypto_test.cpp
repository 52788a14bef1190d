#include "common/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvane::common {
namespace {

using namespace std::string_literals;

TEST(Crypto, Sha256KnownVectors) {
  const struct {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes after a NUL and high bytes count too.
      {"a\0b"s, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"\xff\xff\xff", "5ae7e6a42304dc6e4176210b83c43024f99a0bce9a870c3b6d2c95fc8ebfb74c"},
  };
  for (const auto& c : cases) {
    const auto got = Sha256Hex(c.data);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Crypto, RandomBytesAndHex) {
  // Zero bytes is a valid request and gives an empty string, not an error.
  EXPECT_EQ(RandomBytes(0).value(), "");
  const auto a = RandomBytes(32).value();
  const auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 256 bits are too unlikely to meet by chance, so equality would mean a
  // repeating generator.
  EXPECT_NE(a, b);

  const auto hex = RandomHex(16).value();
  EXPECT_THAT(hex, testing::MatchesRegex("[0-9a-f]{32}"));
  // The s suffix keeps the leading NUL byte; taken as a plain C string this input would be empty.
  EXPECT_EQ(HexEncode("\x00\x0f\xa5\xff"s), "000fa5ff");
}

TEST(Crypto, UUIDv4ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = NewUUIDv4();
    ASSERT_TRUE(id.has_value());
    // Version nibble 4, variant bits 10.
    EXPECT_THAT(*id, testing::MatchesRegex(
                         "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 200 means that no identifier came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, ConstantTimeEquals) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret2", false},  // a prefix is not equal
      {"", "x", false},
      {"a\0b"s, "a\0c"s, false},  // differences after a NUL count
      {"a\0b"s, "a\0b"s, true},
      // Longer texts are compared a word at a time, then byte by byte: a difference in the
      // first word, in a later one, in the tail, and none.
      {"sk-0123456789abcdef0123456789abcdefXYZ", "sk-0123456789abcdef0123456789abcdefXYZ", true},
      {"Xk-0123456789abcdef0123456789abcdefXYZ", "sk-0123456789abcdef0123456789abcdefXYZ", false},
      {"sk-0123456789abcdef0123456789abcdXfXYZ", "sk-0123456789abcdef0123456789abcdefXYZ", false},
      {"sk-0123456789abcdef0123456789abcdefXYz", "sk-0123456789abcdef0123456789abcdefXYZ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(ConstantTimeEquals(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace corvane::common
