// SPDX-License-Identifier: MIT
// The catalogue as users wait for it, measured from outside as whole processes:
// the status of one profile (a running build, as the page polls it) beside
// `tail -n 1` of its log; the refresh of 1,000 profiles and `list --json` of
// 10,000 beside `cat` of their configuration files, with the list's peak
// memory; the web back end's status and list; the opens of isoimgconf.xml per
// profile (strace); and how status and list grow from 1,000 to 100,000
// profiles, and the status named by id and by name at 10,000. Catalogues are written directly
// (copies of one real profile's configuration per volume). Runs alternate: each row gives the
// medians of both sides with their spread (lowest-highest), and the median of the pairs' ratios.
#include "bench_util.hpp"
#include "isoplatform.h"
#include "isoprofile.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace {

const char *const kVolumes[] = {"HD_a2", "HD_b2", "HD_c2", "HD_d2"};
constexpr int kPairs = 7;
// A status takes milliseconds: more pairs for the same care.
constexpr int kStatusPairs = 21;

std::string g_tool, g_cgi;

// One process, its output thrown away (or into out_file); its time.
double run_process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                   const std::string &out_file = "/dev/null") {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text(env);
    for (char **e = environ; *e; ++e)
        env_text.emplace_back(*e);
    std::vector<char *> envp;
    for (const std::string &e : env_text)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const auto t0 = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
        perror(args[0]);
        std::exit(1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) std::exit(1);
    const double seconds = bench::seconds_since(t0);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with %d\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return seconds;
}

struct Side {
    std::vector<double> t;
    double med() const { return bench::median(t); }
    std::string spread() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f-%.1f", *std::min_element(t.begin(), t.end()) * 1000,
                      *std::max_element(t.begin(), t.end()) * 1000);
        return buf;
    }
};

struct Pair {
    Side ours, anchor;
    // The median of the pairs' ratios: a pause of the machine costs one pair.
    double ratio() const {
        std::vector<double> r;
        for (size_t i = 0; i < ours.t.size(); ++i)
            r.push_back(ours.t[i] / anchor.t[i]);
        return bench::median(r);
    }
};

template <class A, class B> Pair pairs(A ours, B anchor, int n = kPairs) {
    Pair p;
    for (int i = 0; i < n; ++i) {
        p.ours.t.push_back(ours());
        p.anchor.t.push_back(anchor());
    }
    return p;
}

void print_row(const char *what, const char *ours, const char *anchor, const Pair &p,
               double target) {
    char goal[32] = "no target";
    if (target > 0) std::snprintf(goal, sizeof goal, "target %g", target);
    std::printf("%s: %s %.2f ms (%s), %s %.2f ms (%s), ratio %.2f (%s)\n", what, ours,
                p.ours.med() * 1000, p.ours.spread().c_str(), anchor, p.anchor.med() * 1000,
                p.anchor.spread().c_str(), p.ratio(), goal);
    std::fflush(stdout);
}

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    if (!f) std::exit(1);
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) std::exit(1);
    return text.replace(at, from.size(), to);
}

struct Catalogue {
    std::vector<std::string> configs;
    std::string building;     // profile directory of the one building
    std::string building_log; // its progress log
    uint64_t building_id = 0;
};

// count profiles over the four volumes, written directly: a tenth never built
// (with a saved selection, so that the refresh keeps them), the rest built; one
// of them, on the first volume, a running build (a real launch whose
// genisoimage waits), named "target".
Catalogue make_catalogue(int count) {
    bench::run("pkill -f '[s]leep 100000'; rm -rf /mnt/HD/*/.systemfile /tmp/upisorootpath");
    Catalogue cat;
    char *mac_text = LIB_Get_Strdup_Mac_Address("egiga0", "");
    const std::string mac = mac_text;
    free(mac_text);
    int serial = 0;
    for (const char *v : kVolumes) {
        const std::string vol = std::string("/mnt/HD/") + v;
        const IsoImgInfo tpl = bench::one_file_profile(vol, "p");
        const std::string dir = tpl.profilePath;
        const std::string parent = dir.substr(0, dir.rfind('/') + 1);
        const std::string text = read_text(dir + "/isoimgconf.xml");
        const std::string built = replaced(text, "<creatIsoImgstatus>0<", "<creatIsoImgstatus>3<");
        fs::remove_all(dir);
        for (int i = 0; i < count / 4; ++i, ++serial) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2020%010d", serial);
            const std::string copy = parent + mac + "_" + stamp;
            if (mkdir(copy.c_str(), 0755) != 0) std::exit(1);
            write_text(copy + "/isoimgconf.xml", serial % 10 == 0 ? text : built);
            write_text(copy + "/p.tar", "");
            cat.configs.push_back(copy + "/isoimgconf.xml");
        }
    }
    // The running build: the newest profile but one of the first volume.
    const std::string config = cat.configs[static_cast<size_t>(count / 4 / 2)];
    const std::string target = config.substr(0, config.rfind('/'));
    {
        const IsoImgInfo tpl = bench::one_file_profile("/mnt/HD/HD_a2", "target");
        const std::string made = tpl.profilePath;
        fs::remove_all(target);
        fs::rename(made, target);
    }
    IsoImgInfo info;
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.profilePath, sizeof info.profilePath, "%s", target.c_str());
    std::strcpy(info.isoImgName, "target");
    if (LIB_Create_ISO_Image(&info) != 0) std::exit(1);
    cat.building = target;
    cat.building_log = target + "/target.tmp/imgpercentage";
    cat.building_id = std::stoull(target.substr(target.rfind('_') + 1));
    // The job has made its log before the page's first poll.
    for (int i = 0; i < 2000 && !fs::exists(cat.building_log); ++i)
        usleep(1000);
    return cat;
}

