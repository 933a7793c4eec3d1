// Quoting of outside text: what prints stays, everything else is escaped, one line always.
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

TEST(Quote, EscapesWhatWouldNotPrintAndCutsAtMaxRunes) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 100, R"("abc")"},
      {"a\"b\\c", 100, R"("a\"b\\c")"},
      {"\r\n\t\a\b\f\v", 100, R"("\r\n\t\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), 100, R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo", 100, "\"h\xc3\xa9llo\""},
      {"\xff\xc3(", 100, R"("\xff\xc3(")"},
      {"\xed\xa0\x80", 100, R"("\xed\xa0\x80")"},  // a surrogate is no rune
      {"\xc2\x85", 100, R"("\u0085")"},
      {"h\xc3\xa9llo", 3, "\"h\xc3\xa9l\""},
      {"\xff\xff\xff", 2, R"("\xff\xff")"},
      {"zero\xe2\x80\x8bwidth", 100, R"("zero\u200bwidth")"},
      {"\xf3\xa0\x80\x81", 100, R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in, c.max), c.want) << c.in;
}
