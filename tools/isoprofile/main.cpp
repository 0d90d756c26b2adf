// SPDX-License-Identifier: MIT
// isoprofile: the command-line front end over the library's public interface.
// This file only binds the command line to each subcommand's options record.
#include "commands.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "words.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>

using namespace cli;

namespace {

// The tool's help for each image option of the table (options.hpp): what
// --no-FLAG leaves out, and what set's --FLAG / --no-FLAG turn on or off.
struct OptionHelp {
    // The key into the shared option table, which supplies the flag's name; only the help words
    // are kept here.
    ImageOption option;
    // off is the whole help text of --no-FLAG for create and copy; toggled is a noun phrase that
    // set puts after "turn on" or "turn off".
    const char *off, *toggled;
};
// create, copy and set all loop over this table, so a row added here gives each of them its flags,
// in this order.
const OptionHelp kOptionHelp[] = {
    {ImageOption::RockRidge, "leave out Rock Ridge (-r)", "Rock Ridge (-r)"},
    {ImageOption::FollowLinks, "leave out -f", "follow links (-f)"},
    {ImageOption::Udf,
     "leave out the UDF file system (genisoimage writes it all the same while files of 4 GiB "
     "or more are allowed)",
     "the UDF file system"},
    {ImageOption::JolietLong, "Joliet names of at most 64 characters",
     "Joliet names of up to 103 characters"},
    {ImageOption::LimitedSize, "refuse files of 4 GiB or more", "files of 4 GiB or more"},
};

// --size WORD into a size class (the check has let only the class words through).
CLI::Option *add_size(CLI::App *c, std::optional<SizeClass> &into, const std::string &help) {
    // The callback writes through the reference while the line is parsed, so the target must
    // outlive the parse. It stays empty when --size is not given, which tells "not chosen" from
    // any class.
    return c
        ->add_option_function<std::string>(
            "--size", [&into](const std::string &word) { into = parse_size_class(word); }, help)
        ->check(CLI::IsMember({"cd", "dvd", "dvd-dl"}));
}

// Shared by create and copy. The copy argument changes only the defaults named in the help texts;
// which options were given is worked out later, by note_given.
void add_create_options(CLI::App *c, CreateOptions &o, bool &no_charset, bool copy) {
    // A copy takes what is not given from its source.
    const std::string from_source = " (default: the source's)";
    c->add_option("--dest", o.dest,
                  copy ? "destination folder" + from_source
                       : std::string("destination folder of the image, on a data volume"));
    add_size(c, o.options.size,
             "disc size class" + (copy ? from_source : std::string(" (default: dvd)")));
    for (const OptionHelp &h : kOptionHelp) {
        // A reference to the record's own element, not to something local to the loop, so the
        // callback can still write to it when parsing starts. Untouched options stay empty.
        std::optional<bool> &on = o.options[h.option];
        c->add_flag_callback(
            std::string("--no-") + row_of(h.option).flag, [&on] { on = false; }, h.off);
    }
    c->add_option_function<std::string>(
        "--charset", [&o](const std::string &name) { o.options.charset = name; },
        "Joliet character set" + (copy ? from_source : std::string(" (default: UTF-8)")));
    // Kept as a separate flag and applied after parsing, so the order of the two charset options
    // on the command line does not matter.
    c->add_flag("--no-joliet-charset", no_charset, "leave out -jcharset");
    c->add_flag("--json", o.json, "print the new profile as JSON");
}

// Which of the options were given, for copy's "the rest from the source";
// --no-joliet-charset wins over --charset.
void note_given(CLI::App *c, CreateOptions &o, bool no_charset) {
    // Counting the option tells an empty --dest from one that was not given, which the string
    // alone could not.
    o.dest_given = c->count("--dest") > 0;
    // Called from the subcommand's callback, when --charset has already stored its value, so this
    // assignment overwrites it.
    if (no_charset) o.options.charset = "";
}

// The values of every subcommand's options; only the chosen one's are read.
struct CommandLine {
    // Filled by create and by copy, which takes its source from profile below.
    CreateOptions create;
    AddOptions add;
    DeleteOptions remove;
    EstimateOptions estimate;
    BuildOptions build;
    SplitOptions split;
    RepairOptions repair;
    FindOptions find;
    StatusOptions status;
    ListOptions list;
    CheckOptions check;
    ShowOptions show;
    // Shared by remove and rename, as one run has one subcommand; for rename, paths holds the
    // entry and then the new name.
    SelectionEdit edit;
    SetOptions set;
    bool no_charset = false;
    // Plain holders for set: the callback moves them into the optional fields of the change only
    // when their options were given.
    std::string set_dest, set_charset;
    int set_recovery = 0;
    VerifyOptions verify;
    std::string profile; // the PROFILE of the subcommands that take only that
    std::string path;    // count PATH, size FILE
    std::string topic;   // help CMD
};

const std::string kProfileHelp =
    "the profile: its image name, display name, id or directory (also relative)";

// A PROFILE positional. A directory given relative to the current folder is made
// absolute here: an image name never holds "/", so a word with one is a path.
CLI::Option *add_profile(CLI::App *c, std::string &into, bool required = true,
                         const std::string &default_text = "") {
    // The option is returned so that the caller can tie it to others, as verify does with
    // excludes.
    CLI::Option *o = c->add_option("PROFILE", into, kProfileHelp + default_text);
    o->transform([](std::string ref) {
        // A word without "/" is a name or id and an absolute path needs no work, so both pass
        // unchanged. "photos" stays a name, while "./photos" is taken from the current folder.
        if (ref.empty() || ref[0] == '/' || ref.find('/') == std::string::npos) return ref;
        // realpath also resolves links and "..", but gives null for a path that does not exist.
        // The plain absolute form then stands in, so the lookup can still report it.
        char *real = realpath(ref.c_str(), nullptr);
        const std::string path = real ? std::string(real) : absolute(ref);
        // realpath allocated the buffer, so it is released here; free accepts the null of a failed
        // call.
        free(real);
        return path;
    });
    if (required) o->required();
    return o;
}

// A subcommand that takes one PROFILE and runs fn on it.
CLI::App *on_profile(CLI::App &app, const char *name, const char *help, CommandLine &cl,
                     std::function<int()> &action, int (*fn)(const std::string &)) {
    CLI::App *c = app.add_subcommand(name, help);
    add_profile(c, cl.profile);
    // Two stages: the outer callback runs during the parse and only stores the work, which main
    // runs afterwards. fn is copied because it is a parameter and is gone by then; cl and action
    // belong to main and outlive both.
    c->callback([&cl, &action, fn] { action = [&cl, fn] { return fn(cl.profile); }; });
    return c;
}

// The number of single-letter insertions, deletions and replacements that turn a into b. Swapped
// letters count as two: "biuld" to "build" is 2.
size_t edit_distance(const std::string &a, const std::string &b) {
    // One row of the usual table is enough: after round i, row[j] is the distance from the first i
    // letters of a to the first j of b. It starts as 0, 1, 2 and so on, the cost of inserting j
    // letters.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The upper-left value of the table. It must be saved before row[0] is overwritten, and
        // likewise through up for each later column.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            // The cheapest of dropping a letter of a, inserting one of b, or moving on along both,
            // which costs 1 if the letters differ. row[j] still holds the previous round's value
            // here, row[j - 1] already this round's.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    // With an empty a the loop never runs and this is the length of b.
    return row[b.size()];
}

// The subcommand word of the command line, when there is one: the first word that
// is not an option of the tool itself.
const char *subcommand_word(int argc, char **argv) {
    // Starts after the program's own name.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-q" || a == "--quiet") continue;
        // Any other option in front ends the search with null, and the parser then judges the
        // line: "-q list" gives "list", "--json list" gives null.
        return a.empty() || a[0] == '-' ? nullptr : argv[i];
    }
    return nullptr;
}