std::vector<std::string> cat_argv(const Catalogue &cat) {
    std::vector<std::string> a = {"cat"};
    a.insert(a.end(), cat.configs.begin(), cat.configs.end());
    return a;
}

// The anchor for catalogues whose file list does not fit one command line.
std::vector<std::string> xargs_cat_argv(const Catalogue &cat) {
    std::string list;
    for (const std::string &c : cat.configs)
        list += c + "\n";
    write_text("/tmp/configs.list", list);
    return {"xargs", "-a", "/tmp/configs.list", "cat"};
}

std::vector<std::string> cgi_env(const std::string &query) {
    return {"REQUEST_METHOD=GET", "HTTP_HOST=localhost", "QUERY_STRING=" + query};
}

// Peak memory of one run in MiB, as /usr/bin/time -f %M sees it (the rusage of a
// child spawned from this large process would count the pages it shared first).
double peak_mib(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", "/tmp/peak.kib"};
    timed.insert(timed.end(), argv.begin(), argv.end());
    run_process(timed, env);
    return std::stod(read_text("/tmp/peak.kib")) / 1024;
}

// Opens of isoimgconf.xml by one run of the command, per profile.
double opens_per_profile(const std::vector<std::string> &argv, size_t profiles,
                         const std::vector<std::string> &env = {}) {
    std::vector<std::string> traced = {"strace",          "-f", "-qq", "-e", "trace=openat", "-o",
                                       "/tmp/opens.trace"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    run_process(traced, env);
    std::ifstream f("/tmp/opens.trace");
    std::string line;
    long opens = 0;
    while (std::getline(f, line))
        opens += line.find("isoimgconf.xml") != std::string::npos;
    return static_cast<double>(opens) / static_cast<double>(profiles);
}

} // namespace

