// SPDX-License-Identifier: MIT
// Every operation that runs a command, driven with image names, destination
// folders and option texts drawn from all bytes but NUL. A sentinel command on
// PATH records anything that runs that was not meant to; after each case the
// volume holds exactly what the operations were asked to make.
#include "../image/build_support.hpp"
#include "image/options.hpp"
#include "isoplatform.h"
#include "profile/profile_internal.hpp"

#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Each fragment means something to a shell, a format string, an option parser or a path walk.
// Gen::component splices them between random characters, so a quote can land right before a
// command substitution that would run sentinel.
const char *const kTokens[] = {
    "$(sentinel)", "`sentinel`", ";sentinel;", "|sentinel", "&sentinel&", "\nsentinel\n",
    "'",           "\"",         "\\",         "-",         "--",         "*",
    "..",          "?",          "~",          "\xc3\xa9",  "\xff",       " ",
    "\t",          "\\c",        "\\0",        "%s",        "%n",         "!"};

// The engine is the only state, so one seed and one order of calls give the same texts. Adding,
// dropping or moving a draw changes every later case of a seed already reported.
struct Gen {
    std::mt19937_64 rng;
    // A random character: mostly printable ASCII, some tabs and newlines, some
    // UTF-8 up to four bytes; with raw, any byte but NUL and "/".
    std::string character(bool raw) {
        if (raw) {
            // 1 + 0..254 covers bytes 1 to 255, so NUL cannot come up. A slash would split the
            // component in two and becomes an x.
            char c = static_cast<char>(1 + rng() % 255);
            return std::string(1, c == '/' ? 'x' : c);
        }
        // Cases 2 to 7 all reach the default, so six draws in eight are printable ASCII.
        switch (rng() % 8) {
        case 0:
            return rng() % 2 ? "\t" : "\n";
        case 1: {
            static const char *const utf8[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x92\xbf",
                                               "\xd0\x96"};
            return utf8[rng() % 4];
        }
        default: {
            char c = static_cast<char>(0x20 + rng() % 95);
            return std::string(1, c == '/' ? '_' : c);
        }
        }
    }
    // One path component: never empty, ".", ".." or holding "/". One in eight
    // holds raw bytes the configuration file cannot keep.
    std::string component(size_t max_len) {
        // Drawn once, so a retry below keeps the choice. A raw component can still happen to be
        // storable, which is why run_worker asks config_can_hold instead of relying on this draw.
        const bool raw = rng() % 8 == 0;
        std::string s;
        // The empty string gets the loop started. A lone ".." token, or trimming that leaves
        // nothing or just a dot, sends it round again.
        while (s.empty() || s == "." || s == "..") {
            s.clear();
            int pieces = 1 + static_cast<int>(rng() % 5);
            for (int i = 0; i < pieces; ++i) {
                if (rng() % 2) {
                    std::string t = kTokens[rng() % (sizeof kTokens / sizeof *kTokens)];
                    if (raw || t != "\xff") s += t;
                } else {
                    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n)
                        s += character(raw);
                }
            }
            // Cut at a character boundary when the text is to be valid UTF-8.
            if (s.size() > max_len) s.resize(max_len);
            // With max_len 40, a three-byte character starting at offset 38 loses its last byte to
            // the resize. The two bytes left are popped one by one until the text ends at offset
            // 38 again.
            while (!raw && !s.empty() && !isoprofile::config_can_hold(s.c_str()))
                s.pop_back();
        }
        return s;
    }
    // An option text of at most max_len bytes whose words are never options
    // themselves (an option word is the profile's own choice of what to run).
    std::string option(size_t max_len) {
        std::string s = component(max_len);
        std::string out;
        bool word_start = true;
        for (char c : s) {
            // A word starts at the beginning of the text or after a space: "-o a-b" becomes "mo
            // a-b". One byte replaces one byte, so the length limit of component still holds.
            if (word_start && c == '-') c = 'm';
            out += c;
            word_start = c == ' ';
        }
        return out;
    }
};

struct Case {
    std::string name, dest, source_name;
    bool random_options;
    IsoImgConf conf;
};

class Injection : public SandboxTest {};

