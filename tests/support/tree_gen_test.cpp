// SPDX-License-Identifier: MIT
// The generated trees are the tests' own data: the same seed must give the same tree.
#include "sandbox.hpp"
#include "tree_gen.hpp"

#include <gtest/gtest.h>

namespace {
using namespace testsupport;

class TreeGen : public SandboxTest {};

TEST_F(TreeGen, TheSameSeedGivesTheSameTreeAndFigures) {
    Volume &v = volume("HD_a2", 256 * 1024);
    TreeShape shape;
    shape.files = 600;
    shape.folders = 60;
    shape.deep_chain = 12;
    shape.large_sparse = 2;
    shape.four_byte_chars = shape.joliet_specials = shape.control_chars = true;
    const TreeFigures a = make_tree(v / "a", 42, shape);
    const TreeFigures b = make_tree(v / "b", 42, shape);
    make_tree(v / "c", 43, shape);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(600u + 12u + 2u, a.files);
    EXPECT_EQ(60u + 12u, a.folders);
    EXPECT_EQ(tree(v / "a"), tree(v / "b"));
    EXPECT_NE(tree(v / "a"), tree(v / "c"));
    EXPECT_EQ(
        sh("cd " + quote(v / "a") + " && find . -type f -print0 | sort -z | xargs -0 cat | md5sum"),
        sh("cd " + quote(v / "b") +
           " && find . -type f -print0 | sort -z | xargs -0 cat | md5sum"));
    // The figures are what is on disk; the sparse files hold no blocks.
    EXPECT_EQ(std::to_string(a.files) + "\n",
              sh("find " + quote(v / "a") + " -type f -printf x | wc -c"));
    EXPECT_EQ(
        std::to_string(a.bytes) + "\n",
        sh("find " + quote(v / "a") + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'"));
    EXPECT_EQ("12\n",
              sh("find " + quote(v / "a") + " -type d -printf '%d\\n' | sort -n | tail -1"));
    EXPECT_EQ("0\n", sh("find " + quote(v / "a") + " -type f -size +1M -printf '%b\\n' | sort -u"));
}

} // namespace
