// Quoting of outside text for log lines and error messages: the result stays on one line and
// shows exactly which bytes were received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Decodes one UTF-8 sequence at the front of s (not empty): its code point and width. A byte that
// starts no valid sequence (bad lead byte, cut short, overlong, surrogate, beyond U+10FFFF) yields
// -1 with a width of 1.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s);

// The number of code points in s, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// s in double quotes, with the quote, the backslash and everything that would not print as
// itself escaped (\n, \t, \xNN for bytes outside valid UTF-8 and ASCII controls, \uNNNN or
// \UNNNNNNNN for other non-printing code points). Only the first maxRunes code points are quoted.
std::string Quote(std::string_view s, std::size_t maxRunes = std::string_view::npos);
