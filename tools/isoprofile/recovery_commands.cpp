// SPDX-License-Identifier: MIT
// The discs of a set with recovery data: repair, find, and verify of a set's disc.
#include "commands.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "recovery.hpp"
#include "set_repair.hpp"
#include "words.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace cli {

namespace {

volatile sig_atomic_t stop_asked = 0;
void ask_stop(int) {
    stop_asked = 1;
}

// On a terminal one line redrawn ("rebuilding  42%"); otherwise a line at each
// change of phase and each tenth.
class RepairMeter {
  public:
    RepairMeter() : terminal_(isatty(STDOUT_FILENO) == 1 && !output().quiet) {}
    ~RepairMeter() { end(); }
    void operator()(const std::string &phase, int pct) {
        if (output().quiet) return;
        pct = pct < 0 ? 0 : pct > 100 ? 100 : pct;
        if (terminal_) {
            printf("\r%s %3d%%\x1b[K", phase.c_str(), pct);
            fflush(stdout);
            drawn_ = true;
        } else if (phase != phase_ || pct / 10 != last_ / 10) {
            printf("%s %d%%\n", phase.c_str(), pct);
            fflush(stdout);
        }
        phase_ = phase;
        last_ = pct;
    }
    void end() {
        if (drawn_) printf("\r\x1b[K");
        drawn_ = false;
        fflush(stdout);
    }

  private:
    bool terminal_, drawn_ = false;
    std::string phase_;
    int last_ = -1;
};

} // namespace

namespace {

// Each disc's damaged and missing files and whether the set can rebuild them;
// others_whole: the discs not given count as whole (one disc verified alone).
int report_set(const std::vector<std::string> &copies, bool others_whole) {
    const SetState s = examine_set(copies, others_whole);
    const std::vector<Finding> findings = set_findings(s, others_whole);
    for (const Finding &f : findings)
        std::cout << "error: " << visible(f.text) << "\n";
    for (const DiscState &d : s.discs)
        if (!d.copy.empty() && d.readable && d.damaged.empty() && d.missing.empty())
            std::cout << "disc " << d.disc << " (" << visible(d.name) << "): "
                      << (d.files ? std::to_string(d.files) + " files match the set's checksum list"
                                  : std::string("recovery data only"))
                      << "\n";
    if (findings.empty()) return kOk;
    return s.repairable ? kVerifyFound : kMissing;
}

} // namespace

int verify_set_copy(const std::string &copy) {
    return report_set({absolute(copy)}, true);
}

int repair(const RepairOptions &o) {
    std::vector<std::string> copies;
    for (const std::string &c : o.copies)
        copies.push_back(absolute(c));
    if (o.check) return report_set(copies, false);
    const std::string into = absolute(o.into);
    // Ctrl-C ends par2 (it is in the terminal's process group) and then this
    // repair, which takes back what it wrote.
    struct sigaction sa {};
    sa.sa_handler = ask_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    RepairMeter meter;
    const RepairOutcome r = repair_set(
        copies, into, [&](const std::string &phase, int pct) { meter(phase, pct); },
        [] { return stop_asked != 0; });
    meter.end();
    if (!output().quiet)
        std::cout << "the set's " << r.files << " files are in " << visible(into) << " ("
                  << r.rebuilt << " rebuilt), each checked against the set's checksum list; "
                  << "check them again with: cd " << visible(into) << " && sha256sum -c "
                  << visible(r.list.substr(r.list.rfind('/') + 1)) << "\n";
    return kOk;
}

int find(const FindOptions &o) {
    const std::vector<FoundFile> found = find_in_sets(o.pattern);
    if (o.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const FoundFile &f : found) {
            nlohmann::json j{
                {"disc", f.disc}, {"discs", f.discs}, {"bytes", f.bytes}, {"setId", f.set_id}};
            put_name(j, "path", f.path);
            put_name(j, "set", f.set_name);
            put_name(j, "discName", f.disc_name);
            list.push_back(j);
        }
        std::cout << json_text(said(list)) << "\n";
    } else if (!output().quiet) {
        for (const FoundFile &f : found)
            std::cout << visible(f.path) << ": disc " << f.disc << " of " << f.discs << " ("
                      << visible(f.disc_name) << ") of the set " << visible(f.set_name) << ", "
                      << human_bytes(f.bytes) << "\n";
    }
    if (found.empty())
        throw Failure{kMissing, "no disc set on the volumes holds a file named " + o.pattern};
    return kOk;
}

} // namespace cli
