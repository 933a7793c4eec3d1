// Settings from YAML text: typing of values, the text and integer conversions, case folding, dotted
// lookup, anchors and merges, and the problems that stop start-up.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "settings/settings.h"
#include "support/deep_yaml.h"
#include "support/must_parse.h"

namespace {

using testsupport::MustParse;

// The three lookups are checked together because they can disagree: '1_000' in quotes keeps its
// text yet reads as the integer 1000, and a quoted empty string has the same text and integer as a
// null but is present.
struct ValueCase {
  const char* written;  // the value as it follows "v: " in the file
  const char* text;     // GetString
  int64_t integer;      // GetInt
  bool present;         // Find is not null
};

// gtest shows a case by the value as written rather than by its bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.written)); }

// The case's index, then each run of letters and digits in the written value after a "_", cut to
// a short line: unique, and a valid test name.
std::string valueCaseName(const testing::TestParamInfo<ValueCase>& info) {
  // Different values can reduce to the same letters, as true and 'true' do, and "~" leaves none at
  // all, so the index is what keeps the names distinct.
  std::string name = std::to_string(info.index);
  // Starting inside a gap puts a "_" between the index and the first run: "-0x10" at index 11
  // becomes 11_0x10.
  bool gap = true;
  // The length is tested before each character, and one pass can add both "_" and the character,
  // so a name ends at 25 characters at most.
  for (const char* p = info.param.written; *p && name.size() < 24; ++p) {
    // isalnum is undefined for negative values other than EOF, hence the cast of a possibly signed
    // char.
    if (!isalnum(static_cast<unsigned char>(*p))) {
      gap = true;
      continue;
    }
    if (gap) name += '_';
    name += *p;
    gap = false;
  }
  return name;
}

class ReadingAValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ReadingAValue, GivesTheTextAndIntegerOfTheConfigurationRules) {
  const ValueCase& c = GetParam();
  // A written value that spans lines, such as the block scalar holding 42, must bring its own
  // indentation to stay beneath v.
  Settings s = MustParse(std::string("v: ") + c.written + "\n");
  EXPECT_EQ(s.GetString("v"), c.text);
  EXPECT_EQ(s.GetInt("v"), c.integer);
  // Presence needs its own check, since GetString gives "" both for a null and for a quoted empty
  // value.
  EXPECT_EQ(s.Find("v") != nullptr, c.present);
}

