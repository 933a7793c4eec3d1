// Test support: configurations whose collections nest n levels deep under the key "deep", written
// each way YAML allows (block and flow, mappings and sequences).
#pragma once

#include <string>

namespace testsupport {

// The nth level starts on line n + 1.
inline std::string DeepBlockMappings(int n) {
  std::string out = "deep:\n";
  for (int i = 1; i < n; ++i) out += std::string(i, ' ') + "a:\n";
  return out + std::string(n, ' ') + "a: 1\n";
}

// Every level starts on line 2.
inline std::string DeepBlockSequences(int n) {
  std::string out = "deep:\n";
  for (int i = 0; i < n; ++i) out += "- ";
  return out + "x\n";
}

inline std::string DeepFlowMappings(int n) {
  std::string out = "deep: ";
  for (int i = 0; i < n; ++i) out += "{a: ";
  return out + "1" + std::string(n, '}') + "\n";
}

inline std::string DeepFlowSequences(int n) { return "deep: " + std::string(n, '[') + std::string(n, ']') + "\n"; }

}  // namespace testsupport
