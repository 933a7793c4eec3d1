// Compact JSON text writing with the service's escaping rules (<, >, & and U+2028/9 escaped,
// each invalid UTF-8 byte written as \ufffd).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);

// Appends s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
void AppendValidUtf8(std::string& out, std::string_view s);

// Appends tokens with commas and colons in place; the caller keeps the nesting right.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Raw(std::string_view jsonText);  // an already encoded value

 private:
  void beforeValue();
  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

}  // namespace json
