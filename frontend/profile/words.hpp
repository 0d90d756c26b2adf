// SPDX-License-Identifier: MIT
// The words both front ends show alike: names made visible, status words,
// sizes. The next steps a message names are worded by each front end (next_step.hpp).
#pragma once

#include "isoprofile.h"
#include "next_step.hpp"
#include "options.hpp"

#include <cstdint>
#include <string>

namespace frontend {

// A name or message as a terminal or page may show it without being fooled:
// control characters as their visible symbols (U+2400...), and the characters
// that change the direction of text (U+202E ...) and the C1 controls as
// [U+202E], and a byte that is no part of a UTF-8 character as \xNN. With
// keep_lines a message keeps its tabs and the line breaks that begin its indented
// lines ("\n  ").
std::string visible(const std::string &text, bool keep_lines = false);
// The characters that change the direction of the text after them: ALM, LRM,
// RLM, LRE..RLO and LRI..PDI.
bool direction_mark(unsigned cp);

// What to say of options that leave UDF out but allow such files; empty otherwise.
std::string udf_kept_warning(const IsoImgConf &conf);

std::string status_word(int status);
// Sizes are shown in IEC units computed as such: "1.2 GiB", "650.0 MiB", "512 KiB".
std::string human_bytes(uint64_t bytes);
// Two sizes in one unit, with as many digits as it takes to tell them apart
// ("4.38 GiB" against "4.37 GiB"; bytes where no fraction of the unit does), for
// a refusal that compares them.
struct SizesApart {
    std::string first, second;
};
SizesApart human_bytes_apart(uint64_t first, uint64_t second);
// A count with its thousands grouped: "6,492".
std::string grouped(uint64_t n);
// The library's sizes are in kilobytes of 1000 bytes.
inline uint64_t bytes_of_kb(uint64_t kb) {
    return kb * 1000;
}

} // namespace frontend
