// The credential table `users`: user name to bcrypt hash, loaded from the settings at start-up.
#pragma once

#include <string>
#include <unordered_map>

#include "base/result.h"

class Settings;

namespace auth {

// User name (case kept) to bcrypt hash.
using Users = std::unordered_map<std::string, std::string>;

// Fills the table from auth.users. Missing (or null) gives an empty table. A broken table stops
// start-up: auth.users that is not a mapping, an empty user name, or a hash that is not text
// (numbers, booleans, null, mappings and lists are not).
Result<Users> LoadUsers(const Settings& settings);

}  // namespace auth
