// Strict standard base64 decoding of the Basic credential text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// Standard alphabet, "=" padding required, CR and LF skipped anywhere; nullopt for any other
// character, a misplaced or missing "=", or an incomplete last group. Left-over low bits of the
// last group are ignored, not refused.
std::optional<std::string> DecodeBase64(std::string_view text);

// The same decoding into out (cleared first, its storage reused); false where DecodeBase64 gives
// nullopt, with out then holding an unspecified prefix.
bool DecodeBase64Into(std::string_view text, std::string& out);

}  // namespace auth
