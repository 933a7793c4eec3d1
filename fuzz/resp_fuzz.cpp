// Fuzz target: arbitrary bytes, fed in arbitrary pieces, through the reply reader and its conversions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/quote.h"
#include "redis/resp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte's low bits pick the piece size, so replies also arrive split at every kind of boundary.
  const std::size_t piece = data[0] % 16 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  redis::resp::Reader reader;
  // Bit 4 of the first byte packs arrays, as a pipelined connection's reader does.
  reader.PackArrays((data[0] & 0x10) != 0);
  for (std::size_t offset = 0; offset < length; offset += piece) {
    const std::size_t n = offset + piece <= length ? piece : length - offset;
    reader.Feed(bytes + offset, n);
    for (;;) {
      const auto status = reader.Next();
      if (status == redis::resp::Reader::Status::kIncomplete) break;
      if (status == redis::resp::Reader::Status::kMalformed) {
        (void)reader.Error();
        continue;
      }
      redis::resp::Reply copy = reader.Reply();
      (void)redis::resp::HeaderLine(copy);
      (void)redis::resp::TakeFieldValues(copy);
      (void)redis::resp::TakeString(reader.Reply());
    }
  }
  (void)Quote(std::string(bytes, length), data[0]);
  return 0;
}
