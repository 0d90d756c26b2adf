// SPDX-License-Identifier: MIT
// The tool's subcommands: one options record and one function each. main.cpp
// binds the command line to the records; the functions do the work and report
// failures as Failure.
#pragma once

#include "cli_words.hpp"
#include "isoprofile.h"
#include "operations.hpp"
#include "selection.hpp"

#include <string>
#include <vector>

namespace cli {

// The front-end layer the tool shares with the web back end.
using namespace frontend;

// create NAME / copy PROFILE NEWNAME (CreateOptions: see operations.hpp).
int create(const CreateOptions &o);
int copy(const std::string &source_ref, const CreateOptions &o);

// add PROFILE SOURCE...
struct AddOptions {
    std::string profile;
    std::vector<std::string> sources;
    bool replace = false, keep_all = false;
};
int add(const AddOptions &o);

// show PROFILE [PATH] [--json]; remove PROFILE PATH...; rename PROFILE PATH NEWNAME;
// set PROFILE [settings]
struct ShowOptions {
    std::string profile, path;
    bool json = false;
};
int show(const ShowOptions &o);
struct SelectionEdit {
    std::string profile;
    std::vector<std::string> paths; // remove: the entries; rename: the entry and its new name
};
int remove_entries(const SelectionEdit &o);
int rename_entry(const SelectionEdit &o);
struct SetOptions {
    std::string profile;
    SettingsChange change;
};
int set(const SetOptions &o);

// "unsaved: ..." when the selection has changes not yet saved; "" otherwise.
std::string unsaved_note(const IsoImgInfo &info);

int save(const std::string &profile);
int revert(const std::string &profile);

// delete PROFILE | delete --all [--yes]
struct DeleteOptions {
    std::string profile;
    bool all = false, yes = false;
};
int remove(const DeleteOptions &o);

struct EstimateOptions {
    std::string profile;
    bool json = false;
};
int estimate(const EstimateOptions &o);

// build PROFILE [--wait] [--oversize] [--checksums]
struct BuildOptions {
    std::string profile;
    bool wait = false, oversize = false, checksums = false;
};
int build(const BuildOptions &o);

// split PROFILE [--size cd|dvd|dvd-dl] [--preview] [--json]
struct SplitOptions {
    std::string profile, size;
    bool preview = false; // the discs as they would be; nothing made
    bool json = false;
    int recovery = -1; // the level of recovery data; -1: the profile's setting
};
int split(const SplitOptions &o);

// repair DISC_OR_IMAGE... --into FOLDER | --check; find NAME [--json]
// repair DISC_OR_IMAGE... --check: the discs' state, nothing written.
struct RepairOptions {
    std::vector<std::string> copies; // mounted discs or image files of one set
    std::string into;
    bool check = false;
};
int repair(const RepairOptions &o);
struct FindOptions {
    std::string pattern;
    bool json = false;
};
int find(const FindOptions &o);
// verify --disc/--image of a disc of a set with recovery data: its files against
// the set's list, and whether the set can repair them.
int verify_set_copy(const std::string &copy);
int stop(const std::string &profile);

// status [PROFILE] [--wait] [--json]: no profile means the latest build.
struct StatusOptions {
    std::string profile;
    bool wait = false, json = false;
};
int status(const StatusOptions &o);
int clean(const std::string &profile);

// list [--json | --names]
struct ListOptions {
    bool json = false, names = false;
};
int list(const ListOptions &o);
int refresh();

int count(const std::string &path);
int size(const std::string &file);
// check PROFILE [--json]
struct CheckOptions {
    std::string profile;
    bool json = false;
};
int check(const CheckOptions &o);
// verify PROFILE [--content] | verify --image FILE | verify --disc MOUNTPOINT
struct VerifyOptions {
    std::string profile, image, disc;
    bool content = false;
};
int verify(const VerifyOptions &o);

} // namespace cli
