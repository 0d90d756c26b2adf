// SPDX-License-Identifier: MIT
// Escaping of texts for one unquoted shell word (shell_string_encode).
#pragma once

#include "../core/owners.hpp"

namespace isoprofile {

// The escaped form of a text for one unquoted shell word; null for a null text
// or when memory runs out.
HeapText escaped(const char *text);

} // namespace isoprofile
