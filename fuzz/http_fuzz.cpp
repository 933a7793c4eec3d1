// Fuzz target for the bytes a client sends: request reading (header block, fields, bodies,
// pipelining), the target's path and query, and path decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_reader.h"

namespace {

// Small limits, so the fuzzer reaches them.
constexpr std::size_t kMaxHeaderBytes = 2048;
constexpr std::size_t kMaxBodyBytes = 512;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads every request in input, offered step bytes at a time as a socket would deliver them, and
// returns a summary of what was read; the summary must not depend on step.
std::string readAll(std::string_view input, std::size_t step) {
  http::RequestReader reader(kMaxHeaderBytes, kMaxBodyBytes);
  std::string summary;
  std::string pending;
  std::size_t offered = 0;
  reader.Reset();
  for (;;) {
    std::size_t used = 0;
    http::RequestReader::Status status = reader.Feed(pending, used);
    check(used <= pending.size());
    pending.erase(0, used);
    if (status == http::RequestReader::Status::kNeedMore) {
      if (offered == input.size()) break;
      std::size_t take = std::min(step, input.size() - offered);
      pending.append(input.substr(offered, take));
      offered += take;
      continue;
    }
    summary += std::to_string(static_cast<int>(status));
    if (status != http::RequestReader::Status::kDone) return summary;

    check(!reader.Method().empty() && !reader.Target().empty());
    summary += ' ';
    summary += reader.Method();
    summary += ' ';
    summary += reader.Target();
    for (const http::Field& f : reader.Fields()) {
      check(!f.name.empty());
      check(f.value.find_first_of("\r\n") == std::string_view::npos);
      check(f.value.empty() || (f.value.front() != ' ' && f.value.back() != ' '));
      summary += '|';
      summary += f.name;
      summary += ':';
      summary += f.value;
    }
    summary += '\n';

    std::string_view rawPath, rawQuery;
    if (http::SplitTarget(reader.Method(), reader.Target(), rawPath, rawQuery)) {
      std::string_view t = reader.Target();
      check(rawPath.empty() || (rawPath.data() >= t.data() && rawPath.data() + rawPath.size() <= t.data() + t.size()));
      check(rawQuery.size() < t.size() || rawQuery.empty());
      std::string decoded;
      if (http::DecodePath(rawPath, decoded)) check(decoded.size() <= rawPath.size());
    }
    reader.Reset();
  }
  summary += "more";
  return summary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest is cut into reads.
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string whole = readAll(input, input.size() + 1);
  std::string pieces = readAll(input, step);
  // Beast charges a chunk's size against the body limit each time it re-reads a chunk line whose
  // extension is still incomplete, so such a (malformed) line can end in the body limit when it
  // arrives in pieces: when either run ends there, only the requests before the last are compared.
  auto lastLine = [](const std::string& s) {
    std::size_t i = s.rfind('\n');
    return i == std::string::npos ? s : s.substr(i + 1);
  };
  auto dropLastLine = [](std::string& s) {
    std::size_t i = s.rfind('\n');
    s.erase(i == std::string::npos ? 0 : i + 1);
  };
  const std::string bodyLimit = std::to_string(static_cast<int>(http::RequestReader::Status::kBodyTooLarge));
  if (lastLine(whole) == bodyLimit || lastLine(pieces) == bodyLimit) {
    dropLastLine(whole);
    dropLastLine(pieces);
  }
  check(pieces == whole);
  return 0;
}
