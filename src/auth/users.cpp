// The credential table `users` from the settings.
#include "auth/users.h"

#include <string_view>

#include "base/quote.h"
#include "settings/settings.h"

namespace auth {
namespace {

// Turns one settings node into the user table, all or nothing: the first bad entry ends the walk
// with an error, and the users gathered so far are dropped. Only the kind of each hash is checked
// here; its shape is left to ParseBcryptHash.
constexpr std::string_view kUsersSetting = "auth.users";

std::string_view kindName(Settings::Node::Kind kind) {
  using Kind = Settings::Node::Kind;
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kText:
      return "text";
    case Kind::kInt:
      return "an integer";
    case Kind::kFloat:
      return "a number";
    case Kind::kBool:
      return "a boolean";
    case Kind::kMap:
      return "a mapping";
    case Kind::kList:
      return "a list";
  }
  // Reached only by a value outside the listed kinds, since each case returns.
  return "not text";
}

}  // namespace

Result<Users> LoadUsers(const Settings& settings) {
  const Settings::Node* node = settings.Find(kUsersSetting);
  // With an empty table decoyCostFor gives 0, so an unknown user is refused without a bcrypt run.
  if (node == nullptr) return Users{};
  if (node->kind != Settings::Node::Kind::kMap) {
    return Result<Users>::Fail(std::string(kUsersSetting) + " must be a mapping of user name to bcrypt hash, not " +
                               std::string(kindName(node->kind)));
  }
  Users users;
  for (const auto& [name, value] : node->map) {
    if (name.empty()) return Result<Users>::Fail(std::string(kUsersSetting) + ": a user name is empty");
    if (value.kind != Settings::Node::Kind::kText) {
      return Result<Users>::Fail(std::string(kUsersSetting) + ": the hash of user " + Quote(name) +
                                 " must be text, not " + std::string(kindName(value.kind)));
    }
    // Should a name come twice, emplace keeps the first hash.
    users.emplace(name, value.text);
  }
  return users;
}

}  // namespace auth