// Floats outside the int64 range are expected to stop at these ends: unquoted 9223372036854775808
// is one above kMax and still gives kMax. The same digits in quotes are text that fails to
// convert, which gives 0 instead.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A leading zero means octal where the digits allow it: 0123 is 1*64 + 2*8 + 3 = 83. 08 is not
// octal, so unquoted it becomes the float 8, while in quotes it gives 0. Quoted text converts with
// a fraction only if that is zeros, so '6379.00' gives 6379 and '6379.5' gives 0, whereas the
// unquoted 1.5 is cut to 1. In quoted text an underscore has to stand singly between digits.
// -99999999999999999999 has more digits than a double holds, so its text is the rounded
// -100000000000000000000.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadingAValue,
    ::testing::Values(
        // null in every spelling is missing
        ValueCase{"", "", 0, false}, ValueCase{"~", "", 0, false}, ValueCase{"null", "", 0, false},
        ValueCase{"Null", "", 0, false}, ValueCase{"NULL", "", 0, false}, ValueCase{"nULL", "nULL", 0, true},
        // plain integers in every base, underscores ignored
        ValueCase{"6379", "6379", 6379, true}, ValueCase{"0123", "83", 83, true}, ValueCase{"0x1F", "31", 31, true},
        ValueCase{"0o17", "15", 15, true}, ValueCase{"0b101", "5", 5, true}, ValueCase{"-0x10", "-16", -16, true},
        ValueCase{"+12", "12", 12, true}, ValueCase{"1_000", "1000", 1000, true}, ValueCase{"00", "0", 0, true},
        ValueCase{"9223372036854775807", "9223372036854775807", kMax, true},
        ValueCase{"-9223372036854775808", "-9223372036854775808", kMin, true},
        // beyond int64 an integer is a float
        ValueCase{"9223372036854775808", "9223372036854775808", kMax, true},
        ValueCase{"-99999999999999999999", "-100000000000000000000", kMin, true},
        ValueCase{"0x10000000000000000", "18446744073709551616", kMax, true},
        ValueCase{"0b100000000000000000000000000000000000000000000000000000000000000000", "36893488147419103232", kMax,
                  true},
        // floats: shortest decimal without exponent, truncated toward zero
        ValueCase{"6379.0", "6379", 6379, true}, ValueCase{"1.5", "1.5", 1, true},
        ValueCase{"-2.75", "-2.75", -2, true}, ValueCase{"1e20", "100000000000000000000", kMax, true},
        ValueCase{"1e-7", "0.0000001", 0, true}, ValueCase{".5", "0.5", 0, true}, ValueCase{"08", "8", 8, true},
        ValueCase{".inf", "+Inf", kMax, true}, ValueCase{"-.Inf", "-Inf", kMin, true},
        ValueCase{".NaN", "NaN", 0, true}, ValueCase{"1e400", "+Inf", kMax, true},
        // only these six are booleans
        ValueCase{"true", "true", 1, true}, ValueCase{"True", "true", 1, true}, ValueCase{"TRUE", "true", 1, true},
        ValueCase{"false", "false", 0, true}, ValueCase{"False", "false", 0, true},
        ValueCase{"FALSE", "false", 0, true}, ValueCase{"yes", "yes", 0, true}, ValueCase{"no", "no", 0, true},
        ValueCase{"on", "on", 0, true}, ValueCase{"off", "off", 0, true},
        // quoted and block values are text, converted only when read as an integer
        ValueCase{"\"6379\"", "6379", 6379, true}, ValueCase{"'010'", "010", 8, true},
        ValueCase{"\"0x1f\"", "0x1f", 31, true}, ValueCase{"'0o17'", "0o17", 15, true},
        ValueCase{"'0b11'", "0b11", 3, true}, ValueCase{"'-12'", "-12", -12, true},
        ValueCase{"'6379.00'", "6379.00", 6379, true}, ValueCase{"'6379.5'", "6379.5", 0, true},
        ValueCase{"'6379.'", "6379.", 0, true}, ValueCase{"'1_000'", "1_000", 1000, true},
        ValueCase{"'1__0'", "1__0", 0, true}, ValueCase{"'_1'", "_1", 0, true}, ValueCase{"'1_'", "1_", 0, true},
        ValueCase{"' 5'", " 5", 0, true}, ValueCase{"'08'", "08", 0, true}, ValueCase{"'0x'", "0x", 0, true},
        ValueCase{"'9223372036854775808'", "9223372036854775808", 0, true}, ValueCase{"\"null\"", "null", 0, true},
        ValueCase{"\"\"", "", 0, true}, ValueCase{"'true'", "true", 0, true}, ValueCase{"!!str 0123", "0123", 83, true},
        ValueCase{"|\n  42\n", "42\n", 0, true}, ValueCase{"localhost", "localhost", 0, true},
        ValueCase{"1.2.3", "1.2.3", 0, true},
        // collections read as the empty text and 0
        ValueCase{"{a: 1}", "", 0, true}, ValueCase{"[1, 2]", "", 0, true}),
    valueCaseName);

TEST(SettingsLookup, FoldsKeysAndRequestedNamesToLowerCase) {
  Settings s = MustParse("Redis:\n  Host: example\n  PORT: '6379'\n");
  EXPECT_EQ(s.GetString("redis.host"), "example");
  EXPECT_EQ(s.GetString("REDIS.HOST"), "example");
  // The port is quoted, so this also covers converting text that was reached through a folded key.
  EXPECT_EQ(s.GetInt("redis.port"), 6379);
}

TEST(SettingsLookup, LetsTheLaterOfTwoKeysThatFoldAlikeWin) {
  // Redis and redis differ as written, so this is not the duplicate-key error that a repeated host
  // inside one mapping causes. The second mapping hides the first as a whole, which is why port 1
  // can no longer be found.
  Settings s = MustParse("Redis:\n  host: first\n  port: 1\nredis:\n  host: second\n");
  EXPECT_EQ(s.GetString("redis.host"), "second");
  EXPECT_EQ(s.GetInt("redis.port"), 0);  // the mappings are not merged
}

