// Filling the credential table from auth.users: names keep their case, and a broken table stops
// start-up with a reason that names the user.
#include <gtest/gtest.h>

#include <string>

#include "auth/users.h"
#include "settings/settings.h"

namespace {

// Parses short YAML texts into Settings, passes them to auth::LoadUsers and compares the resulting
// table or the exact error text. Texts that must load go through mustLoad, while the refusal test
// does both steps itself, so a YAML syntax error cannot pass for a refusal by LoadUsers. The hash
// is only carried through as text and no password is checked.
constexpr const char* kHash = "$2y$04$UiZZjHlTapEZqBl6D.zW0.O0SW/c5UQMTm9Lnj56374WP28OzG3kO";

// Returns a value, so it cannot use ASSERT. It records the failure with EXPECT and returns an
// empty table, which means a text that does not load fails the test even where an empty table is
// expected.
auth::Users mustLoad(const std::string& yaml) {
  const auto settings = Settings::Parse(yaml);
  EXPECT_TRUE(settings.ok()) << (settings.ok() ? "" : settings.error());
  if (!settings.ok()) return {};
  const auto users = auth::LoadUsers(settings.value());
  EXPECT_TRUE(users.ok()) << yaml << "\n" << (users.ok() ? "" : users.error());
  return users.ok() ? users.value() : auth::Users{};
}

// The section keys are written "Auth" and "Users" here and in lower case elsewhere, so their case
// does not matter, while that of the user names does. The quotes keep "123" a string.
TEST(LoadUsers, KeepsUserNamesAsWrittenAndHashesAsText) {
  const auth::Users users =
      mustLoad(std::string("Auth:\n  Users:\n") + "    Alice: " + kHash + "\n" + "    bob: '" + kHash + "'\n" +
               "    \"Carol Smith\": \"not a hash at all\"\n" + "    \"123\": \"x\"\n");
  const auth::Users want = {{"Alice", kHash}, {"bob", kHash}, {"Carol Smith", "not a hash at all"}, {"123", "x"}};
  EXPECT_EQ(users, want);
  // Equality compares the stored names. This also shows that lookup by name is case-sensitive.
  EXPECT_EQ(users.count("alice"), 0u);
}

TEST(LoadUsers, MissingOrEmptyTableIsEmpty) {
  const char* cases[] = {
      "",
      "redis:\n  host: localhost\n",
      "auth:\n  other: 1\n",
      "auth:\n  users:\n",
      "auth:\n  users: ~\n",
      "auth:\n  users: {}\n",
  };
  for (const char* yaml : cases) EXPECT_TRUE(mustLoad(yaml).empty()) << yaml;
}

// Values are not converted to text: a number, boolean or null as a hash is an error. The last row
// has a valid user before the empty name, and the whole table is still refused.
TEST(LoadUsers, RefusesABrokenTable) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"auth:\n  users: alice\n", "auth.users must be a mapping of user name to bcrypt hash, not text"},
      {"auth:\n  users:\n    - alice\n", "auth.users must be a mapping of user name to bcrypt hash, not a list"},
      {"auth:\n  users:\n    bob: 123\n", "auth.users: the hash of user \"bob\" must be text, not an integer"},
      {"auth:\n  users:\n    bob: 1.5\n", "auth.users: the hash of user \"bob\" must be text, not a number"},
      {"auth:\n  users:\n    bob: true\n", "auth.users: the hash of user \"bob\" must be text, not a boolean"},
      {"auth:\n  users:\n    bob:\n", "auth.users: the hash of user \"bob\" must be text, not null"},
      {"auth:\n  users:\n    bob: {a: b}\n", "auth.users: the hash of user \"bob\" must be text, not a mapping"},
      {"auth:\n  users:\n    Bo\"b: [x]\n", "auth.users: the hash of user \"Bo\\\"b\" must be text, not a list"},
      {std::string("auth:\n  users:\n    alice: ") + kHash + "\n    \"\": " + kHash + "\n",
       "auth.users: a user name is empty"},
  };
  for (const Case& c : cases) {
    const auto settings = Settings::Parse(c.yaml);
    // Stops the test here, because value() below needs a successful parse.
    ASSERT_TRUE(settings.ok()) << c.yaml << (settings.ok() ? "" : settings.error());
    const auto users = auth::LoadUsers(settings.value());
    ASSERT_FALSE(users.ok()) << c.yaml;
    EXPECT_EQ(users.error(), c.error) << c.yaml;
  }
}

}  // namespace
