// SPDX-License-Identifier: MIT
#include "core/owners.hpp"
#include "isoprofile.h"
#include "support/sandbox.hpp"

#include <cstring>
#include <random>

using isoprofile::HeapText;
using testsupport::quote;
using testsupport::sh;

namespace {

// Tests shell_string_encode in two ways: against fixed expected texts, and by letting real shells
// decode its output. The first tests pin which bytes get a backslash, and the round trip then
// proves that a shell turns each escaped word back into the original bytes. This helper wraps the
// call for both, frees the result and shows a null as "<null>".
std::string enc(const std::string &s) {
    HeapText out(shell_string_encode(s.c_str()));
    return out ? out.get() : "<null>";
}

TEST(ShellEscape, ByteTable) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"/mnt/HD/HD_a2/backup", "/mnt/HD/HD_a2/backup"},
        {"a b", "a\\ b"},
        {"-r", "\\-r"},
        {"UTF-8", "UTF\\-8"},
        {"it's", "it\\'s"},
        {"a\\b", "a\\\\b"},
        {"$(x)", "\\$\\(x\\)"},
        {"a;b", "a\\;b"},
        {"`id`", "\\`id\\`"},
        {"\t", "\\\t"},
        {"\x7f", "\\\x7f"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"%+./:_", "%+./:_"},
        {",=@", "\\,\\=\\@"},
        // A newline is quoted, not backslashed: sh would drop backslash-newline.
        {"a\nb", "a'\n'b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(quote(c.in));
        EXPECT_EQ(c.out, enc(c.in));
    }
    EXPECT_EQ(nullptr, shell_string_encode(nullptr));
}

TEST(ShellEscape, ExactlyTheListedPrintablesGetABackslash) {
    const std::string special = " !\"#$&'()*,-;<=>?@[\\]^`{|}~";
    // Starts at 1 because a zero byte would end the C string. Bytes from 0x80 up are expected
    // bare, which keeps UTF-8 sequences whole.
    for (int c = 0x01; c <= 0xff; ++c) {
        std::string in(1, static_cast<char>(c));
        bool escaped =
            c < 0x20 || c == 0x7f || special.find(static_cast<char>(c)) != std::string::npos;
        if (c == '\n') continue; // quoted instead, see ByteTable
        SCOPED_TRACE(c);
        EXPECT_EQ(escaped ? "\\" + in : in, enc(in));
    }
}

// Runs every case through `printf %s <escaped>` in one script, NUL-separated.
std::vector<std::string> round_trip(const std::string &shell, const std::vector<std::string> &in) {
    std::string script;
    for (const std::string &s : in)
        script += "printf %s " + enc(s) + "; printf '\\000'\n";
    testsupport::write_file("/tmp/roundtrip.sh", script);
    // The output may hold any byte except NUL within a case, so NUL separates the cases without
    // ambiguity.
    std::string out = sh(shell + " /tmp/roundtrip.sh");
    std::vector<std::string> parts;
    size_t start = 0;
    // A case counts only once its NUL has arrived; output cut off in the middle of one shows up as
    // a missing part.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\0') {
            parts.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

class ShellRoundTrip : public testsupport::SandboxTest,
                       public ::testing::WithParamInterface<const char *> {};

TEST_P(ShellRoundTrip, EveryByteAndRandomStringsComeBackUnchanged) {
    std::vector<std::string> cases;
    // The x behind the byte shows whether the escaped byte swallows or changes its neighbour.
    for (int c = 0x01; c <= 0xff; ++c)
        cases.push_back(std::string(1, static_cast<char>(c)) + "x");
    // A new seed each run; it is printed on failure so that the same strings can be generated
    // again.
    unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    for (int i = 0; i < 500; ++i) {
        // One to 40 characters, each from 1 to 255, so no NUL gets in.
        std::string s(1 + rng() % 40, ' ');
        for (char &ch : s)
            ch = static_cast<char>(1 + rng() % 255);
        cases.push_back(s);
    }
    cases.push_back("-");
    cases.push_back("\n\n");
    cases.push_back("a\\\nb");
    std::vector<std::string> got = round_trip(GetParam(), cases);
    // The counts must agree before the loop below may index both lists.
    ASSERT_EQ(cases.size(), got.size()) << "seed " << seed;
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(cases[i], got[i]) << "seed " << seed << ", case " << i << ": " << quote(cases[i]);
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellRoundTrip, ::testing::Values("/bin/sh", "bash"));

} // namespace
