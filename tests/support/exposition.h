// Test support: reading one sample out of a Prometheus text exposition.
#pragma once

#include <string>

namespace testsupport {

// The value of one series ("name{labels}") in an exposition, or "absent".
inline std::string Sample(const std::string& text, const std::string& series) {
  const std::string prefix = "\n" + series + " ";
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "absent";
  const std::size_t begin = at + prefix.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

}  // namespace testsupport
