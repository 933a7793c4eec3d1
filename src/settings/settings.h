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

#include "base/result.h"

class Settings {
 public:
  // A YAML value as loaded. Plain scalars are typed by the configuration rules; quoted, block and
  // !!str-tagged ones are text; other tags are ignored. A plain integer beyond int64 is a kFloat.
  // Aliases are copies of their anchored node; "<<" merges mappings, explicit keys winning. Of keys
  // that fold alike, the later one in the file wins (letters fold in ASCII only).
  struct Node {
    enum class Kind { kNull, kText, kInt, kFloat, kBool, kMap, kList };
    Kind kind = Kind::kNull;
    std::string text;  // any scalar: the value as written (for kText, the string itself)
    int64_t i = 0;
    double f = 0;
    bool b = false;
    // Map entries in file order; key as written (lookups fold it to lower case).
    std::vector<std::pair<std::string, Node>> map;
    std::vector<Node> list;

    // Defined in the source: a member vector of pairs holding the still incomplete Node must not be
    // instantiated inside the class (clang with libstdc++ refuses it); copying and destroying do
    // not recurse, however deep the tree.
    Node();
    ~Node();
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;
  };

  // Searches dir for "config" with the extensions in order (then no extension), reads the first
  // that exists and is not a directory, parses it as YAML. That file must be a regular one of at
  // most 1 MiB. Fails with the reason that start-up prints: "Config File \"config\" Not Found in
  // \"[dir]\"", the operation and the path with the system's text, "not a regular file" or
  // "larger than 1048576 bytes", or "While parsing config: yaml: ...".
  static Result<Settings> Load(const std::filesystem::path& dir);
  // Parses YAML text directly (the file's content); fails with "While parsing config: yaml: ...".
  // Only the first document counts; an empty one is an empty configuration. Nesting deeper than
  // 1000 collections, aliases included, is refused ("exceeded max depth of 1000"). Duplicate keys (as
  // written), a top level that is not a mapping and bad merges are reported together, one a line.
  static Result<Settings> Parse(std::string_view yaml);

  // The node at a dotted name, or nullptr when missing (null counts as missing). At each mapping the
  // longest leading run of parts that is a key is tried first, then shorter ones.
  const Node* Find(std::string_view dotted) const;
  // Read as text / integer; the missing value ("" / 0) when missing or unconvertible. A float reads
  // as its shortest fixed-point text, or truncated (saturating; NaN is 0). Text reads as an integer
  // after a fraction of only zeros is dropped, by its base prefix (0x, 0o, 0b, bare 0 for octal),
  // with underscores allowed only between digits; beyond int64 it is unconvertible.
  std::string GetString(std::string_view dotted) const;
  int64_t GetInt(std::string_view dotted) const;

  // The file that was read ("" after Parse).
  const std::string& File() const { return file_; }

 private:
  std::shared_ptr<const Node> root_;
  std::string file_;
};
