// SPDX-License-Identifier: MIT
// The parts of a split made as profiles "<name> k of N": each part's staging
// tree filled with its entries (folders and links as the source's) and the
// set's index, saved, and sized by genisoimage; none is kept unless all are.
// Beside it, the sizer of candidate discs by genisoimage's dry run, in a
// private profile, for what the arithmetic does not count.
#pragma once

#include "catalogue.hpp"
#include "recovery.hpp"
#include "split.hpp"
#include "split_plan.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace frontend {

// What a split reads of its source profile.
struct SplitSource {
    std::string name; // the image name, the set's name
    Config opts;
    std::string tree; // the staging tree
};

// A set as the plan makes it: its discs' names and entries, and their files.
struct DiscSet {
    std::string name;
    size_t parts = 0;                            // discs of entries
    std::vector<std::string> disc_names;         // every disc, the recovery disc last
    std::vector<std::vector<std::string>> items; // each part's entries, by name
    std::vector<std::vector<SetFile>> files;     // each part's files, with recovery data
    std::vector<SetFile> all_files() const;
};

// A disc's share of the recovery data, in bytes.
uint64_t recovery_share(const SplitResult &r, size_t k);

// Each candidate disc sized by genisoimage's dry run, in a private profile with
// the source's options whose tree holds one candidate at a time: for links kept
// as links, which the arithmetic does not count.
class DryRunSizer : public DiscSizer {
  public:
    DryRunSizer(const SplitSource &src, const std::string &size, const PlanTree &t,
                const std::string &index);
    ~DryRunSizer() override;
    uint64_t image_bytes(const std::vector<int> &items) override;

  private:
    struct Trial;
    std::unique_ptr<Trial> trial_;
};

// The parts made and sized into r->discs, with the recovery data r->recovery plans.
// stopped (may be empty) is asked between the steps: kInterrupted, nothing kept.
void make_parts(const IsoImgInfo &source, const SplitSource &src, const std::string &size,
                const PlanTree &t, const SplitPlan &plan, const DiscSet &set, SplitResult *r,
                const std::function<bool()> &stopped);

} // namespace frontend
