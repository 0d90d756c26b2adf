// SPDX-License-Identifier: MIT
#include "words.hpp"
#include "utf8.hpp"

#include <cstdio>
#include <cstring>

namespace frontend {

bool direction_mark(unsigned cp) {
    return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string udf_kept_warning(const IsoImgConf &conf) {
    if (!udf_kept_all_the_same(conf)) return "";
    return setting(Setting::UdfOff) +
           " does not leave UDF out while files of 4 GiB or more are allowed: genisoimage "
           "then writes a UDF file system all the same, so the image will have one (to "
           "leave it out, refuse such files: " +
           setting(Setting::LimitedSizeOff) + ")";
}

std::string visible(const std::string &text, bool keep_lines) {
    std::string out;
    char mark[16];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            // A message's own line breaks begin its indented lines ("\n  "); a
            // name's line feed is shown.
            if (keep_lines && (c == '\t' || (c == '\n' && text.compare(i + 1, 2, "  ") == 0))) {
                // A line feed that ends the text has no two spaces after it, so it is shown as a
                // symbol.
                out.push_back(static_cast<char>(c));
                ++i;
                continue;
            }
            // The symbols for control characters follow their codes from U+2400, with delete apart
            // at U+2421. A line feed, 0x0a, becomes U+240A, written as the bytes E2 90 8A.
            const unsigned symbol = c == 0x7f ? 0x2421 : 0x2400 + c; // three bytes in UTF-8
            out.push_back(static_cast<char>(0xe0 | (symbol >> 12)));
            out.push_back(static_cast<char>(0x80 | ((symbol >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (symbol & 0x3f)));
            ++i;
            continue;
        }
        unsigned cp = 0;
        const size_t len = isoprofile::utf8_decode(text, i, &cp);
        if (len == 0) { // a byte of no character: its value, as git shows it
            snprintf(mark, sizeof mark, "\\x%02X", c);
            out += mark;
            // Only one byte is passed over, so a valid character right after it is still decoded.
            ++i;
            continue;
        }
        // The C1 controls (a terminal may take U+009B for an escape) and the marks.
        if ((cp >= 0x80 && cp <= 0x9f) || direction_mark(cp)) {
            snprintf(mark, sizeof mark, "[U+%04X]", cp);
            out += mark;
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

std::string status_word(int status) {
    switch (status) {
    case ISOPROFILE_STATUS_NEW:
        return "new";
    case ISOPROFILE_STATUS_CREATING:
        return "building";
    case ISOPROFILE_STATUS_BUILT:
        return "built";
    case ISOPROFILE_STATUS_NO_IMAGE:
        return "no image";
    default:
        return status < 0 ? "unreadable" : "status " + std::to_string(status);
    }
}

// The unit is chosen before rounding: 1048575 bytes are below 1 MiB and read "1024 KiB".
std::string human_bytes(uint64_t bytes) {
    char buf[64];
    const double b = static_cast<double>(bytes);
    if (bytes >= (1ull << 30))
        snprintf(buf, sizeof buf, "%.1f GiB", b / (1ull << 30));
    else if (bytes >= (1ull << 20))
        snprintf(buf, sizeof buf, "%.1f MiB", b / (1ull << 20));
    else
        snprintf(buf, sizeof buf, "%.0f KiB", b / 1024);
    return buf;
}

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: 1234567 gets one with 6 and
        // with 3 left, giving 1,234,567. Testing i keeps 123456 from starting with one.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

SizesApart human_bytes_apart(uint64_t first, uint64_t second) {
    SizesApart out{human_bytes(first), human_bytes(second)};
    if (first == second || out.first != out.second) return out;
    // One text for two sizes: the same unit, with more digits.
    const uint64_t larger = first > second ? first : second;
    // The larger size picks the unit for both, so that the two figures can be compared directly.
    const int shift = larger >= (1ull << 30) ? 30 : larger >= (1ull << 20) ? 20 : 10;
    const double unit = static_cast<double>(1ull << shift);
    const char *name = shift == 30 ? "GiB" : shift == 20 ? "MiB" : "KiB";
    char a[64], b[64];
    // 1 GiB and 1 GiB plus 1 MiB both read "1.0 GiB"; they first differ at three digits, as 1.000
    // and 1.001.
    for (int digits = 1; digits <= 6; ++digits) {
        snprintf(a, sizeof a, "%.*f %s", digits, static_cast<double>(first) / unit, name);
        snprintf(b, sizeof b, "%.*f %s", digits, static_cast<double>(second) / unit, name);
        if (strcmp(a, b) != 0) return {a, b};
    }
    // Reached when six digits are not enough, as for 1 GiB and one byte more.
    return {grouped(first) + " bytes", grouped(second) + " bytes"};
}

} // namespace frontend
