// A setting given in whole seconds, within bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "settings/settings.h"

// The setting at name as whole seconds from 1 to max; fallback when it is missing. Any other value
// fails with "NAME: want a whole number of seconds from 1 to MAX, got VALUE".
Result<std::chrono::seconds> SecondsSetting(const Settings& settings, std::string_view name,
                                            std::chrono::seconds fallback, int64_t max);
