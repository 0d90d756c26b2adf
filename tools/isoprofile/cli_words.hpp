// SPDX-License-Identifier: MIT
// The command line's words for the next steps the shared layer names: a
// command to run, an option to give.
#pragma once

#include "next_step.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace cli {

// One step as the tool says it ("isoprofile revert 20270104120000").
std::string words_of(const frontend::Next &next);
// A message with its steps in the tool's words.
std::string said(const std::string &text);
// The same for every text of a JSON value the tool prints.
nlohmann::json said(nlohmann::json j);
// "isoprofile: warning: ..." on the tool's error stream, unless quiet.
void warn(const std::string &text);
// One word for sh that pastes as it is (single quotes, or bash's $'...').
std::string shell_word(const std::string &s);

} // namespace cli
