#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace corvane::common {
namespace {

// Compared eight bytes at a time and then byte by byte: lengths on both sides of eight, the
// difference in either part, and bytes outside ASCII that differ only in the case bit.
TEST(EqualsIgnoreCase, LongAndShortNamesAndBytesOutsideAscii) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"a", "A", true},
      {"Content-Type", "content-type", true},
      {"CONTENT-LENGTH", "content-length", true},
      {"Content-Length", "Content-Lengtx", false},
      {"Xontent-Length", "Content-Length", false},
      {"Authorization", "authorizatioN", true},
      {"abcdefgh", "ABCDEFGH", true},
      {"abcdefgh", "ABCDEFGI", false},
      {"@[`{", "`{@[", false},  // neighbours of the letters are not letters
      {"@@@@@@@@[[[[", "````````{{{{", false},
      {"\xC0\xC1\xC2\xC3\xC4\xC5\xC6\xC7", "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7", false},
      {"\xC3\xA9t\xC3\xA9-long-name", "\xC3\xA9T\xC3\xA9-LONG-NAME", true},
      {"x-request-id", "x-request-i", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// The byte length of the first n characters, whatever mix of ASCII runs and longer sequences
// (or bytes that are no sequence) the text holds.
TEST(Utf8Prefix, CountsCharactersAcrossAsciiRunsAndSequences) {
  const std::string text =
      "abcdefghij\xC3\xA9klmnopqrstuvw\xE2\x82\xACxyz\xFF"
      "0123456789";
  for (size_t n = 0; n <= utf8::CountChars(text) + 2; ++n) {
    size_t i = 0;
    size_t chars = 0;
    // The reference walk: one character at a time.
    while (chars < n && i < text.size()) {
      const size_t cut = utf8::PrefixBytes(text.substr(i), 1);
      ASSERT_GT(cut, 0u);
      i += cut;
      ++chars;
    }
    EXPECT_EQ(utf8::PrefixBytes(text, n), i) << n;
  }
}

}  // namespace
}  // namespace corvane::common
