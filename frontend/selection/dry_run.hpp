// SPDX-License-Identifier: MIT
// genisoimage's dry run of a profile, run by the front ends themselves: the
// figure LIB_Get_Iso_Image_Size gives (the same walk first, the same options,
// the same command and arithmetic), with genisoimage's own words kept from the
// same run, and running in the background while other work goes on.
#pragma once

#include "isoprofile.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace frontend {

class DryRun {
  public:
    // Makes the dry run's command (the library's calls are made here, in the
    // caller's thread). keep_errors: genisoimage's standard error is read for
    // failed(); without it it goes where the library sends it, nowhere.
    DryRun(const IsoImgInfo &info, bool keep_errors);
    ~DryRun();
    DryRun(const DryRun &) = delete;
    DryRun &operator=(const DryRun &) = delete;

    // Starts it, once the launch's walk of the staging tree has passed it
    // (confined); a tree it refuses gets no dry run and no estimate, as from
    // the library. Makes no call of the library: any thread may start it.
    void start(bool confined);
    // Walks the staging tree as the library does (in a few threads), then starts.
    void start();

    // Waits for the end: the estimate in kilobytes (1000 bytes), 0 when the dry
    // run gave none, exactly as LIB_Get_Iso_Image_Size.
    uint64_t kilobytes();
    // Why kilobytes() is 0, in words: genisoimage's error lines when it ran.
    std::string failed();

  private:
    void finish();
    const IsoImgInfo info_;
    bool keep_errors_;
    std::string command_;
    bool options_ = false, confined_ = false;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool done_ = false;
    std::string errors_;
    int status_ = -1;
    uint64_t kb_ = 0;
};

} // namespace frontend
