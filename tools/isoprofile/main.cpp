// SPDX-License-Identifier: MIT
// isoprofile: the command-line front end over the library's public interface.
#include "inspect.hpp"
#include "profile_ref.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iconv.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <strings.h>
#include <thread>
#include <unistd.h>

using namespace cli;

namespace {

struct CreateArgs {
    std::string name, dest, size = "dvd", charset = "UTF-8";
    bool no_rock_ridge = false, no_follow = false, no_udf = false, no_joliet_long = false,
         no_limited_size = false, no_charset = false;
};

int size_class(const std::string &word) {
    if (word == "cd") return ISOPROFILE_SIZE_CD;
    if (word == "dvd-dl") return ISOPROFILE_SIZE_DVD_DL;
    return ISOPROFILE_SIZE_DVD;
}

// A character set genisoimage takes for Joliet: one of its own tables, or a name
// the system's iconv converts. The library refuses a profile holding any other.
bool known_charset(const std::string &name) {
    static const char *const kTables[] = {
        "default",   "utf-8",     "utf8",      "iso8859-1", "iso8859-2", "iso8859-3",  "iso8859-4",
        "iso8859-5", "iso8859-6", "iso8859-7", "iso8859-8", "iso8859-9", "iso8859-14", "iso8859-15",
        "cp437",     "cp737",     "cp775",     "cp850",     "cp852",     "cp855",      "cp857",
        "cp860",     "cp861",     "cp862",     "cp863",     "cp864",     "cp865",      "cp866",
        "cp869",     "cp874",     "cp1250",    "cp1251",    "cp10000",   "cp10006",    "cp10007",
        "cp10029",   "cp10079",   "cp10081",   "koi8-r",    "koi8-u"};
    if (name.empty() || name[0] == '-' || name.size() > 40) return false;
    for (char ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)) && !strchr("-_.:", ch)) return false;
    for (const char *t : kTables)
        if (strcasecmp(t, name.c_str()) == 0) return true;
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

IsoImgConf options_of(const CreateArgs &a) {
    IsoImgConf c;
    memset(&c, 0, sizeof c);
    c.lmtSize = size_class(a.size);
    snprintf(c.rockRidge, sizeof c.rockRidge, "%s", a.no_rock_ridge ? "" : "-r");
    snprintf(c.link, sizeof c.link, "%s", a.no_follow ? "" : "-f");
    snprintf(c.udf, sizeof c.udf, "%s", a.no_udf ? "" : "-udf");
    snprintf(c.jolietLong, sizeof c.jolietLong, "%s", a.no_joliet_long ? "" : "-joliet-long");
    snprintf(c.allowLimitedSize, sizeof c.allowLimitedSize, "%s",
             a.no_limited_size ? "" : "-allow-limited-size");
    if (!a.no_charset) {
        if (!known_charset(a.charset))
            throw Failure{kUsage, "--charset " + a.charset +
                                      ": not a character set genisoimage knows (for example "
                                      "UTF-8, iso8859-1, cp437; see: iconv -l)"};
        std::string cs = "-jcharset " + a.charset;
        if (cs.size() >= sizeof c.jolietCharset)
            throw Failure{kUsage, "character set name too long"};
        snprintf(c.jolietCharset, sizeof c.jolietCharset, "%s", cs.c_str());
    }
    if (a.name.size() >= sizeof c.isoImgName)
        throw Failure{kUsage, "image name longer than 259 bytes"};
    snprintf(c.isoImgName, sizeof c.isoImgName, "%s", a.name.c_str());
    return c;
}

// Creates a profile (a copy of source when given) and prints it.
int create(const CreateArgs &a, const IsoImgInfo *source) {
    if (access(a.dest.c_str(), F_OK) != 0)
        throw Failure{kDestination, "destination folder " + a.dest + " does not exist"};
    IsoImgConf conf = options_of(a);
    conf.pIsoImgFilePath = strdup(a.dest.c_str());
    IsoImgConf *pc = &conf;
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    int rc = source ? LIB_Save_Load_Iso_Image_Config(&pc, source, &info)
                    : LIB_Save_Add_Iso_Image_Config(&pc, &info);
    free(conf.pIsoImgFilePath);
    if (rc == ISOPROFILE_ERR_NO_SPACE)
        throw Failure{kNoSpace, "not enough free space on " + mount_of(a.dest) + ": " +
                                    human_kb(free_kb(a.dest)) + " free, " +
                                    human_kb(LIB_ISO_Image_Num_2_Limit_Size(conf.lmtSize)) +
                                    " needed for a " + a.size + " image"};
    if (rc < 0)
        throw Failure{kDestination, "cannot create a profile named \"" + a.name + "\" for " +
                                        a.dest + " (the name must be one folder name)"};
    std::cout << info.displayName << "\t" << info.profileId << "\t" << info.profilePath << "\n";
    return kOk;
}

