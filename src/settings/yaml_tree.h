// Building the settings tree from YAML text with libyaml's event API: plain scalars typed by the
// configuration rules, duplicate keys, anchors, aliases and merges checked.
#pragma once

#include <string_view>

#include "base/result.h"
#include "settings/settings.h"

// The root mapping of the first document, or the error text (without "While parsing config: ").
// Syntax problems stop at once; structural ones (duplicate keys, bad merges, complex keys) are
// reported together, one a line.
Result<Settings::Node> BuildYamlTree(std::string_view yaml);
