// SPDX-License-Identifier: MIT
// The commands over the catalogue. Naming a profile: by directory (read alone),
// by id or by name (through the index of the names), with the same answers and
// refusals as a search of the whole catalogue. The list, written profile by
// profile, as one JSON document. The refresh, which hands the library only the
// profiles it has work in, still sweeps what interrupted operations left.
#include "cli_fixture.hpp"

#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class CatalogueCommands : public Cli {
  protected:
    // A copy of the profile at dir on the volume other, under the same directory
    // name (the same id), its configuration recording mount_point.
    std::string copy_to(const std::string &dir, const std::string &other,
                        const std::string &mount_point) {
        const std::string name = dir.substr(dir.rfind('/') + 1);
        const std::string to = other + "/.systemfile/isodata/" + name;
        make_dirs(other + "/.systemfile/isodata");
        int status = 0;
        sh("cp -a " + quote(dir) + " " + quote(to), &status);
        EXPECT_EQ(0, status);
        std::string conf = read_file(to + "/isoimgconf.xml");
        const std::string from = "<mntPoint>" + vol + "</mntPoint>";
        const size_t at = conf.find(from);
        EXPECT_NE(std::string::npos, at) << conf;
        conf.replace(at, from.size(), "<mntPoint>" + mount_point + "</mntPoint>");
        write_file(to + "/isoimgconf.xml", conf);
        return to;
    }
    std::string id_of(const std::string &dir) { return dir.substr(dir.rfind('_') + 1); }
};

} // namespace

TEST_F(CatalogueCommands, EveryWayOfNamingFindsTheOneProfile) {
    saved_profile("Alpha");
    saved_profile("Beta");
    const std::string alpha = profile_dir_of("Alpha"), beta = profile_dir_of("Beta");
    ASSERT_FALSE(alpha.empty());
    const std::string date = id_of(alpha).substr(0, 8);
    for (const std::string &ref :
         {alpha, alpha + "/", id_of(alpha), std::string("Alpha"), "Alpha(" + date + ")"}) {
        SCOPED_TRACE(ref);
        ToolRun r = tool("status " + quote(ref) + " --json");
        ASSERT_EQ(0, r.status) << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_EQ(alpha, j["directory"]);
        EXPECT_EQ("Alpha", j["name"]);
        EXPECT_EQ("new", j["status"]);
        EXPECT_EQ("dvd", j["sizeClass"]);
        EXPECT_EQ(vol + "/out dir", j["destination"]);
    }
    // Not a profile: the same refusal whichever way it is named.
    for (const std::string &ref : {vol + "/.systemfile/isodata/none", vol + "/Photos", alpha + "//",
                                   std::string("Gamma"), std::string("1")}) {
        SCOPED_TRACE(ref);
        ToolRun r = tool("status " + quote(ref));
        EXPECT_EQ(3, r.status);
        EXPECT_NE(std::string::npos, r.err.find("no profile named \"" + ref + "\"")) << r.err;
    }
    // A directory of another profile is that profile, not the first found.
    ToolRun r = tool("status " + quote(beta));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("Beta(")) << r.out;
}