// One worker: its own volume and working directory, `cases` cases from `seed`.
std::string run_worker(int worker, uint64_t seed, int cases) {
    const std::string vol = "/mnt/HD/HD_w" + std::to_string(worker);
    const std::string isodata = vol + "/.systemfile/isodata";
    const std::string decoy = "/tmp/decoy" + std::to_string(worker);
    Gen gen{std::mt19937_64(seed)};
    // Failures are gathered as text because this runs in a forked child, where a failed EXPECT
    // would not reach the parent's test result.
    std::string failures;
    int created = 0, built = 0;
    // Records the failure and lets the case go on. The seed shown is this worker's own, base plus
    // worker number. Setting ISOPROFILE_INJECTION_SEED to it makes worker 0 draw the same inputs,
    // provided the case count gives each worker more cases than the index shown.
    auto fail = [&](int i, const Case &c, const std::string &what) {
        failures += "seed " + std::to_string(seed) + " case " + std::to_string(i) + ": " + what +
                    "\n  name " + quote(c.name) + "\n  dest " + quote(c.dest) + "\n";
    };
    for (int i = 0; i < cases; ++i) {
        Case c;
        c.name = gen.component(40);
        c.dest = vol + "/" + gen.component(30);
        c.source_name = gen.component(30);
        c.random_options = gen.rng() % 4 == 0;
        // The destination must be a tree apart from the sources and the profiles, since it is
        // removed whole at the end of the case: vol/src becomes vol/src_.
        if (c.dest == vol + "/src" || c.dest == vol + "/.systemfile") c.dest += "_";
        // Fields not set below stay empty strings, for instance link and jolietLong when the
        // options are random.
        memset(&c.conf, 0, sizeof c.conf);
        c.conf.lmtSize = 1;
        snprintf(c.conf.isoImgName, sizeof c.conf.isoImgName, "%s", c.name.c_str());
        if (c.random_options) {
            // A field's own options, genisoimage options no field may carry, and hostile text.
            static const char *const kRockRidge[] = {"-r", "-R", "", "-o"};
            static const char *const kUdf[] = {"-udf", "", "-J", "-o /x"};
            static const char *const kCharset[] = {"-jcharset cp437",
                                                   "",
                                                   "-jcharset UTF-8 -log-file /tmp/injected",
                                                   "-path-list /tmp/injected",
                                                   "-jcharset -o",
                                                   "-o /tmp/injected -jcharset"};
            auto pick = [&](const char *const *texts, size_t n, size_t max_len) {
                // Half the texts come from the fixed list and half are generated. snprintf may
                // shorten either to fit its field, so later checks judge the text stored in
                // c.conf, not the one drawn here.
                return gen.rng() % 2 ? std::string(texts[gen.rng() % n]) : gen.option(max_len);
            };
            snprintf(c.conf.rockRidge, sizeof c.conf.rockRidge, "%s",
                     pick(kRockRidge, 4, 3).c_str());
            snprintf(c.conf.udf, sizeof c.conf.udf, "%s", pick(kUdf, 4, 7).c_str());
            snprintf(c.conf.jolietCharset, sizeof c.conf.jolietCharset, "%s",
                     pick(kCharset, 6, 63).c_str());
        } else {
            strcpy(c.conf.rockRidge, "-r");
            strcpy(c.conf.link, "-f");
            strcpy(c.conf.jolietLong, "-joliet-long");
        }
        // The decoy working directory holds entries a misdirected command would hit.
        sh("rm -rf " + quote(decoy) + " && mkdir -p " + quote(decoy));
        // These are the image name, its work directory, its archive and the source name: what a
        // relative path or a badly quoted name would reach from the working directory.
        for (const std::string &n : {c.name, c.name + ".tmp", c.name + ".tar", c.source_name})
            make_dirs(decoy + "/" + n);
        const std::vector<std::string> decoy_before = tree(decoy);
        make_dirs(c.dest);
        make_dirs(vol + "/src/" + c.source_name + "/sub");
        write_file(vol + "/src/" + c.source_name + "/sub/" + c.source_name, "data");
        // An early return like this one carries no "#" line, so the parent reports its text as a
        // failure.
        if (chdir(decoy.c_str()) != 0) return "chdir";

        c.conf.pIsoImgFilePath = strdup(c.dest.c_str());
        IsoImgConf *pc = &c.conf;
        IsoImgInfo info;
        memset(&info, 0, sizeof info);
        int rc = LIB_Save_Add_Iso_Image_Config(&pc, &info);
        free(c.conf.pIsoImgFilePath);
        // The same predicate is applied to each text as it was passed in, which decides whether
        // the create must succeed or be refused with -3.
        const bool storable = isoprofile::config_can_hold(c.name.c_str()) &&
                              isoprofile::config_can_hold(c.dest.c_str()) &&
                              isoprofile::config_can_hold(c.conf.rockRidge) &&
                              isoprofile::config_can_hold(c.conf.udf) &&
                              isoprofile::config_can_hold(c.conf.jolietCharset);
        if (!storable) {
            // Refused before anything is made: the checks below see an untouched volume.
            if (rc != -3)
                fail(i, c, "a name the configuration cannot hold gave " + std::to_string(rc));
            if (exists(isodata) && !list_dir(isodata).empty())
                fail(i, c, "refused, yet a profile was made");
        } else if (rc != 0) {
            fail(i, c, "create returned " + std::to_string(rc));
            continue;
        }
        if (rc == 0) {
            ++created;
            const std::string staging = std::string(info.profilePath) + "/" + c.name;
            // Exactly two entries are expected. The image name may be listed before or after
            // isoimgconf.xml, as "a" and "z" would be, so both orders pass.
            if (list_dir(info.profilePath) != std::vector<std::string>{c.name, "isoimgconf.xml"} &&
                list_dir(info.profilePath) != std::vector<std::string>{"isoimgconf.xml", c.name})
                fail(i, c,
                     "profile directory holds " +
                         std::to_string(list_dir(info.profilePath).size()) + " entries");
            const std::string src = vol + "/src/" + c.source_name;
            // The second call mirrors the same source onto the entries made by the first, so
            // replacing is exercised and the result must still be a single copy.
            LIB_Creat_ISO_Virtual_Path(src.c_str(), staging.c_str(), 0);
            LIB_Creat_ISO_Virtual_Path(src.c_str(), staging.c_str(),
                                       ISOPROFILE_MIRROR_REPLACE); // clash removal
            if (chdir(decoy.c_str()) != 0) return "chdir";
            const std::vector<std::string> mirror = tree(staging);
            // Directories are recreated and files become links to the absolute source path. A
            // source named a gives "a/", "a/sub/" and "a/sub/a -> " followed by the path of the
            // real file.
            const std::vector<std::string> want_mirror = {
                c.source_name + "/", c.source_name + "/sub/",
                c.source_name + "/sub/" + c.source_name + " -> " + src + "/sub/" + c.source_name};
            if (mirror != want_mirror) fail(i, c, "mirror differs");
            LIB_Save_Iso_Image_Vpath(&info);
            if (!exists(std::string(info.profilePath) + "/" + c.name + ".tar"))
                fail(i, c, "no archive");
            // The result is not looked at. What counts is what the call leaves behind, which the
            // tree comparisons and the sentinel log show.
            LIB_Get_Iso_Image_Size(&info);
            rc = LIB_Create_ISO_Image(&info);
            // Options outside each field's own are refused before anything runs.
            if (!isoprofile::options_allowed(c.conf) ? rc != -1 : rc != 0 && rc != -2)
                fail(i, c, "launch returned " + std::to_string(rc));
            if (rc == 0) {
                PollResult r = wait_for_build(info);
                const bool image = exists(c.dest + "/" + c.name + ".iso");
                built += image;
                // Checked both ways: a built status without an image fails, and so does an image
                // under any other final status.
                if ((r.status == ISOPROFILE_STATUS_BUILT) != image)
                    fail(i, c,
                         "status " + std::to_string(r.status) + " but image " +
                             (image ? "present" : "absent"));
                // Joliet refuses names that are not UTF-8: then only the status must tell the
                // truth.
                if (!c.random_options && isoprofile::config_can_hold(c.source_name.c_str()) &&
                    r.status != ISOPROFILE_STATUS_BUILT)
                    fail(i, c,
                         "default options did not build: " +
                             read_file(isoprofile::files::files_of(info).progress_log()));
                if (tree(staging) != want_mirror) fail(i, c, "the build changed the selection");
            }
            LIB_Save_Mdify_Iso_Image_Config(&info);
            if (tree(staging) != want_mirror) fail(i, c, "restore differs");
            LIB_Clean_Tmp_Status(&info);
            if (exists(staging + ".tmp")) fail(i, c, "work directory left after clean-up");
            // Earlier cases deleted their profiles, so the scan must find just this one.
            IsoImgInfo **list = nullptr;
            int count = 0;
            LIB_Scan_Volume_Iso_Image_Profile_List(isodata.c_str(), &count, &list);
            if (count != 1) fail(i, c, "volume lists " + std::to_string(count) + " profiles");
            LIB_Process_Forget_To_Save_Conf(&list, &count);
            LIB_Del_ALL_Iso_Image_Profile_List(&list, &count);
            if (!list_dir(isodata).empty()) fail(i, c, "profile not deleted");
        }
        // The next case deletes and remakes the decoy, so the process must not be standing in it.
        if (chdir("/") != 0) return "chdir";
        // The volume holds the sources, the destination and its image, nothing else.
        std::set<std::string> allowed = {"src/", ".systemfile/", ".systemfile/isodata/"};
        if (!storable && !exists(vol + "/.systemfile")) allowed.clear(), allowed.insert("src/");
        for (const std::string &e : tree(vol + "/src"))
            allowed.insert("src/" + e);
        // The extra 1 skips the slash after the volume path, so vol/foo gives foo.
        const std::string dest_rel = c.dest.substr(vol.size() + 1);
        allowed.insert(dest_rel + "/");
        allowed.insert(dest_rel + "/" + c.name + ".iso");
        for (const std::string &e : tree(vol))
            if (!allowed.count(e)) fail(i, c, "unexpected entry " + quote(e));
        if (tree(decoy) != decoy_before) fail(i, c, "the working directory changed");
        sh("rm -rf " + quote(c.dest) + " " + quote(vol + "/src"));
    }
    // The first line carries the two counters, as in "#180 120", and the failure texts follow. The
    // parent parses and strips that line.
    return "#" + std::to_string(created) + " " + std::to_string(built) + "\n" + failures;
}

