// A setting given in whole seconds: its bounds and the message that names it.
#include "settings/seconds.h"

#include <string>

#include "base/quote.h"

namespace {

// How many characters of a bad value the message quotes.
constexpr std::size_t kQuotedValueRunes = 64;

}  // namespace

Result<std::chrono::seconds> SecondsSetting(const Settings& settings, std::string_view name,
                                            std::chrono::seconds fallback, int64_t max) {
  if (settings.Find(name) == nullptr) return fallback;
  const int64_t seconds = settings.GetInt(name);
  if (seconds < 1 || seconds > max) {
    return Result<std::chrono::seconds>::Fail(std::string(name) + ": want a whole number of seconds from 1 to " +
                                              std::to_string(max) + ", got " +
                                              Quote(settings.GetString(name), kQuotedValueRunes));
  }
  return std::chrono::seconds(seconds);
}