// Folding belongs to the lookup, not to the stored tree: the node that Find returns lists its
// entries in file order and as spelled, so Alice and alice remain two entries for code that walks
// the map itself.
TEST(SettingsLookup, KeepsTheCaseOfKeysAsWrittenForDataSuchAsUserNames) {
  Settings s = MustParse("auth:\n  users:\n    Alice: h1\n    alice: h2\n    BOB: h3\n");
  const Settings::Node* users = s.Find("auth.users");
  // These checks are fatal because the lines after them dereference users and index into its map.
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(users->kind, Settings::Node::Kind::kMap);
  ASSERT_EQ(users->map.size(), 3u);
  EXPECT_EQ(users->map[0].first, "Alice");
  EXPECT_EQ(users->map[1].first, "alice");
  EXPECT_EQ(users->map[2].first, "BOB");
  EXPECT_EQ(users->map[2].second.text, "h3");
}

TEST(SettingsLookup, PrefersTheLongestLeadingRunOfDottedParts) {
  struct Case {
    const char* yaml;
    const char* name;
    const char* want;
  };
  // For a.b.c the key a.b.c is tried first, then a.b with c beneath it, then a with the rest
  // beneath it. In the row that wants "deep", a.b exists but holds only x, so the search goes back
  // to a, then b, then c. Steps lead through mappings only: a.0 does not index a list, and a
  // scalar has nothing beneath it. An empty name or a trailing dot finds nothing.
  const Case cases[] = {
      {"redis.host: literal\nredis:\n  host: nested\n", "redis.host", "literal"},
      {"redis:\n  host: nested\nredis.host: literal\n", "redis.host", "literal"},
      // a null under the longer name counts as missing, so the shorter run is tried
      {"redis.host: ~\nredis:\n  host: nested\n", "redis.host", "nested"},
      // the longer run exists but has nothing beneath: the shorter run is tried
      {"a.b:\n  x: 1\na:\n  b:\n    c: deep\n", "a.b.c", "deep"},
      {"a:\n  b.c:\n    d: mixed\n", "a.b.c.d", "mixed"},
      {"a:\n  b: scalar\n", "a.b.c", ""},
      {"a:\n  - x\n", "a.0", ""},
      {"a: 1\n", "", ""},
      {"a: 1\n", "a.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.yaml).GetString(c.name), c.want) << c.yaml << " @ " << c.name;
  }
}

// No document and a null document both count as success here, in contrast to a quoted empty string
// at the top level, which the failure table expects to be refused.
TEST(SettingsLookup, TreatsEmptyDocumentsAsAnEmptyConfiguration) {
  for (const char* yaml : {"", "\n\n", "# only a comment\n  # another\n", "~\n", "null", "---\n", "---\n...\n"}) {
    auto r = Settings::Parse(yaml);
    ASSERT_TRUE(r.ok()) << yaml << ": " << r.error();
    EXPECT_EQ(r.value().Find("redis"), nullptr);
    EXPECT_EQ(r.value().GetString("redis.host"), "");
    EXPECT_EQ(r.value().GetInt("redis.port"), 0);
  }
  // A Settings that was never parsed has to answer in the same way; MustParse relies on such an
  // object after a failure.
  Settings never;
  EXPECT_EQ(never.Find("redis.host"), nullptr);
  EXPECT_EQ(never.GetString("redis.host"), "");
}

TEST(SettingsLookup, ReadsOnlyTheFirstDocument) {
  // The third document is not valid YAML, yet the parse must succeed, so nothing after the first
  // document may raise an error.
  Settings s = MustParse("a: 1\n---\nb: 2\n---\n: : ] broken [\n");
  EXPECT_EQ(s.GetInt("a"), 1);
  EXPECT_EQ(s.Find("b"), nullptr);
}

TEST(SettingsLookup, AcceptsJsonAsYaml) {
  Settings s = MustParse(R"({"redis": {"host": "127.0.0.1", "port": 6379, "db": "010"}, "server": {"port": 80}})");
  EXPECT_EQ(s.GetString("redis.host"), "127.0.0.1");
  EXPECT_EQ(s.GetInt("redis.port"), 6379);
  // JSON strings follow the rules for quoted text, so "010" is read as octal and gives 8.
  EXPECT_EQ(s.GetInt("redis.db"), 8);
  EXPECT_EQ(s.GetString("server.port"), "80");
}

TEST(SettingsLookup, CopiesAnchoredNodesForAliasesAndMerges) {
  // redis takes host from base and db from extra. Its port is set in both, to 1 and 9, but its own
  // 2 beats them, which leaves three entries.
  Settings s = MustParse(
      "base: &base\n  host: shared\n  port: 1\nextra: &extra\n  db: 3\n  port: 9\n"
      "redis:\n  <<: [*base, *extra]\n  port: 2\n"
      "server:\n  <<: *base\n"
      "copy: *base\n"
      "quoted:\n  '<<': *base\n");
  EXPECT_EQ(s.GetString("redis.host"), "shared");
  EXPECT_EQ(s.GetInt("redis.port"), 2);  // an explicit key overrides the merged ones
  EXPECT_EQ(s.GetInt("redis.db"), 3);
  EXPECT_EQ(s.GetString("server.host"), "shared");
  EXPECT_EQ(s.GetInt("server.port"), 1);  // the earlier of the merged mappings wins
  EXPECT_EQ(s.GetString("copy.host"), "shared");
  EXPECT_EQ(s.Find("quoted.host"), nullptr);  // a quoted "<<" is an ordinary key
  EXPECT_NE(s.Find("quoted.<<"), nullptr);
  // Fatal, because the next line dereferences the result.
  ASSERT_NE(s.Find("redis"), nullptr);
  EXPECT_EQ(s.Find("redis")->map.size(), 3u);  // host, db, port: each key once
}

// The name also becomes the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct FailureCase {
  const char* name;
  const char* yaml;
  const char* error;  // the whole text, or its beginning when it ends in "..."
};