int main(int argc, char **argv) {
    bench::require_sandbox();
    const std::string build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    g_tool = build + "/isoprofile";
    g_cgi = build + "/isoprofile.cgi";
    for (const char *v : kVolumes)
        bench::mount_volume(v, 2 * 1024 * 1024);
    // The build that stays running: a genisoimage that answers the dry run and
    // then waits.
    fs::create_directories("/tmp/benchbin");
    write_text("/tmp/benchbin/genisoimage", "#!/bin/sh\ncase \"$*\" in *-print-size*) echo 10; "
                                            "exit 0;; esac\nexec sleep 100000\n");
    fs::permissions("/tmp/benchbin/genisoimage", fs::perms::owner_all);
    setenv("PATH", ("/tmp/benchbin:" + std::string(getenv("PATH"))).c_str(), 1);

    // For profiling: catalogue_process_bench --with N 'command': the command run
    // by sh on a catalogue of N profiles (BUILDING holds the running build's directory).
    if (argc == 4 && std::string(argv[1]) == "--with") {
        const Catalogue cat = make_catalogue(std::atoi(argv[2]));
        setenv("BUILDING", cat.building.c_str(), 1);
        const int rc = bench::run(argv[3]);
        bench::run("pkill -f '[s]leep 100000'; true");
        return rc == 0 ? 0 : 1;
    }

    // 1,000 profiles: the refresh as a process.
    {
        Catalogue cat = make_catalogue(1000);
        const std::vector<std::string> refresh = {g_tool, "refresh"};
        run_process(refresh);
        const Pair p =
            pairs([&] { return run_process(refresh); }, [&] { return run_process(cat_argv(cat)); });
        print_row("refresh of 1000 profiles, as a process", "isoprofile refresh", "cat", p, 1.5);
        std::printf("opens of isoimgconf.xml per profile at 1000: refresh %.2f, list --json %.2f "
                    "(target 1)\n",
                    opens_per_profile(refresh, cat.configs.size()),
                    opens_per_profile({g_tool, "list", "--json"}, cat.configs.size()));
    }

    // 10,000 profiles, and the scaling of status and list.
    for (int n : {1000, 10000, 100000}) {
        Catalogue cat = make_catalogue(n);
        const std::vector<std::string> anchor_cat = n > 10000 ? xargs_cat_argv(cat) : cat_argv(cat);
        const char *cat_name = n > 10000 ? "xargs cat" : "cat";
        const std::vector<std::string> status = {g_tool, "status", cat.building};
        const std::vector<std::string> tail = {"tail", "-n", "1", cat.building_log};
        const std::vector<std::string> list = {g_tool, "list", "--json"};
        char what[128];
        std::snprintf(what, sizeof what, "status of 1 in %d (a running build, by directory)", n);
        print_row(what, "isoprofile", "tail -n 1",
                  pairs([&] { return run_process(status); }, [&] { return run_process(tail); },
                        kStatusPairs),
                  3);
        const Pair l = pairs([&] { return run_process(list); },
                             [&] { return run_process(anchor_cat); }, n > 10000 ? 5 : kPairs);
        std::snprintf(what, sizeof what, "list --json of %d", n);
        print_row(what, "isoprofile", cat_name, l, 1.5);
        std::printf("list --json of %d: peak %.1f MiB (target 10), %s %.1f MiB\n", n,
                    peak_mib(list), cat_name, peak_mib(anchor_cat));
        if (n != 10000) continue;
        // What any run of the tool costs before it reads a profile: the floor of
        // a status.
        const std::vector<std::string> version = {g_tool, "--version"};
        print_row("start-up (isoprofile --version)", "isoprofile", "tail -n 1",
                  pairs([&] { return run_process(version); }, [&] { return run_process(tail); },
                        kStatusPairs),
                  0);
        // The other routes, and the web back end, at 10,000.
        // By id and by name, once the folders' indexes of names hold (the first
        // lookup a second after the catalogue was written makes them).
        const std::vector<std::string> by_id = {g_tool, "status", std::to_string(cat.building_id)};
        const std::vector<std::string> by_name = {g_tool, "status", "target"};
        for (int i = 0; i < 300 && !fs::exists("/mnt/HD/HD_d2/.systemfile/isoprofile-names"); ++i) {
            run_process(by_id);
            usleep(10000);
        }
        print_row("status of 1 in 10000 by id", "isoprofile", "tail -n 1",
                  pairs([&] { return run_process(by_id); }, [&] { return run_process(tail); },
                        kStatusPairs),
                  3);
        print_row("status of 1 in 10000 by name", "isoprofile", "tail -n 1",
                  pairs([&] { return run_process(by_name); }, [&] { return run_process(tail); },
                        kStatusPairs),
                  3);
        const std::vector<std::string> web_status = {g_cgi};
        const auto status_env = cgi_env("op=status&profile=" + cat.building);
        print_row("web status of 1 in 10000 (by directory)", "isoprofile.cgi", "tail -n 1",
                  pairs([&] { return run_process(web_status, status_env); },
                        [&] { return run_process(tail); }, kStatusPairs),
                  3);
        const auto list_env = cgi_env("op=list");
        const Pair w = pairs([&] { return run_process(web_status, list_env); },
                             [&] { return run_process(anchor_cat); });
        print_row("web list of 10000", "isoprofile.cgi", "cat", w, 1.5);
        std::printf("web list of 10000: peak %.1f MiB (target 10), cat %.1f MiB\n",
                    peak_mib(web_status, list_env), peak_mib(anchor_cat));
        std::printf("opens of isoimgconf.xml at 10000: status by directory %.0f in all, web "
                    "status %.0f in all, list --json %.2f per profile, web list %.2f per "
                    "profile (target 1)\n",
                    opens_per_profile(status, 1), opens_per_profile(web_status, 1, status_env),
                    opens_per_profile(list, cat.configs.size()),
                    opens_per_profile(web_status, cat.configs.size(), list_env));
    }
    bench::run("pkill -f '[s]leep 100000'; true");
    return 0;
}
