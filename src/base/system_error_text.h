// System error texts in the lower-case style that error messages and logs use ("connection
// refused", "address already in use"), whichever library produced them.
#pragma once

#include <string>

// text with its first letter in lower case (ASCII only; other text is left as it is).
std::string LowerFirst(std::string text);
