// Decoding of the Basic credential text: strict standard base64.
#include "auth/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  std::string input;
  std::optional<std::string> want;
};

TEST(DecodeBase64, AcceptsOnlyPaddedStandardBase64) {
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AA==", std::string(1, '\0')},
      // Line breaks are skipped wherever they are, even between padding characters.
      {"YQ==\r\n", "a"},
      {"Y\r\nQ=\n=", "a"},
      {"\nYWJj", "abc"},
      // Left-over low bits of the last group are ignored.
      {"YR==", "a"},
      {"YWJ=", "ab"},
      // Missing, partial or misplaced padding.
      {"YQ", std::nullopt},
      {"YWI", std::nullopt},
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"=YQ=", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YQ==\r\nYQ==", std::nullopt},
      {"YWJjZ", std::nullopt},
      {"A", std::nullopt},
      // Characters outside the standard alphabet.
      {"YW Jj", std::nullopt},
      {" YWJj", std::nullopt},
      {"YWJj\t", std::nullopt},
      {"YW-j", std::nullopt},
      {"YW_j", std::nullopt},
      {"YWJ\xc3\xa4", std::nullopt},
      {std::string("YQ==\0", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth::DecodeBase64(c.input), c.want) << "input: \"" << c.input << "\"";
  }
}

TEST(DecodeBase64, DecodesEveryByteValue) {
  std::string raw;
  for (int i = 0; i < 256; ++i) raw.push_back(static_cast<char>(i));
  // Encoded with coreutils base64, wrapped at 76 columns as it writes it.
  const std::string encoded =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
      "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx\n"
      "cnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq\n"
      "q6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj\n"
      "5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==\n";
  EXPECT_EQ(auth::DecodeBase64(encoded), raw);
}

}  // namespace
