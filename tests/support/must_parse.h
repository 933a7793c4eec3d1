// Test support: settings from a YAML text that must parse; a parse error fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"

namespace testsupport {

inline Settings MustParse(const std::string& yaml) {
  auto r = Settings::Parse(yaml);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : Settings{};
}

}  // namespace testsupport
