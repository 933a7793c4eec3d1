// Finding and reading the configuration file in its directory, and the reasons start-up stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

struct SearchCase {
  std::vector<const char*> files;  // each holds "which: <its name>"
  std::vector<const char*> dirs;   // directories that carry a candidate's name
  const char* chosen;
};

// The rows fix the order pair by pair: json before yaml, toml before yml, hcl before dotenv and
// env, ini before the bare name. config.txt and Config.yaml are no candidates, the latter because
// case counts, and a directory with a candidate's name is passed over.
TEST(LoadingSettings, ReadsTheFirstCandidateInSearchOrderWhateverItsExtension) {
  const SearchCase cases[] = {
      {{"config.json", "config.yaml"}, {}, "config.json"},
      {{"config.yaml", "config.yml"}, {}, "config.yaml"},
      {{"config.yml", "config.toml"}, {}, "config.toml"},
      {{"config.ini", "config"}, {}, "config.ini"},
      {{"config.dotenv", "config.env", "config.hcl"}, {}, "config.hcl"},
      {{"config", "config.txt", "Config.yaml"}, {}, "config"},
      {{"config.yaml"}, {"config.json"}, "config.yaml"},
      {{"config"}, {"config.json", "config.yaml"}, "config"},
  };
  for (const SearchCase& c : cases) {
    // A new directory for each row, so files of earlier rows cannot be found.
    TempDir dir;
    // Each file holds its own name, which tells below which one was read. The content is YAML even
    // in config.json, so the extension affects only the order.
    for (const char* name : c.files) dir.WriteFile(name, std::string("which: ") + name + "\n");
    for (const char* name : c.dirs) fs::create_directories(fs::path(dir.path()) / name);
    auto r = Settings::Load(dir.path());
    ASSERT_TRUE(r.ok()) << c.chosen << ": " << r.error();
    EXPECT_EQ(r.value().GetString("which"), c.chosen);
    EXPECT_EQ(r.value().File(), dir.path() + "/" + c.chosen);
  }
}

TEST(LoadingSettings, SkipsACandidateWhoseMetadataCannotBeRead) {
  TempDir dir;
  // The link points to nothing, so following it fails. The search then moves on to config.yaml
  // instead of stopping.
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/config.json");
  dir.WriteFile("config.yaml", "redis:\n  port: '6379'\n");
  auto r = Settings::Load(dir.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().GetInt("redis.port"), 6379);
}

TEST(LoadingSettings, ReadsTheStartUpEdgeCasesFromAFile) {
  TempDir dir;
  // Redis and Host are written with capitals but looked up in lower case below. The numbers come
  // both quoted and bare, and server.host has a key without a value.
  dir.WriteFile("config.yaml",
                "Redis:\n  Host: 127.0.0.1\n  port: \"6379\"\n  db: \"010\"\n  pwd: ''\n"
                "server:\n  port: 0123\n  host:\n"
                "auth:\n  users:\n    Crawler: $2a$10$abc\n");
  auto r = Settings::Load(dir.path());
  ASSERT_TRUE(r.ok()) << r.error();
  const Settings& s = r.value();
  EXPECT_EQ(s.GetString("redis.host"), "127.0.0.1");
  EXPECT_EQ(s.GetInt("redis.port"), 6379);
  // The leading zero makes the text octal: "010" is 1*8 + 0 = 8.
  EXPECT_EQ(s.GetInt("redis.db"), 8);
  EXPECT_EQ(s.GetString("redis.pwd"), "");
  // The bare 0123 is an octal integer, 1*64 + 2*8 + 3 = 83, and GetString returns it in decimal
  // rather than as written.
  EXPECT_EQ(s.GetString("server.port"), "83");
  EXPECT_EQ(s.GetString("server.host"), "");
  // A key without a value counts as absent for Find, while GetString gives an empty text.
  EXPECT_EQ(s.Find("server.host"), nullptr);
  const Settings::Node* users = s.Find("auth.users");
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(users->map.size(), 1u);
  // Lookup ignores case, but the stored key keeps its capital, which matters here because the keys
  // are user names.
  EXPECT_EQ(users->map[0].first, "Crawler");
  EXPECT_EQ(users->map[0].second.text, "$2a$10$abc");
}