// The volumes, the sentinel and PATH are set up before forking so that the workers inherit them.
// Each worker reports through its own pipe, and the checks on shared places run once all have
// ended.
TEST_F(Injection, HostileNamesOptionsAndDestinations) {
    const char *env = getenv("ISOPROFILE_INJECTION_CASES");
    // Integer division shares out the cases: 1600 gives each worker 200, and so does 1605.
    const int total = env ? atoi(env) : 1600, workers = 8;
    const char *seed_env = getenv("ISOPROFILE_INJECTION_SEED");
    const uint64_t seed = seed_env ? strtoull(seed_env, nullptr, 10) : std::random_device{}();
    for (int w = 0; w < workers; ++w)
        volume("HD_w" + std::to_string(w), 1000 * 1000);
    make_dirs("/tmp/sentinel-bin");
    // The script only appends its name and arguments to a log, so the mere existence of that log
    // proves that some text was run as a command.
    write_file("/tmp/sentinel-bin/sentinel",
               "#!/bin/sh\necho \"ran: $0 $*\" >> /tmp/sentinel.log\n");
    chmod("/tmp/sentinel-bin/sentinel", 0755);
    const std::string path = getenv("PATH");
    setenv("PATH", ("/tmp/sentinel-bin:" + path).c_str(), 1);
    const std::vector<std::string> root_before = list_dir("/");

    std::vector<std::pair<pid_t, int>> children;
    for (int w = 0; w < workers; ++w) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string out = run_worker(w, seed + static_cast<uint64_t>(w), total / workers);
            if (!out.empty() && write(fds[1], out.data(), out.size()) < 0) _exit(2);
            // _exit skips the atexit handlers and destructors copied by fork, leaving the
            // sandbox's teardown to the parent.
            _exit(0);
        }
        // The parent must drop its write end before the next fork. Otherwise it, or a later
        // worker, would keep the pipe open and the read loop below would not see end of file when
        // the worker exits.
        close(fds[1]);
        children.push_back({pid, fds[0]});
    }
    std::string failures;
    int created = 0, built = 0;
    for (auto &c : children) {
        char buf[4096];
        ssize_t n;
        std::string out;
        // Drained before waitpid: a worker with more output than the pipe holds blocks in write
        // until it is read, so waiting first could hang both sides.
        while ((n = read(c.second, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        int cr = 0, bu = 0;
        if (sscanf(out.c_str(), "#%d %d", &cr, &bu) == 2) {
            created += cr;
            built += bu;
            out = out.substr(out.find('\n') + 1);
        }
        failures += out;
        close(c.second);
        int status;
        waitpid(c.first, &status, 0);
        // Catches a worker that crashed before writing anything, whose empty output would
        // otherwise look like success.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    setenv("PATH", path.c_str(), 1);
    // Only the first 6000 bytes are shown; the seed is printed so the run can be repeated.
    EXPECT_EQ("", failures.substr(0, 6000)) << "seed " << seed;
    EXPECT_FALSE(exists("/tmp/sentinel.log")) << read_file("/tmp/sentinel.log") << "seed " << seed;
    EXPECT_EQ(root_before, list_dir("/"));
    EXPECT_FALSE(exists("/tmp/injected")); // no option field wrote a file
    std::cout << total << " cases (" << created << " profiles made, " << built
              << " images built), seed " << seed << "\n";
}

} // namespace
