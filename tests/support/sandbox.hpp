// SPDX-License-Identifier: MIT
// Test fixtures: tmpfs volumes under /mnt/HD, a clean /tmp, and file helpers that
// say what differs. Only usable inside tests/support/sandbox.sh.
#pragma once

#include "isoprofile.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// MAC text of the sandbox's egiga0.
std::string sandbox_mac();

// A tmpfs volume /mnt/HD/<name> of the given size, unmounted when destroyed.
class Volume {
  public:
    Volume(std::string name, unsigned long long size_kib);
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Mounts a volume for the rest of the test.
    Volume &volume(const std::string &name, unsigned long long size_kib = 64 * 1024);

  private:
    std::vector<std::unique_ptr<Volume>> volumes_;
};

// Empties the sandbox's /tmp, but for the entry named keep. Directories bound in
// from the host (a checkout under the host's /tmp) are other file systems and
// are never entered.
void clean_tmp(const std::string &keep = "");

// Files.
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);
// A scripted stand-in for a command, /tmp/fakebin/<name>: "#!/bin/sh\n" + body.
// With before_path, PATH becomes /tmp/fakebin followed by before_path.
void fake_command(const std::string &name, const std::string &body,
                  const std::string &before_path = "");
bool exists(const std::string &path);
// Sets a file's (or a link's own) access and modification times, instead of waiting
// for the clock to move.
void set_mtime(const std::string &path, time_t when);
bool is_dir(const std::string &path);
std::string link_target(const std::string &path);           // "" when not a link
std::vector<std::string> list_dir(const std::string &path); // sorted, without . and ..
// Every entry below root as "rel" (dirs end in "/", links "rel -> target"), sorted.
std::vector<std::string> tree(const std::string &root);

// Everything left to read from a descriptor (a pipe from a child), which is closed.
std::string read_all(int fd);

// Runs a shell command, returns its standard output; *status gets the exit status.
std::string sh(const std::string &cmd, int *status = nullptr);
// A text as one single-quoted shell word.
std::string quote(const std::string &text);

// Polls pred every few milliseconds until it holds or the deadline passes.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Runs body in a child whose root file system is a fresh tmpfs of its own (with
// /usr read-only, /dev and the volumes under /mnt bound in), so that a fault
// writing to "/" writes there and not to the host. Returns body's result, or -99
// when the root could not be made; *root_entries gets what "/" held afterwards.
int in_private_root(const std::function<int()> &body, std::vector<std::string> *root_entries);

// A profile directory made by hand: config with the given options and a staging tree.
IsoImgInfo make_profile(const std::string &volume_path, const std::string &stamp,
                        const std::string &image_name, const std::string &dest);

} // namespace testsupport