// The directory is made absolute and normalised before it is reported: a trailing slash,
// "/../conf/." and a relative path all end up as the same text. Quotes and backslashes in it are
// escaped. A directory that does not exist gives the same message as an empty one.
TEST(LoadingSettings, ReportsAMissingFileWithTheAbsoluteDirectoryQuoted) {
  TempDir dir;
  const std::string plain = dir.path() + "/conf";
  const std::string odd = dir.path() + "/we\"ird\\conf";
  fs::create_directories(plain);
  fs::create_directories(odd);
  struct Case {
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {plain, "Config File \"config\" Not Found in \"[" + plain + "]\""},
      {plain + "/", "Config File \"config\" Not Found in \"[" + plain + "]\""},
      {plain + "/../conf/.", "Config File \"config\" Not Found in \"[" + plain + "]\""},
      {odd, "Config File \"config\" Not Found in \"[" + dir.path() + "/we\\\"ird\\\\conf]\""},
      {dir.path() + "/absent", "Config File \"config\" Not Found in \"[" + dir.path() + "/absent]\""},
  };
  for (const Case& c : cases) {
    auto r = Settings::Load(c.dir);
    ASSERT_FALSE(r.ok()) << c.dir;
    EXPECT_EQ(r.error(), c.error);
  }

  // A relative directory is taken against the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto relative = Settings::Load("./conf");
  // The working directory belongs to the whole process, so it is restored before the assertions,
  // which may leave the test early.
  fs::current_path(before);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "Config File \"config\" Not Found in \"[" + plain + "]\"");
}

TEST(LoadingSettings, ReadsAFileOfUpTo1MiBAndRefusesALargerOne) {
  // The last size allowed, 1048576 bytes, and one byte more.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    TempDir dir;
    const std::string head = "a: 1\n#";
    // The 6 bytes of head, size - 7 letters and the newline add up to exactly size. The letters
    // sit in a YAML comment, so "a" remains the only key.
    dir.WriteFile("config.yaml", head + std::string(size - head.size() - 1, 'x') + "\n");
    auto r = Settings::Load(dir.path());
    if (size <= (1u << 20)) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().GetInt("a"), 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "read " + dir.path() + "/config.yaml: larger than 1048576 bytes");
    }
  }
}

TEST(LoadingSettings, ReportsAnUnreadableFileAsPermissionDenied) {
  TempDir dir;
  dir.WriteFile("config.yaml", "a: 1\n");
  const std::string path = dir.path() + "/config.yaml";
  fs::permissions(path, fs::perms::none);
  // Root can open a file whatever its mode, so the refusal could not be seen there.
  if (std::ifstream(path).good()) GTEST_SKIP() << "this user reads files whatever their mode";
  auto r = Settings::Load(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open " + path + ": permission denied");
}

TEST(LoadingSettings, ReportsABadFileWithTheParsePrefix) {
  TempDir dir;
  dir.WriteFile("config.yaml", "redis:\n  host: a\n  host: b\n");
  auto r = Settings::Load(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "While parsing config: yaml: unmarshal errors:\n  line 3: mapping key \"host\" already defined at line 2");
}

// An empty file is a success, unlike a missing one: keys read as empty text, and File still names
// where the configuration came from.
TEST(LoadingSettings, LoadsAnEmptyFileAsAnEmptyConfiguration) {
  TempDir dir;
  dir.WriteFile("config", "");
  auto r = Settings::Load(dir.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().GetString("redis.host"), "");
  EXPECT_EQ(r.value().File(), dir.path() + "/config");
}

}  // namespace
