// SPDX-License-Identifier: MIT
// A set's recovery data and its repair against par2 alone on the same files at
// the same level: the tool's making of the data (par2 confined, the set's list
// hashed beside it) against `par2 create` with the same blocks; the tool's repair
// of a lost disc (copying, par2, the check against the list) against `par2
// repair` in a folder already holding the files at hand. Alternating, three runs
// each; ISOPROFILE_BENCH_MIB sets the set's size (default 512). Last: the tool's
// own peak memory, which stays flat in the set's size (par2's own aside).
#include "bench_util.hpp"
#include "recovery.hpp"
#include "set_repair.hpp"
#include "split.hpp"

#include <fstream>
#include <random>
#include <sys/resource.h>

namespace {

void random_file(const std::string &path, uint64_t bytes, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> buf(1 << 17);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t done = 0; fd >= 0 && done < bytes;) {
        for (uint64_t &w : buf)
            w = rng();
        const size_t n = std::min<uint64_t>(bytes - done, buf.size() * 8);
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
        done += n;
    }
    close(fd);
}

void sh(const std::string &cmd) {
    if (bench::run(cmd) != 0) {
        std::fprintf(stderr, "bench: %s failed\n", cmd.c_str());
        std::exit(1);
    }
}

} // namespace

int main() {
    bench::require_sandbox();
    const char *mib_env = std::getenv("ISOPROFILE_BENCH_MIB");
    const long long mib = mib_env ? std::atoll(mib_env) : 512;
    if (mib < 16) return 2;
    bench::mount_volume("HD_a2", static_cast<unsigned long long>(mib) * 8 * 1024 + 512 * 1024);
    const std::string vol = "/mnt/HD/HD_a2", src = vol + "/set";
    mkdir(src.c_str(), 0755);
    // Two discs of 8 MiB files, each with room for the other's recovery data.
    std::vector<std::vector<frontend::SetFile>> files(2);
    std::vector<frontend::SetFile> all;
    for (long long i = 0; i < mib / 8; ++i) {
        const std::string name = "file " + std::to_string(i) + ".bin";
        random_file(src + "/" + name, 8 << 20, i);
        files[i % 2].push_back({name, 8u << 20});
        all.push_back(files[i % 2].back());
    }
    const frontend::RecoveryPlan plan = frontend::plan_recovery(
        1, files, {static_cast<uint64_t>(mib) << 20, static_cast<uint64_t>(mib) << 20}, 0);
    if (!plan.feasible) {
        std::fprintf(stderr, "bench: no recovery plan\n");
        return 1;
    }

    std::vector<double> ours, theirs;
    std::vector<std::vector<std::string>> volumes;
    const std::string mine = vol + "/mine", anchor = vol + "/anchor";
    for (int i = 0; i < 3; ++i) {
        sh("rm -rf '" + mine + "' '" + anchor + "' && mkdir '" + mine + "' '" + anchor + "'");
        ours.push_back(
            bench::timed([&] { volumes = frontend::make_recovery_data(plan, src, all, mine); }));
        // The same command as the set's own, over the same files.
        std::vector<std::string> args =
            frontend::par2_create_command(plan, src, anchor + "/set.par2");
        for (const frontend::SetFile &f : all)
            args.push_back(src + "/" + f.path);
        theirs.push_back(bench::timed([&] {
            if (!bench::ran_well(bench::run_quiet(args))) std::exit(1);
        }));
    }
    const double create_ours = bench::median(ours), create_theirs = bench::median(theirs);

    // Disc 2 as a folder, as it would be mounted; disc 1 lost.
    const std::string disc = vol + "/disc 2";
    const std::string rec = disc + "/" + frontend::kRecoveryFolder;
    sh("mkdir -p '" + rec + "'");
    std::vector<std::vector<std::string>> entries(2);
    for (size_t k = 0; k < 2; ++k)
        for (const frontend::SetFile &f : files[k])
            entries[k].push_back(f.path);
    for (const frontend::SetFile &f : files[1])
        sh("ln '" + src + "/" + f.path + "' '" + disc + "/" + f.path + "'");
    {
        std::ofstream(disc + "/" + frontend::kDiscIndexName)
            << frontend::disc_index_text("Bench", 2, 2, entries) +
                   frontend::recovery_index_text(plan, "bench", {"Bench 1 of 2", "Bench 2 of 2"});
    }
    std::vector<std::string> par_files{frontend::kRecoveryIndexName, frontend::kSetSumsName};
    for (const std::string &v : volumes[1])
        par_files.push_back(v);
    for (const std::string &p : par_files)
        sh("ln '" + mine + "/" + p + "' '" + rec + "/" + p + "'");

    ours.clear();
    theirs.clear();
    const std::string into = vol + "/restored", folder = vol + "/par2 folder";
    for (int i = 0; i < 3; ++i) {
        sh("rm -rf '" + into + "' '" + folder + "' && mkdir '" + folder + "'");
        ours.push_back(bench::timed([&] { frontend::repair_set({disc}, into, {}); }));
        for (const frontend::SetFile &f : files[1])
            sh("cp '" + src + "/" + f.path + "' '" + folder + "/" + f.path + "'");
        for (const std::string &p : par_files)
            sh("cp '" + mine + "/" + p + "' '" + folder + "/" + p + "'");
        theirs.push_back(bench::timed([&] {
            if (!bench::ran_well(bench::run_quiet(
                    {"par2", "repair", "-q", "-q", "-B" + folder, "--", folder + "/set.par2"})))
                std::exit(1);
        }));
    }
    const double repair_ours = bench::median(ours), repair_theirs = bench::median(theirs);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("recovery data (%lld MiB, %llu blocks of %llu MiB): isoprofile %.2f s, par2 create "
                "%.2f s, ratio %.2f\n",
                mib, static_cast<unsigned long long>(plan.recovery_blocks()),
                static_cast<unsigned long long>(plan.block_bytes >> 20), create_ours, create_theirs,
                create_ours / create_theirs);
    std::printf("memory: isoprofile's own peak %ld MiB for a set of %lld MiB\n",
                ru.ru_maxrss / 1024, mib);
    std::printf("repair of a lost disc: isoprofile %.2f s, par2 repair %.2f s, ratio %.2f\n",
                repair_ours, repair_theirs, repair_ours / repair_theirs);
}