TEST_F(CatalogueCommands, NamesOfMoreThanOneProfileAreRefusedWithTheCandidates) {
    volume("HD_b2", 64 * 1024);
    volume("HD_c2", 64 * 1024);
    saved_profile("Alpha");
    const std::string alpha = profile_dir_of("Alpha");
    // The same second on another volume: one id, two profiles.
    const std::string twin = copy_to(alpha, "/mnt/HD/HD_b2", "/mnt/HD/HD_b2");
    // A profile whose configuration records another volume is no profile there.
    const std::string stray = copy_to(alpha, "/mnt/HD/HD_c2", "/mnt/HD/HD_b2");
    struct Case {
        std::string ref;
        int status;
        std::vector<std::string> candidates; // empty: found
    } cases[] = {
        {id_of(alpha), 11, {alpha, twin}},
        {"Alpha", 11, {alpha, twin}},
        {alpha, 0, {}},
        {twin + "/", 0, {}},
        {stray, 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref);
        ToolRun r = tool("status " + quote(c.ref));
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.candidates.empty()) continue;
        EXPECT_NE(std::string::npos, r.err.find("\"" + c.ref +
                                                "\" names 2 profiles; give one's "
                                                "id or directory:"))
            << r.err;
        for (const std::string &dir : c.candidates)
            EXPECT_NE(std::string::npos, r.err.find("  " + dir)) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find(stray)) << r.err;
    }
    // Where the id names two, a command names the profile by its directory; the
    // stray copy is no profile.
    ToolRun b = tool("build " + quote(twin));
    ASSERT_EQ(0, b.status) << b.err;
    EXPECT_NE(std::string::npos, b.out.find("isoprofile status " + twin + " --wait")) << b.out;
    ASSERT_EQ(0, tool("status " + quote(twin) + " --wait -q").status);
    sh("rm -rf " + quote(twin));
    b = tool("build " + quote(alpha));
    ASSERT_EQ(0, b.status) << b.err;
    EXPECT_NE(std::string::npos, b.out.find("isoprofile status " + id_of(alpha) + " --wait"))
        << b.out;
    ASSERT_EQ(0, tool("status " + quote(alpha) + " --wait -q").status);
    // An image named like another profile's id makes that id name both.
    ASSERT_EQ(0,
              tool("create " + id_of(alpha) + " --dest " + quote(vol + "/out dir") + " -q").status);
    ToolRun r = tool("status " + id_of(alpha));
    EXPECT_EQ(11, r.status);
    EXPECT_NE(std::string::npos, r.err.find("names 2 profiles")) << r.err;
}

