// The settings: one YAML file found under ./conf, keys folded to lower case, looked up by dotted
// names (longest leading run first), read as text or integer by the configuration's rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

class Settings {
 public:
  // A YAML value as loaded. Plain scalars are typed by the configuration rules; quoted are text.
  struct Node {
    enum class Kind { Null, Text, Int, Float, Bool, Map, List };
    Kind kind = Kind::Null;
    std::string text;  // Text: the string as written
    int64_t i = 0;
    double f = 0;
    bool b = false;
    // Map entries in file order; key as written (lookups fold it to lower case).
    std::vector<std::pair<std::string, Node>> map;
    std::vector<Node> list;
  };

  // Searches dir for "config" with the extensions in order (then no extension), reads the first
  // that exists and is not a directory, parses it as YAML. Fails with the reason that start-up
  // prints: "Config File \"config\" Not Found in \"[dir]\"", the system's text naming the
  // operation and the path, or "While parsing config: yaml: ...".
  static Result<Settings> Load(const std::filesystem::path& dir);
  // Parses YAML text directly (the file's content).
  static Result<Settings> Parse(std::string_view yaml);

  // The node at a dotted name, or nullptr when missing (null counts as missing).
  const Node* Find(std::string_view dotted) const;
  // Read as text / integer; the missing value ("" / 0) when missing or unconvertible.
  std::string GetString(std::string_view dotted) const;
  int64_t GetInt(std::string_view dotted) const;

  // The file that was read ("" after Parse).
  const std::string& file() const { return file_; }

 private:
  std::shared_ptr<const Node> root_;
  std::string file_;
};
