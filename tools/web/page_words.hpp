// SPDX-License-Identifier: MIT
// The page's words for the next steps the shared layer names: the button to
// press, the field to set.
#pragma once

#include "next_step.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace web {

std::string words_of(const frontend::Next &next);
// A message with its steps in the page's words.
std::string said(const std::string &text);
// The same for every text of a reply.
nlohmann::json said(nlohmann::json j);

} // namespace web