// Named by id or name, a profile is found through the index of the catalogue
// folder's names: the same answers once the index holds, a profile made or
// deleted since is seen, and an index line is only ever a hint, read back from
// the profile itself.
TEST_F(CatalogueCommands, TheNamesIndexGivesTheSameAnswers) {
    saved_profile("Alpha");
    saved_profile("Beta");
    const std::string alpha = profile_dir_of("Alpha"), beta = profile_dir_of("Beta");
    const std::string index = vol + "/.systemfile/isoprofile-names";
    // The index is written by a lookup once the folder's last change is a
    // second old.
    auto index_holds = [&](const std::string &name) {
        tool("status Alpha -q");
        struct stat st;
        return stat(index.c_str(), &st) == 0 &&
               read_file(index).find("\t" + name + "\n") != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return index_holds("Beta"); }, std::chrono::seconds(10)));
    EXPECT_EQ(0u, read_file(index).find("isoprofile-names 1 " + sandbox_mac()));
    const std::string entry = alpha.substr(alpha.rfind('/') + 1);
    // Lines no lookup may take at their word: a path out of the folder, a name
    // the directory does not hold.
    {
        std::ofstream f(index, std::ios::app);
        f << "L" << entry << "/../" << entry << "\tAlpha\n"
          << "L" << sandbox_mac() << "_20990101000000\tAlpha\n"
          << "L../../../HD_a2\tAlpha\n";
    }
    for (const std::string &ref :
         {id_of(alpha), std::string("Alpha"), "Alpha(" + id_of(alpha).substr(0, 8) + ")", alpha}) {
        SCOPED_TRACE(ref);
        ToolRun r = tool("status " + quote(ref) + " --json");
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(alpha, nlohmann::json::parse(r.out)["directory"]);
    }
    EXPECT_EQ(3, tool("status Gamma").status);
    // A part a killed writer left, a minute old, goes with the next writing; a new one stays.
    const std::string left = index + ".99999.new", fresh = index + ".99998.new";
    write_file(left, "part");
    write_file(fresh, "part");
    const struct timespec old_times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, left.c_str(), old_times, 0));
    // A profile made since, named like Beta's id: both are named by it.
    ASSERT_EQ(0,
              tool("create " + id_of(beta) + " --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_TRUE(wait_until([&] { return index_holds(id_of(beta)); }, std::chrono::seconds(10)));
    ToolRun r = tool("status " + id_of(beta));
    EXPECT_EQ(11, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("names 2 profiles")) << r.err;
    EXPECT_NE(0, access(left.c_str(), F_OK));
    EXPECT_EQ(0, access(fresh.c_str(), F_OK));
    // A profile deleted since is no longer found.
    ASSERT_EQ(0, tool("delete Beta --yes -q").status);
    EXPECT_EQ(3, tool("status Beta").status);
    EXPECT_EQ(0, tool("status " + id_of(beta)).status);
}

// The list, written one profile at a time, is the JSON document the whole
// array's dump gives, newest first, each entry what the status says of it.
TEST_F(CatalogueCommands, TheListIsOneDocumentNewestFirst) {
    ToolRun r = tool("list --json");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("[]\n", r.out);
    saved_profile("Alpha");
    saved_profile("Beta");
    ASSERT_EQ(0, tool("build Beta --wait -q").status);
    r = tool("list --json");
    ASSERT_EQ(0, r.status) << r.err;
    const nlohmann::json all = nlohmann::json::parse(r.out);
    EXPECT_EQ(all.dump(2) + "\n", r.out);
    ASSERT_EQ(2u, all.size());
    EXPECT_GE(all[0]["id"].get<uint64_t>(), all[1]["id"].get<uint64_t>());
    for (const nlohmann::json &p : all) {
        ToolRun s = tool("status " + quote(p["directory"].get<std::string>()) + " --json");
        nlohmann::json status = nlohmann::json::parse(s.out);
        EXPECT_FALSE(status["unsavedChanges"].get<bool>()); // status's own field, beside list's
        status.erase("unsavedChanges");
        EXPECT_EQ(p, status);
    }
    EXPECT_EQ("built", all[all[0]["name"] == "Beta" ? 0 : 1]["status"]);
    r = tool("list --names");
    EXPECT_NE(std::string::npos, r.out.find("Alpha\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Beta\n")) << r.out;
}

TEST_F(CatalogueCommands, TheRefreshSweepsWhatInterruptedOperationsLeftInBuiltProfiles) {
    // Alpha holds litter, Beta an image's part file; Gamma, the newest, nothing.
    for (const char *name : {"Alpha", "Beta", "Gamma"}) {
        saved_profile(name);
        ASSERT_EQ(0, tool(std::string("build ") + name + " --wait -q").status);
    }
    const std::string dir = profile_dir_of("Alpha"), dest = vol + "/out dir";
    const std::string isodata = vol + "/.systemfile/isodata";
    make_dirs(dir + "/.restore.abc123/x");
    make_dirs(dir + "/.check.young");
    write_file(dest + "/.Beta.iso.part", "part");
    make_dirs(isodata + "/.removed.x/y");
    const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const std::string &p : {dir + "/.restore.abc123", dest + "/.Beta.iso.part"})
        ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW)) << p;
    ToolRun r = tool("refresh");
    EXPECT_EQ("0 abandoned profile(s) removed, 3 kept\n", r.out);
    EXPECT_FALSE(exists(dir + "/.restore.abc123"));
    EXPECT_TRUE(exists(dir + "/.check.young")); // it may be at work
    EXPECT_FALSE(exists(dest + "/.Beta.iso.part"));
    EXPECT_TRUE(exists(dest + "/Beta.iso"));
    EXPECT_FALSE(exists(isodata + "/.removed.x"));
    // With nothing to do in any profile, what a removal left still goes.
    ASSERT_EQ(0, rmdir((dir + "/.check.young").c_str()));
    make_dirs(isodata + "/.removed.z");
    r = tool("refresh");
    EXPECT_EQ("0 abandoned profile(s) removed, 3 kept\n", r.out);
    EXPECT_FALSE(exists(isodata + "/.removed.z"));
    for (const char *name : {"Alpha", "Beta", "Gamma"})
        EXPECT_EQ("built", nlohmann::json::parse(
                               tool(std::string("status ") + name + " --json").out)["status"]);
}