// gtest shows a case by its name rather than by its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The instantiated tests run under the prefix Failures/, so the plain TESTs below that reuse this
// suite name form a separate suite and do not use the fixture.
class ParsingABadFile : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ParsingABadFile, StopsWithTheYamlProblem) {
  const FailureCase& c = GetParam();
  auto r = Settings::Parse(c.yaml);
  ASSERT_FALSE(r.ok());
  std::string want = c.error;
  if (want.size() > 3 && want.substr(want.size() - 3) == "...") {
    want.resize(want.size() - 3);
    EXPECT_EQ(r.error().substr(0, want.size()), want) << r.error();
  } else {
    EXPECT_EQ(r.error(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ParsingABadFile,
    ::testing::Values(FailureCase{"DuplicateKey", "redis:\n  host: a\n  port: 1\n  host: b\n",
                                  "While parsing config: yaml: unmarshal errors:\n"
                                  "  line 4: mapping key \"host\" already defined at line 2"},
                      FailureCase{"DuplicateKeysEachReported", "a: 1\nb: 2\na: 3\nc:\n  'x': 1\n  \"x\": 2\n",
                                  "While parsing config: yaml: unmarshal errors:\n"
                                  "  line 3: mapping key \"a\" already defined at line 1\n"
                                  "  line 6: mapping key \"x\" already defined at line 5"},
                      FailureCase{"TabIndentation", "redis:\n\thost: a\n",
                                  "While parsing config: yaml: line 2: found character that cannot start any token"},
                      FailureCase{"TopLevelList", "- a\n- b\n",
                                  "While parsing config: yaml: unmarshal errors:\n"
                                  "  line 1: the top level must be a mapping, not a list"},
                      FailureCase{"TopLevelScalar", "\n6379\n",
                                  "While parsing config: yaml: unmarshal errors:\n"
                                  "  line 2: the top level must be a mapping, not the scalar \"6379\""},
                      FailureCase{"TopLevelQuotedEmpty", "''\n",
                                  "While parsing config: yaml: unmarshal errors:\n"
                                  "  line 1: the top level must be a mapping, not the scalar \"\""},
                      FailureCase{"UnclosedQuote", "a: 1\nb: \"open\n",
                                  "While parsing config: yaml: line 3: found unexpected end of stream "
                                  "(while scanning a quoted scalar at line 2)"},
                      FailureCase{"MissingColon", "a: 1\nb\nc: 2\n", "While parsing config: yaml: line 3: ..."},
                      FailureCase{"BadUtf8", "a: 1\nb: \xff\n",
                                  "While parsing config: yaml: line 2: invalid leading UTF-8 octet"},
                      FailureCase{"UnknownAlias", "a: *nowhere\n",
                                  "While parsing config: yaml: line 1: unknown anchor 'nowhere' referenced"},
                      FailureCase{"CollectionAsKey", "? [a, b]\n: 1\n",
                                  "While parsing config: yaml: unmarshal errors:\n"
                                  "  line 1: a mapping key must be a scalar, not a list"},
                      FailureCase{"MergeOfAScalar", "a:\n  <<: 5\n",
                                  "While parsing config: yaml: unmarshal errors:\n"
                                  "  line 2: map merge requires map or sequence of maps as the value"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each list names the one before it ten times, so a0 stands for 10 items, a1 for 100 and a8 for
// 10^9, all from nine short lines. The parser has to refuse this before it copies the nodes, since
// expanding them in full would exhaust memory.
TEST(ParsingABadFile, RefusesExcessiveAliasing) {
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Writes ten aliases, with a comma after the first nine and the closing bracket after the
    // last.
    for (int j = 0; j < 10; ++j) laughs += prev + (j < 9 ? ", " : "]\n");
  }
  auto r = Settings::Parse(laughs);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("excessive aliasing"), std::string::npos) << r.error();
}

// Parses on a thread given a 1 MiB stack, the least start-up is promised.
Result<Settings> parseOnSmallStack(const std::string& yaml) {
  // The thread function takes a single pointer, so input and output travel together. The result is
  // optional because it has no value until the thread has run.
  struct Job {
    const std::string* yaml;
    std::optional<Result<Settings>> result;
  } job{&yaml, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 is 1048576 bytes. The size has to be set before the thread is created, as it cannot be
  // changed afterwards.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer that pthread_create takes.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->result = Settings::Parse(*j->yaml);
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_attr_destroy(&attr);
  // job lives in this frame and the thread writes into it, so the join must come before the result
  // is read and before the function returns.
  pthread_join(thread, nullptr);
  return *job.result;
}

// An alias inside n sequences of an anchored node nested 500 deep.
std::string aliasUnder(int n) {
  return "a: &x " + std::string(500, '[') + std::string(500, ']') + "\ndeep: " + std::string(n, '[') + "*x" +
         std::string(n, ']') + "\n";
}

struct DepthCase {
  const char* name;
  std::string yaml;
  int refusedLine;  // 0: accepted
};

TEST(ParsingABadFile, RefusesNestingDeeperThan1000CollectionsWithinASmallStack) {
  using namespace testsupport;
  // The top-level mapping counts as a collection too, so 999 levels under deep make exactly 1000
  // and pass, while 1000 levels make 1001 and fail. The line is that of the level that goes too
  // far: 1001 for block mappings, with one level a line, but 2 for block sequences and 1 for the
  // flow forms. At 300,000 levels a 1 MiB stack has under four bytes for each, so the parser must
  // stop at the limit instead of recursing to the end.
  const DepthCase cases[] = {
      {"block mappings within", DeepBlockMappings(999), 0},
      {"block mappings beyond", DeepBlockMappings(1000), 1001},
      {"block sequences within", DeepBlockSequences(999), 0},
      {"block sequences beyond", DeepBlockSequences(1000), 2},
      {"flow mappings within", DeepFlowMappings(999), 0},
      {"flow mappings beyond", DeepFlowMappings(1000), 1},
      {"flow sequences within", DeepFlowSequences(999), 0},
      {"flow sequences far beyond", DeepFlowSequences(300'000), 1},
      {"alias reaching the limit", aliasUnder(499), 0},
      {"alias beyond the limit", aliasUnder(500), 2},
  };
  for (const DepthCase& c : cases) {
    // The rows share the assertions below, so the trace tells which one failed.
    SCOPED_TRACE(c.name);
    auto r = parseOnSmallStack(c.yaml);
    if (c.refusedLine == 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_NE(r.value().Find("deep"), nullptr);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(),
                "While parsing config: yaml: line " + std::to_string(c.refusedLine) + ": exceeded max depth of 1000");
    }
  }
}

TEST(SettingsCopies, ShareOneTree) {
  Settings a = MustParse("redis:\n  host: h\n");
  Settings b = a;
  // Compares addresses, not contents: both objects must lead to the same node, so copying a
  // Settings does not duplicate its tree.
  EXPECT_EQ(a.Find("redis.host"), b.Find("redis.host"));
  EXPECT_EQ(b.GetString("redis.host"), "h");
  // The settings came from text, so there is no file name to report.
  EXPECT_EQ(b.File(), "");
}

}  // namespace