// The end of a command that failed: its message on the error stream, as text, or
// under --json as {"error": ..., "exit": N} with the message exact.
int fail(int status, const std::string &message) {
    // Output already written goes out first, so the message comes after it where both streams
    // share a terminal.
    std::fflush(stdout);
    if (output().json)
        std::fprintf(
            error_stream(), "%s\n",
            json_text(nlohmann::json{{"error", said(message)}, {"exit", status}}, -1).c_str());
    else
        std::fprintf(error_stream(), "isoprofile: %s\n", visible(said(message), true).c_str());
    // Handed back so that callers can print and end in one return statement.
    return status;
}

} // namespace

// The subcommands are declared first, each with a callback that stores its work in action. The raw
// arguments are then scanned for --json, an unknown subcommand and --version, in that order. Only
// then is the line parsed, which fills cl and action, and last the action runs. Errors from
// parsing and from running both end in fail.
int main(int argc, char **argv) {
    CLI::App app{"isoprofile: ISO image profiles on the appliance's volumes.\n"
                 "Exit status: 0 done; 1 failed; 2 usage; 3 no such profile; 4 destination; "
                 "5 no space; 6 build running; 7 build failed; 8 missing; 9 check found "
                 "errors; 10 verify found differences; 11 ambiguous name; 12 built without files "
                 "genisoimage could not read; 13 added, with entries left out; 14 nothing "
                 "selected; 15 image larger than its disc (refused, or built with --oversize); "
                 "16 build stopped; 130 Ctrl-C: stopped "
                 "following a build (it goes on), or no build was started.",
                 "isoprofile"};
    // Exactly one subcommand must be given; a line without one is a parse error.
    app.require_subcommand(1);
    app.fallthrough(); // -q after the subcommand as well
    CommandLine cl;
    // Empty until the callback of the chosen subcommand sets it. It refers to cl and app, so it
    // must run before main returns.
    std::function<int()> action;
    app.add_flag("-q,--quiet", output().quiet, "print errors only");
    // Declared so that the help lists it; the variable is not read, as the scan before the parse
    // answers the option.
    bool version = false;
    app.add_flag("--version", version, "the tool's and the library's versions");

    auto *c = app.add_subcommand("create", "create a profile");
    c->add_option("NAME", cl.create.name, "the image name: one folder name, the image is NAME.iso")
        ->required();
    add_create_options(c, cl.create, cl.no_charset, false);
    // c is reused for each subcommand below and ends up at "help", so a callback that needs its
    // own subcommand copies the pointer. Everything else is captured by reference.
    c->callback([&, c] {
        note_given(c, cl.create, cl.no_charset);
        action = [&] { return create(cl.create); };
    });

    c = app.add_subcommand("add", "mirror sources into a profile's staging tree");
    add_profile(c, cl.add.profile);
    c->add_option("SOURCE", cl.add.sources, "files or folders on the data volumes")->required();
    c->add_flag("--replace", cl.add.replace,
                "replace entries of the same name, each named; the rest of a folder stays "
                "(to replace a folder whole, remove it first)");
    c->add_flag("--keep-all", cl.add.keep_all,
                "keep what is left out as litter otherwise (" + litter_list() + ")");
    c->callback([&] { action = [&] { return add(cl.add); }; });

    c = app.add_subcommand("show", "the selection as a tree: sizes, totals, the estimate, and "
                                   "the name each view shows where it differs");
    add_profile(c, cl.show.profile);
    c->add_option("PATH", cl.show.path, "one folder or entry of the selection");
    c->add_flag("--json", cl.show.json, "as JSON (sizes in bytes)");
    c->callback([&] { action = [&] { return show(cl.show); }; });

    c = app.add_subcommand("remove", "take entries out of the selection (sources stay)");
    add_profile(c, cl.edit.profile);
    c->add_option("PATH", cl.edit.paths, "entries of the selection, as show lists them")
        ->required();
    c->callback([&] { action = [&] { return remove_entries(cl.edit); }; });

    c = app.add_subcommand("rename", "rename an entry in the image only (the source keeps its "
                                     "name)");
    add_profile(c, cl.edit.profile);
    // Exactly two words, so rename_entry can count on paths holding the entry first and its new
    // name second.
    c->add_option("PATH", cl.edit.paths, "the entry, then its new name")->required()->expected(2);
    c->callback([&] { action = [&] { return rename_entry(cl.edit); }; });

    c = app.add_subcommand("set", "change a profile's settings (checked as create does)");
    add_profile(c, cl.set.profile);
    c->add_option("--dest", cl.set_dest, "destination folder of the image");
    add_size(c, cl.set.change.options.size, "disc size class (default: unchanged)");
    // Adds a pair of flags that write to one optional: --FLAG stores true, --no-FLAG false, and
    // neither leaves it empty, so the setting stays as it is.
    auto toggle = [c](const std::string &flag, const std::string &help, std::optional<bool> &on) {
        c->add_flag_callback(
            "--" + flag, [&on] { on = true; }, "turn on " + help);
        c->add_flag_callback(
            "--no-" + flag, [&on] { on = false; }, "turn off " + help);
    };
    for (const OptionHelp &h : kOptionHelp)
        toggle(row_of(h.option).flag, h.toggled, cl.set.change.options[h.option]);
    // Written out by itself because checksums is a field of the change and not a row of the image
    // option table.
    toggle("checksums", "SHA256SUMS at the image's root in every build", cl.set.change.checksums);
    c->add_option("--charset", cl.set_charset, "Joliet character set");
    c->add_flag_callback(
        "--no-joliet-charset", [&cl] { cl.set.change.options.charset = ""; },
        "leave out -jcharset");
    // The range begins at 1; level 0 is reached through --no-recovery alone.
    c->add_option("--recovery", cl.set_recovery,
                  "splits carry recovery data: any LEVEL discs of a set can be lost")
        ->check(CLI::Range(1, 9));
    c->add_flag_callback(
        "--no-recovery", [&cl] { cl.set.change.recovery = 0; }, "splits carry no recovery data");
    c->callback([&, c] {
        // Only options that were given are copied. Without the test for --recovery, the starting 0
        // of set_recovery would turn recovery off on every set.
        if (c->count("--dest")) cl.set.change.dest = cl.set_dest;
        if (c->count("--charset")) cl.set.change.options.charset = cl.set_charset;
        if (c->count("--recovery")) cl.set.change.recovery = cl.set_recovery;
        action = [&] { return set(cl.set); };
    });

    on_profile(app, "save", "save the staging tree as the profile's selection", cl, action, save);
    on_profile(app, "revert", "discard changes: restore the last saved selection", cl, action,
               revert);

    c = app.add_subcommand("copy", "create a profile from another's saved selection, with its "
                                   "destination, size class and options unless given");
    // The source goes into profile and the new name into create.name, so copy gets them as two
    // separate arguments.
    add_profile(c, cl.profile);
    c->add_option("NEWNAME", cl.create.name, "the copy's image name")->required();
    add_create_options(c, cl.create, cl.no_charset, true);
    c->callback([&, c] {
        note_given(c, cl.create, cl.no_charset);
        action = [&] { return copy(cl.profile, cl.create); };
    });

    c = app.add_subcommand("estimate", "image size against the free space and the disc size");
    add_profile(c, cl.estimate.profile);
    c->add_flag("--json", cl.estimate.json, "as JSON (sizes in bytes)");
    c->callback([&] { action = [&] { return estimate(cl.estimate); }; });

    c = app.add_subcommand("build", "build the profile's image in the background");
    add_profile(c, cl.build.profile);
    c->add_flag("--wait", cl.build.wait, "follow the build to its end (Ctrl-C stops following)");
    c->add_flag("--oversize", cl.build.oversize,
                "build an image larger than its disc all the same");
    c->add_flag("--checksums", cl.build.checksums,
                "put SHA256SUMS of the files at the image's root (also: set --checksums)");
    c->callback([&] { action = [&] { return build(cl.build); }; });

    c = app.add_subcommand("split", "make profiles of one disc each from a selection larger than "
                                    "its disc, with an index of the set in every image");
    add_profile(c, cl.split.profile);
    // Left empty when not given, which the help describes as the profile's own class. This is the
    // bare word, unlike the parsed size class of create and set.
    c->add_option("--size", cl.split.size, "disc size class (default: the profile's)")
        ->check(CLI::IsMember({"cd", "dvd", "dvd-dl"}));
    c->add_flag("--preview", cl.split.preview,
                "the discs and how full each would be, without making them");
    c->add_flag("--json", cl.split.json, "as JSON (sizes in bytes)");
    // The level may be left out: a bare --recovery takes the default string and gives 1. Without
    // the option the field keeps its -1, which stands for the profile's setting.
    c->add_option("--recovery", cl.split.recovery,
                  "recovery data with which any LEVEL discs of the set can be lost (default 1; "
                  "also: set --recovery)")
        ->expected(0, 1)
        ->default_str("1")
        ->check(CLI::Range(1, 9));
    // 0 asks for none, and so differs both from the untouched -1 and from the levels 1 to 9.
    c->add_flag_callback(
        "--no-recovery", [&cl] { cl.split.recovery = 0; }, "no recovery data");
    c->callback([&] { action = [&] { return split(cl.split); }; });

    c = app.add_subcommand("repair", "rebuild a disc set's lost and damaged files from the discs "
                                     "or images at hand into a folder");
    c->add_option("DISC_OR_IMAGE", cl.repair.copies, "mounted discs or image files of one set")
        ->required();
    auto *repair_into = c->add_option("--into", cl.repair.into, "the folder for the set's files");
    auto *repair_check =
        c->add_flag("--check", cl.repair.check,
                    "only say, per disc, what is damaged or missing and whether the "
                    "discs given can rebuild it");
    // One rule between the two options is enough, as CLI11 applies an exclusion in both
    // directions.
    repair_into->excludes(repair_check);
    c->callback([&] {
        // excludes rules out both together but not neither, so that case is tested here. The throw
        // happens during the parse and so ends as a usage error, before any disc is read.
        if (cl.repair.into.empty() && !cl.repair.check)
            throw CLI::RequiredError("--into FOLDER (or --check)");
        action = [&] { return repair(cl.repair); };
    });

    c = app.add_subcommand("find", "which disc of which set holds a file, from the sets' "
                                   "indexes on the volumes");
    c->add_option("NAME", cl.find.pattern, "a file's name or path; wildcards * ? [...]")
        ->required();
    c->add_flag("--json", cl.find.json, "as JSON");
    c->callback([&] { action = [&] { return find(cl.find); }; });

    on_profile(app, "stop", "stop a running build (the previous image stays)", cl, action, stop);

    c = app.add_subcommand("status", "creation status and percentage (default: the latest build)");
    // Not required: an empty profile reaches status(), where it stands for the latest build.
    add_profile(c, cl.status.profile, false, " (default: the latest build)");
    c->add_flag("--wait", cl.status.wait, "follow a build in progress to its end");
    c->add_flag("--json", cl.status.json, "as JSON");
    c->callback([&] { action = [&] { return status(cl.status); }; });

    on_profile(app, "clean", "remove the build marker and the profile's work directory", cl, action,
               clean);

    c = app.add_subcommand("list", "the catalogue, newest first");
    c->add_flag("--json", cl.list.json, "as JSON");
    c->add_flag("--names", cl.list.names, "image names only, one a line");
    c->callback([&] { action = [&] { return list(cl.list); }; });

    c = app.add_subcommand("refresh", "discard never-saved profiles and settle the others' status");
    // refresh takes no arguments, so the function itself is the action and needs no lambda.
    c->callback([&] { action = refresh; });

    c = app.add_subcommand("delete", "delete a profile, or all of them (images stay)");
    // Optional for the parser because --all can take its place; the record goes to remove() with
    // both as they were given.
    add_profile(c, cl.remove.profile, false, " (or --all)");
    c->add_flag("--all", cl.remove.all, "delete every profile of this appliance (asks first)");
    c->add_flag("--yes", cl.remove.yes, "do not ask");
    c->callback([&] { action = [&] { return remove(cl.remove); }; });

    c = app.add_subcommand("count", "entries of a tree (files, folders, links)");
    c->add_option("PATH", cl.path, "a file or folder")->required();
    c->callback([&] { action = [&] { return count(cl.path); }; });

    c = app.add_subcommand("size", "size of a file, or of everything in a folder, in KiB");
    // Uses the same field as count PATH, which is free since only one subcommand runs.
    c->add_option("FILE", cl.path, "a file, or a folder: everything in it")->required();
    c->callback([&] { action = [&] { return size(cl.path); }; });

    c = app.add_subcommand("check", "what genisoimage would skip, cut or refuse, per view");
    add_profile(c, cl.check.profile);
    c->add_flag("--json", cl.check.json, "the findings as a JSON list");
    c->callback([&] { action = [&] { return check(cl.check); }; });
    c = app.add_subcommand("verify", "compare the built image with the saved selection, view "
                                     "by view");
    // The parser lets all three be absent; verify() refuses that case itself, with a message
    // naming the three choices.
    auto *vp = add_profile(c, cl.verify.profile, false, " (or --image, --disc)");
    auto *vi = c->add_option("--image", cl.verify.image,
                             "check a copy of an image against the SHA256SUMS inside it");
    auto *vd = c->add_option("--disc", cl.verify.disc,
                             "check a mounted disc against the SHA256SUMS at its root");
    // Each pair is ruled out, so at most one of profile, image and disc is set when verify() runs.
    vp->excludes(vi)->excludes(vd);
    vi->excludes(vd);
    c->add_flag("--content", cl.verify.content, "compare the files' contents too");
    c->callback([&] { action = [&] { return verify(cl.verify); }; });

    c = app.add_subcommand("help", "help on the tool or on one subcommand");
    c->add_option("CMD", cl.topic, "a subcommand (default: all of them)");
    c->callback([&] {
        action = [&]() -> int {
            // The tool's own help, not that of "help", which is the subcommand parsed.
            if (cl.topic.empty()) {
                std::cout << app.get_formatter()->make_help(&app, app.get_name(),
                                                            CLI::AppFormatMode::Normal);
                return kOk;
            }
            // The empty filter asks for every declared subcommand; without an argument the call
            // would return only those parsed, here "help".
            for (CLI::App *sub : app.get_subcommands({}))
                if (sub->get_name() == cl.topic) {
                    std::cout << sub->help(app.get_name());
                    return kOk;
                }
            // Thrown while the action runs, so main's second try block prints it and returns the
            // usage status.
            throw Failure{kUsage, "no subcommand " + cl.topic + " (see: isoprofile help)"};
        };
    });

    // Done ahead of the parser, so that errors found before or during the parse are printed as
    // JSON too.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json") output().json = true;
    // A word that is no subcommand: say so, with the close ones.
    if (const char *word = subcommand_word(argc, argv)) {
        std::vector<std::string> names, close;
        for (CLI::App *sub : app.get_subcommands({}))
            names.push_back(sub->get_name());
        // Only a word that matches no name exactly is handled here; a known one goes on to the
        // parser.
        if (std::find(names.begin(), names.end(), word) == names.end()) {
            // A name is close when at most two edits away or when the word is its beginning:
            // "biuld" finds build by distance 2, "ver" finds verify as its start.
            for (const std::string &n : names)
                if (edit_distance(word, n) <= 2 || n.rfind(word, 0) == 0) close.push_back(n);
            std::string text = std::string("no subcommand \"") + word + "\"";
            if (!close.empty()) {
                text += "; did you mean";
                // The first name follows a space and each later one " or ", so two names read "did
                // you mean A or B?".
                for (size_t i = 0; i < close.size(); ++i)
                    text += (i ? " or " : " ") + close[i];
                text += "?";
            }
            return fail(kUsage, text + " (see: isoprofile help)");
        }
    }
    // Answered before the parse, which would refuse --version alone for want of a subcommand. It
    // also wins over a known subcommand on the same line, which is then not run.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--version") {
            std::cout << "isoprofile " << ISOPROFILE_VERSION_MAJOR << "."
                      << ISOPROFILE_VERSION_MINOR << "." << ISOPROFILE_VERSION_PATCH
                      << " (libisoprofile " << ISOPROFILE_VERSION_MAJOR << "."
                      << ISOPROFILE_VERSION_MINOR << "." << ISOPROFILE_VERSION_PATCH << ")\n";
            return kOk;
        }

    try {
        // Fills the records and runs the callback of the chosen subcommand, which sets action;
        // none of the work has started yet.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // exit prints the help and returns the parser's code, which is 0 for a help request. The
        // two help types come before ParseError because they derive from it and would be caught
        // there.
        return app.exit(e) == 0 ? kOk : kUsage;
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e) == 0 ? kOk : kUsage;
    } catch (const CLI::ParseError &e) {
        // A code of 0 is not an error and is left to CLI11. All others become kUsage, so that the
        // parser's own numbers never mix with the exit statuses listed in the help.
        if (e.get_exit_code() == 0) return app.exit(e);
        // The hint leads to the help of the subcommand in use: a bad option after build ends in
        // "(see: isoprofile help build)", a line without a subcommand in the general one.
        const char *word = subcommand_word(argc, argv);
        return fail(kUsage, e.what() + std::string(" (see: isoprofile help") +
                                (word ? std::string(" ") + word : std::string()) + ")");
    }
    // Called before the action, the first point at which a command function runs.
    silence_library_messages();
    try {
        // Should no callback have set an action, calling the empty function would throw, so that
        // case ends as a usage error.
        return action ? action() : kUsage;
    } catch (const Failure &f) {
        // A Failure carries the status its command chose, so this handler comes before the general
        // one.
        return fail(f.status, f.message);
    } catch (const std::exception &e) {
        // Any other exception has no status of its own and counts as a plain failure with its own
        // text.
        return fail(kFailed, e.what());
    }
}