std::string last_log_line(const IsoImgInfo &info) {
    std::ifstream log(std::string(info.profilePath) + "/" + info.isoImgName + ".tmp/imgpercentage");
    std::string line, last;
    while (std::getline(log, line))
        if (!line.empty()) last = line;
    return last;
}

int follow_build(const IsoImgInfo &info) {
    const bool tty = isatty(STDOUT_FILENO);
    const auto t0 = std::chrono::steady_clock::now();
    int pct = 0, shown = -2;
    for (;;) {
        LIB_Get_Iso_Image_Percentage(&info, &pct);
        int status = LIB_Get_Create_ISO_Img_Status(&info);
        if (pct != shown || tty) {
            if (tty) {
                long s = static_cast<long>(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                int bar = pct < 0 ? 0 : pct * 30 / 100;
                printf("\r[%s%s] %3d%%  %02ld:%02ld", std::string(bar, '#').c_str(),
                       std::string(30 - bar, '.').c_str(), pct < 0 ? 0 : pct, s / 60, s % 60);
            } else if (pct >= 0) {
                printf("%d%%\n", pct);
            }
            fflush(stdout);
            shown = pct;
        }
        if (status == ISOPROFILE_STATUS_BUILT || status == ISOPROFILE_STATUS_NO_IMAGE) {
            if (tty) printf("\n");
            if (status == ISOPROFILE_STATUS_BUILT) return kOk;
            throw Failure{kBuildFailed, "build failed: " + last_log_line(info)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(tty ? 200 : 100));
    }
}

int build(const IsoImgInfo &info, bool wait) {
    int rc = LIB_Create_ISO_Image(&info);
    if (rc == ISOPROFILE_ERR_BUILD_RUNNING)
        throw Failure{kBuildRunning,
                      std::string("a build of ") + info.displayName + " is already running"};
    if (rc == ISOPROFILE_ERR_NO_SPACE) {
        uint64_t need = LIB_Get_Iso_Image_Size(&info);
        throw Failure{kNoSpace, "not enough free space on " + mount_of(info.profilePath) + ": " +
                                    human_kb(free_kb(info.profilePath)) + " free, " +
                                    human_kb(need) + " needed"};
    }
    if (rc == ISOPROFILE_ERR_MISSING) {
        std::string tree = std::string(info.profilePath) + "/" + info.isoImgName;
        char *text = LIB_Get_Iso_Image_Option(&info, 1, nullptr);
        const bool options = text && *text;
        free(text);
        if (!options)
            throw Failure{kMissing, std::string(info.displayName) +
                                        " has options genisoimage must not be given: each field "
                                        "holds only its own option (see isoprofile create --help)"};
        if (access(tree.c_str(), F_OK) != 0)
            throw Failure{kMissing,
                          std::string(info.displayName) +
                              " has no staging tree (restore it with: isoprofile revert)"};
        if (read_options(info).destination.empty())
            throw Failure{kMissing, std::string(info.displayName) + " has no destination folder"};
        throw Failure{kMissing, std::string(info.displayName) +
                                    ": a selected file is gone, or the staging tree holds a link "
                                    "that leads off the volumes or through another link "
                                    "(run: isoprofile check " +
                                    info.isoImgName + ")"};
    }
    if (rc != 0)
        throw Failure{kFailed, "the build could not be started (" + std::to_string(rc) + ")"};
    if (!wait) {
        std::cout << "build of " << info.displayName << " started\n";
        return kOk;
    }
    return follow_build(info);
}

nlohmann::json profile_json(const IsoImgInfo &p) {
    Options o = read_options(p);
    return {{"displayName", p.displayName},
            {"id", p.profileId},
            {"name", p.isoImgName},
            {"status", status_word(LIB_Get_Create_ISO_Img_Status(&p))},
            {"sizeClass", size_class_word(o.conf.lmtSize)},
            {"destination", o.destination},
            {"directory", p.profilePath}};
}

int list(bool json) {
    Catalogue cat;
    nlohmann::json all = nlohmann::json::array();
    for (int i = 0; i < cat.count(); ++i)
        all.push_back(profile_json(cat[i]));
    if (json) {
        std::cout << all.dump(2) << "\n";
        return kOk;
    }
    const char *cols[] = {"displayName", "id", "status", "sizeClass", "destination", "directory"};
    const char *heads[] = {"NAME", "ID", "STATUS", "SIZE", "DESTINATION", "DIRECTORY"};
    size_t width[6];
    for (int c = 0; c < 6; ++c) {
        width[c] = strlen(heads[c]);
        for (auto &p : all) {
            std::string v =
                p[cols[c]].is_string() ? p[cols[c]].get<std::string>() : p[cols[c]].dump();
            width[c] = std::max(width[c], v.size());
        }
    }
    auto row = [&](const std::vector<std::string> &v) {
        for (int c = 0; c < 6; ++c)
            std::cout << v[c] << (c < 5 ? std::string(width[c] - v[c].size() + 2, ' ') : "\n");
    };
    row({heads, heads + 6});
    for (auto &p : all) {
        std::vector<std::string> v;
        for (const char *c : cols)
            v.push_back(p[c].is_string() ? p[c].get<std::string>() : p[c].dump());
        row(v);
    }
    return kOk;
}

int report(const std::vector<Finding> &findings, Exit status, const char *clean) {
    bool fatal = false;
    for (const Finding &f : findings) {
        std::cout << (f.fatal ? "error: " : "warning: ") << f.text << "\n";
        fatal = fatal || f.fatal;
    }
    if (findings.empty()) std::cout << clean << "\n";
    return fatal ? status : kOk;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"isoprofile: ISO image profiles on the appliance's volumes"};
    app.require_subcommand(1);
    std::string ref, name, path;
    std::vector<std::string> sources;
    bool flag = false;
    CreateArgs ca;
    int rc = kOk;
    std::function<int()> action;

    auto add_create_options = [&](CLI::App *c) {
        c->add_option("--dest", ca.dest, "destination folder of the image")->required();
        c->add_option("--size", ca.size, "disc size class")
            ->check(CLI::IsMember({"cd", "dvd", "dvd-dl"}));
        c->add_flag("--no-rock-ridge", ca.no_rock_ridge, "leave out Rock Ridge (-r)");
        c->add_flag("--no-follow-links", ca.no_follow, "leave out -f");
        c->add_flag("--no-udf", ca.no_udf, "leave out the UDF file system");
        c->add_flag("--no-joliet-long", ca.no_joliet_long, "Joliet names of at most 64 characters");
        c->add_flag("--no-allow-limited-size", ca.no_limited_size, "refuse files of 4 GiB or more");
        c->add_option("--charset", ca.charset, "Joliet character set");
        c->add_flag("--no-joliet-charset", ca.no_charset, "leave out -jcharset");
    };
    // Runs body on the profile named by ref.
    auto on_profile = [&](std::function<int(const IsoImgInfo &)> body) {
        return [&ref, body] {
            Catalogue cat;
            IsoImgInfo info = cat[cat.find(ref)];
            return body(info);
        };
    };

    auto *c = app.add_subcommand("create", "create a profile");
    c->add_option("NAME", ca.name, "image name")->required();
    add_create_options(c);
    c->callback([&] { action = [&] { return create(ca, nullptr); }; });

    c = app.add_subcommand("add", "mirror sources into a profile's staging tree");
    c->add_option("PROFILE", ref)->required();
    c->add_option("SOURCE", sources)->required();
    c->add_flag("--replace", flag, "replace entries that already exist");
    c->callback([&] {
        action = on_profile([&](const IsoImgInfo &info) {
            std::string tree = std::string(info.profilePath) + "/" + info.isoImgName;
            for (const std::string &s : sources) {
                if (access(s.c_str(), F_OK) != 0)
                    throw Failure{kMissing, "source " + s + " does not exist"};
                if (access(tree.c_str(), F_OK) != 0)
                    throw Failure{kMissing,
                                  "cannot add " + s + ": " + info.displayName +
                                      " has no staging tree (restore it with: isoprofile revert)"};
                char *real = realpath(s.c_str(), nullptr);
                const std::string where = real ? real : s;
                free(real);
                if (where.rfind("/mnt/HD/", 0) != 0)
                    throw Failure{kMissing, "cannot add " + s +
                                                ": only folders and files on "
                                                "the data volumes (/mnt/HD/...) "
                                                "can be selected"};
                if (LIB_Creat_ISO_Virtual_Path(s.c_str(), tree.c_str(), flag ? 1 : 0) != 0)
                    throw Failure{kFailed, "cannot add all of " + s + " to " + info.displayName +
                                               ": the staging tree's volume is full or not "
                                               "writable; the selection is incomplete (free "
                                               "room, then: isoprofile add --replace)"};
            }
            return kOk;
        });
    });

    c = app.add_subcommand("save", "save the staging tree as the profile's selection");
    c->add_option("PROFILE", ref)->required();
    c->callback([&] {
        action = on_profile([](const IsoImgInfo &info) {
            if (LIB_Save_Iso_Image_Vpath(&info) != 0)
                throw Failure{kMissing,
                              std::string(info.displayName) + " has no staging tree to save"};
            return kOk;
        });
    });

    c = app.add_subcommand("revert", "discard changes: restore the last saved selection");
    c->add_option("PROFILE", ref)->required();
    c->callback([&] {
        action = on_profile([](const IsoImgInfo &info) {
            if (LIB_Save_Mdify_Iso_Image_Config(&info) == 0) return kOk;
            std::string archive = std::string(info.profilePath) + "/" + info.isoImgName + ".tar";
            if (access(archive.c_str(), F_OK) != 0)
                throw Failure{kMissing,
                              std::string(info.displayName) +
                                  " was never saved: nothing to restore, nothing changed"};
            throw Failure{kFailed, std::string(info.displayName) +
                                       ": its saved selection cannot be read whole; the staging "
                                       "tree was left as it was"};
        });
    });

    c = app.add_subcommand("copy", "create a profile from another's saved selection");
    c->add_option("PROFILE", ref)->required();
    c->add_option("NEWNAME", ca.name)->required();
    add_create_options(c);
    c->callback(
        [&] { action = on_profile([&](const IsoImgInfo &info) { return create(ca, &info); }); });

    c = app.add_subcommand("estimate", "image size against the free space");
    c->add_option("PROFILE", ref)->required();
    c->callback([&] {
        action = on_profile([](const IsoImgInfo &info) {
            uint64_t size = LIB_Get_Iso_Image_Size(&info);
            uint64_t avail = free_kb(info.profilePath);
            std::cout << "image " << human_kb(size) << " (" << size << " kB), free "
                      << human_kb(avail) << " (" << avail << " kB) on "
                      << mount_of(info.profilePath) << "\n";
            if (LIB_Is_Enough_Partition_Size2(&info) == ISOPROFILE_ERR_NO_SPACE)
                throw Failure{kNoSpace, "not enough free space on " + mount_of(info.profilePath) +
                                            ": " + human_kb(avail) + " free, " + human_kb(size) +
                                            " needed"};
            return kOk;
        });
    });

    c = app.add_subcommand("build", "build the profile's image");
    c->add_option("PROFILE", ref)->required();
    c->add_flag("--wait", flag, "follow the build to its end");
    c->callback(
        [&] { action = on_profile([&](const IsoImgInfo &info) { return build(info, flag); }); });

    c = app.add_subcommand("status", "creation status and percentage (default: the latest build)");
    c->add_option("PROFILE", ref);
    c->callback([&] {
        action = [&]() -> int {
            int pct = 0;
            if (ref.empty()) {
                IsoImgInfo current;
                if (LIB_Get_Now_Struct_IsoImgInfo(&current) < 0)
                    throw Failure{kMissing, "no build has been launched"};
                if (LIB_Get_Iso_Image_Percentage(nullptr, &pct) < 0)
                    throw Failure{kMissing, "the build cannot be followed"};
                std::cout << current.profilePath << "\t"
                          << status_word(LIB_Get_Create_ISO_Img_Status(&current)) << "\t" << pct
                          << "%\n";
                return kOk;
            }
            return on_profile([&](const IsoImgInfo &info) {
                LIB_Get_Iso_Image_Percentage(&info, &pct);
                std::cout << info.displayName << "\t"
                          << status_word(LIB_Get_Create_ISO_Img_Status(&info)) << "\t" << pct
                          << "%\n";
                return kOk;
            })();
        };
    });

    c = app.add_subcommand("clean", "remove the build marker and the profile's work directory");
    c->add_option("PROFILE", ref)->required();
    c->callback([&] {
        action = on_profile([](const IsoImgInfo &info) {
            return LIB_Clean_Tmp_Status(&info) == 0 ? kOk : kFailed;
        });
    });

    c = app.add_subcommand("list", "the catalogue, newest first");
    c->add_flag("--json", flag, "as JSON");
    c->callback([&] { action = [&] { return list(flag); }; });

    c = app.add_subcommand("refresh", "discard never-saved profiles and settle the others' status");
    c->callback([&] {
        action = [] {
            Catalogue cat;
            int before = cat.count();
            LIB_Process_Forget_To_Save_Conf(cat.items(), cat.count_ptr());
            std::cout << before - cat.count() << " unsaved profile(s) removed, " << cat.count()
                      << " kept\n";
            return kOk;
        };
    });

    c = app.add_subcommand("delete", "delete a profile, or all of them");
    c->add_option("PROFILE", ref);
    c->add_flag("--all", flag, "delete every profile of this appliance");
    c->callback([&] {
        action = [&]() -> int {
            Catalogue cat;
            if (flag) {
                LIB_Del_ALL_Iso_Image_Profile_List(cat.items(), cat.count_ptr());
                return kOk;
            }
            if (ref.empty()) throw Failure{kUsage, "name a profile, or give --all"};
            LIB_Del_Iso_Image_Profile(cat.items(), cat.count_ptr(), cat.find(ref));
            return kOk;
        };
    });

    c = app.add_subcommand("count", "entries of a tree (files, folders, links)");
    c->add_option("PATH", path)->required();
    c->callback([&] {
        action = [&] {
            int n = 0;
            if (LIB_Get_Total_File_Num(path.c_str(), &n, LIB_Get_Total_File_Num_Filter1) != 0)
                throw Failure{kMissing, path + " cannot be counted"};
            std::cout << n << "\n";
            return kOk;
        };
    });

    c = app.add_subcommand("size", "size of a file in KiB");
    c->add_option("FILE", path)->required();
    c->callback([&] {
        action = [&] {
            if (access(path.c_str(), F_OK) != 0 &&
                faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
                throw Failure{kMissing, path + " does not exist"};
            std::cout << LIB_Get_File_Size(path.c_str()) << "\n";
            return kOk;
        };
    });

    c = app.add_subcommand("check", "what genisoimage would skip, cut or refuse");
    c->add_option("PROFILE", ref)->required();
    c->callback([&] {
        action = on_profile([](const IsoImgInfo &info) {
            Options o = read_options(info);
            if (!o.ok)
                throw Failure{kMissing,
                              std::string(info.displayName) + ": configuration unreadable"};
            return report(check_staging_tree(info, o.conf), kCheckFound, "nothing to report");
        });
    });

    c = app.add_subcommand("verify", "compare the built image with the saved selection");
    c->add_option("PROFILE", ref)->required();
    c->callback([&] {
        action = on_profile([](const IsoImgInfo &info) {
            Options o = read_options(info);
            std::string image = o.destination + "/" + info.isoImgName + ".iso";
            if (access(image.c_str(), R_OK) != 0) throw Failure{kMissing, "no image " + image};
            return report(verify_image(info, image), kVerifyFound,
                          "the image holds the saved selection");
        });
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? kOk : kUsage;
    }
    try {
        rc = action ? action() : kUsage;
    } catch (const Failure &f) {
        std::cerr << "isoprofile: " << f.message << "\n";
        return f.status;
    } catch (const std::exception &e) {
        std::cerr << "isoprofile: " << e.what() << "\n";
        return kFailed;
    }
    return rc;
}
