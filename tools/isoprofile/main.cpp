// SPDX-License-Identifier: MIT
// isoprofile: the command-line front end over the library's public interface.
// This file only binds the command line to each subcommand's options record.
#include "commands.hpp"
#include "profile_ref.hpp"

#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>

using namespace cli;

namespace {

void add_create_options(CLI::App *c, CreateOptions &o) {
    c->add_option("--dest", o.dest, "destination folder of the image")->required();
    c->add_option("--size", o.size, "disc size class")
        ->check(CLI::IsMember({"cd", "dvd", "dvd-dl"}));
    c->add_flag("--no-rock-ridge", o.no_rock_ridge, "leave out Rock Ridge (-r)");
    c->add_flag("--no-follow-links", o.no_follow, "leave out -f");
    c->add_flag("--no-udf", o.no_udf, "leave out the UDF file system");
    c->add_flag("--no-joliet-long", o.no_joliet_long, "Joliet names of at most 64 characters");
    c->add_flag("--no-allow-limited-size", o.no_limited_size, "refuse files of 4 GiB or more");
    c->add_option("--charset", o.charset, "Joliet character set");
    c->add_flag("--no-joliet-charset", o.no_charset, "leave out -jcharset");
}

// The values of every subcommand's options; only the chosen one's are read.
struct CommandLine {
    CreateOptions create;
    AddOptions add;
    DeleteOptions remove;
    BuildOptions build;
    ListOptions list;
    std::string profile; // the PROFILE of the subcommands that take only that
    std::string path;    // count PATH, size FILE
};

// A subcommand that takes one PROFILE and runs fn on it.
CLI::App *on_profile(CLI::App &app, const char *name, const char *help, CommandLine &cl,
                     std::function<int()> &action, int (*fn)(const std::string &),
                     bool required = true) {
    CLI::App *c = app.add_subcommand(name, help);
    auto *opt = c->add_option("PROFILE", cl.profile);
    if (required) opt->required();
    c->callback([&cl, &action, fn] { action = [&cl, fn] { return fn(cl.profile); }; });
    return c;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"isoprofile: ISO image profiles on the appliance's volumes"};
    app.require_subcommand(1);
    CommandLine cl;
    std::function<int()> action;

    auto *c = app.add_subcommand("create", "create a profile");
    c->add_option("NAME", cl.create.name, "image name")->required();
    add_create_options(c, cl.create);
    c->callback([&] { action = [&] { return create(cl.create); }; });

    c = app.add_subcommand("add", "mirror sources into a profile's staging tree");
    c->add_option("PROFILE", cl.add.profile)->required();
    c->add_option("SOURCE", cl.add.sources)->required();
    c->add_flag("--replace", cl.add.replace, "replace entries that already exist");
    c->callback([&] { action = [&] { return add(cl.add); }; });

    on_profile(app, "save", "save the staging tree as the profile's selection", cl, action, save);
    on_profile(app, "revert", "discard changes: restore the last saved selection", cl, action,
               revert);

    c = app.add_subcommand("copy", "create a profile from another's saved selection");
    c->add_option("PROFILE", cl.profile)->required();
    c->add_option("NEWNAME", cl.create.name)->required();
    add_create_options(c, cl.create);
    c->callback([&] { action = [&] { return copy(cl.profile, cl.create); }; });

    on_profile(app, "estimate", "image size against the free space", cl, action, estimate);

    c = app.add_subcommand("build", "build the profile's image");
    c->add_option("PROFILE", cl.build.profile)->required();
    c->add_flag("--wait", cl.build.wait, "follow the build to its end");
    c->callback([&] { action = [&] { return build(cl.build); }; });

    on_profile(app, "status", "creation status and percentage (default: the latest build)", cl,
               action, status, false);
    on_profile(app, "clean", "remove the build marker and the profile's work directory", cl, action,
               clean);

    c = app.add_subcommand("list", "the catalogue, newest first");
    c->add_flag("--json", cl.list.json, "as JSON");
    c->callback([&] { action = [&] { return list(cl.list); }; });

    c = app.add_subcommand("refresh", "discard never-saved profiles and settle the others' status");
    c->callback([&] { action = refresh; });

    c = app.add_subcommand("delete", "delete a profile, or all of them");
    c->add_option("PROFILE", cl.remove.profile);
    c->add_flag("--all", cl.remove.all, "delete every profile of this appliance");
    c->callback([&] { action = [&] { return remove(cl.remove); }; });

    c = app.add_subcommand("count", "entries of a tree (files, folders, links)");
    c->add_option("PATH", cl.path)->required();
    c->callback([&] { action = [&] { return count(cl.path); }; });

    c = app.add_subcommand("size", "size of a file in KiB");
    c->add_option("FILE", cl.path)->required();
    c->callback([&] { action = [&] { return size(cl.path); }; });

    on_profile(app, "check", "what genisoimage would skip, cut or refuse", cl, action, check);
    on_profile(app, "verify", "compare the built image with the saved selection", cl, action,
               verify);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? kOk : kUsage;
    }
    try {
        return action ? action() : kUsage;
    } catch (const Failure &f) {
        std::cerr << "isoprofile: " << f.message << "\n";
        return f.status;
    } catch (const std::exception &e) {
        std::cerr << "isoprofile: " << e.what() << "\n";
        return kFailed;
    }
}
