// SPDX-License-Identifier: MIT
// Next steps as data inside a message, and each front end's words for them:
// the command line's commands, the page's buttons and fields.
#include "../../tools/isoprofile/cli_words.hpp"
#include "../../tools/web/page_words.hpp"
#include "failure.hpp"
#include "next_step.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using frontend::Next;
using frontend::Setting;
using frontend::Step;

IsoImgInfo profile(uint64_t id, const std::string &dir) {
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    info.profileId = id;
    snprintf(info.profilePath, sizeof info.profilePath, "%s", dir.c_str());
    return info;
}

TEST(NextSteps, TravelAsDataWhateverTheNamesHold) {
    const std::string names[] = {"plain",
                                 "a b/it's \"so\"",
                                 "line\nfeed\ttab",
                                 std::string("markers \x1d\x1e\x1f inside"),
                                 "\xff\xfe not UTF-8",
                                 ""};
    const IsoImgInfo info = profile(20270104120000ull, "/mnt/HD/HD_a2/.systemfile/isodata/p");
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string text = "before " + frontend::rename_step(&info, name, name + "2") +
                                 " middle " + frontend::setting(Setting::UdfOff) + " after";
        const std::vector<Next> steps = frontend::next_steps(text);
        ASSERT_EQ(2u, steps.size());
        EXPECT_EQ(Step::RenameEntry, steps[0].step);
        EXPECT_FALSE(steps[0].is_setting);
        EXPECT_EQ(info.profileId, steps[0].profile_id);
        EXPECT_EQ(info.profilePath, steps[0].profile_dir);
        EXPECT_EQ(name, steps[0].path);
        EXPECT_EQ(name + "2", steps[0].new_name);
        EXPECT_TRUE(steps[1].is_setting);
        EXPECT_EQ(Setting::UdfOff, steps[1].setting);
        EXPECT_FALSE(steps[1].has_profile());
        // The text around the steps stays as it was.
        EXPECT_EQ("before <1> middle <2> after", frontend::worded(text, [](const Next &n) {
                      return n.is_setting ? std::string("<2>") : std::string("<1>");
                  }));
    }
    // A failure gives its steps as data.
    const frontend::Failure f{frontend::kMissing,
                              "gone (" + frontend::step(Step::Revert, &info) + ")"};
    ASSERT_EQ(1u, f.next().size());
    EXPECT_EQ(Step::Revert, f.next()[0].step);
    EXPECT_EQ("no steps here", cli::said(std::string("no steps here")));
    // A marker without its end is no step: shown as it is, and the steps after it
    // are still worded.
    const std::string cut = frontend::step(Step::Check).substr(0, 5);
    EXPECT_TRUE(frontend::next_steps("x" + cut).empty());
    EXPECT_EQ("x" + cut + " \u201cCheck\u201d",
              web::said("x" + cut + " " + frontend::step(Step::Check)));
    // A name made to look like a step (every byte of one, but this process's
    // key) stays the name it is.
    std::string forged = frontend::step(Step::Delete, &info);
    forged.replace(1, 16, std::string(16, '0'));
    EXPECT_TRUE(frontend::next_steps("entry " + forged).empty());
    EXPECT_EQ("entry " + forged, cli::said("entry " + forged));
}

// Every step and setting, in both front ends' words.
TEST(NextSteps, EachFrontEndSaysThemItsOwnWay) {
    const IsoImgInfo info = profile(20270104120000ull, "/mnt/HD/HD_a2/.systemfile/isodata/p");
    const struct {
        std::string text, cli, page;
    } cases[] = {
        {frontend::step(Step::Revert, &info), "isoprofile revert 20270104120000",
         "\u201cRevert to saved\u201d"},
        {frontend::step(Step::Oversize, &info), "isoprofile build 20270104120000 --oversize",
         "tick \u201cBuild even if it does not fit the disc\u201d"},
        {frontend::step(Step::ListCharsets), "; see: iconv -l", ""},
        {frontend::step(Step::Show, &info), " (see: isoprofile show 20270104120000)", ""},
        {frontend::remove_step(&info, "a b/it's"),
         "isoprofile remove 20270104120000 'a b/it'\\''s'",
         "\u201cRemove\u201d it in the selection"},
        {frontend::rename_step(nullptr, "x\ny", "z"), "isoprofile rename $'x\\x0ay' 'z'",
         "\u201cRename\u201d it to \u201cz\u201d"},
        {frontend::step(Step::FollowBuild, &info), "isoprofile status 20270104120000 --wait",
         "its progress bar on this page"},
        {frontend::setting(Setting::FollowLinksOff), "--no-follow-links",
         "\u201cStore the files links point to\u201d not ticked"},
        // The split refusal of an entry larger than any disc.
        {frontend::step(Step::Remove) + " or " + frontend::step(Step::LargerDisc),
         "take it out of the selection (isoprofile remove) or choose a larger disc (--size)",
         "take it out of the selection (\u201cRemove\u201d) or choose a larger disc in the "
         "settings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cli);
        EXPECT_EQ(c.cli, cli::said(c.text));
        EXPECT_EQ(c.page, web::said(c.text));
    }
    // The page never shows a command line, for any step or setting.
    for (int s = 0; s <= static_cast<int>(Step::SplitWithRecovery); ++s) {
        const std::string page = web::said(frontend::step(static_cast<Step>(s), &info));
        EXPECT_EQ(std::string::npos, page.find("isoprofile")) << s << ": " << page;
        EXPECT_EQ(std::string::npos, page.find("--")) << s << ": " << page;
        EXPECT_FALSE(cli::said(frontend::step(static_cast<Step>(s), &info)).empty()) << s;
    }
    for (int s = 0; s <= static_cast<int>(Setting::LimitedSizeOff); ++s) {
        const std::string page = web::said(frontend::setting(static_cast<Setting>(s)));
        EXPECT_EQ(std::string::npos, page.find("--")) << s << ": " << page;
        EXPECT_EQ(0u, cli::said(frontend::setting(static_cast<Setting>(s))).rfind("--", 0)) << s;
    }
    // A reply's texts are worded wherever they sit; its numbers stay numbers.
    const nlohmann::json reply = {
        {"error", {{"message", "x " + frontend::step(Step::Check)}, {"result", -2}}},
        {"list", {1, true, frontend::step(Step::Delete)}}};
    const nlohmann::json worded = web::said(reply);
    EXPECT_EQ("x \u201cCheck\u201d", worded["error"]["message"]);
    EXPECT_EQ(-2, worded["error"]["result"]);
    EXPECT_EQ(nlohmann::json({1, true, "\u201cDelete\u201d"}), worded["list"]);
}

} // namespace
