// SPDX-License-Identifier: MIT
// Subcommands around a build: estimate, build, status, clean; and following a
// build to its end with a progress bar on a terminal.
#include "checksums.hpp"
#include "commands.hpp"
#include "operations.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "stop.hpp"
#include "words.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

using isoprofile::files::files_of;

// The only state the signal handler touches: follow() clears it, on_interrupt() sets it, and the
// loop reads it between waits. volatile sig_atomic_t is the type a handler may write while the
// main code is running.
volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
    g_interrupted = 1;
}

// The words to follow a build again, for a message.
std::string follow_hint(const IsoImgInfo &info) {
    return said(step(Step::FollowBuild, &info));
}

// Wakes up when the job's lock is let go (its last process has ended, after the
// final status line), or on Ctrl-C: a build's end is seen at once. A thread waits
// on the lock; inotify would cost every follow 10-20 ms at its end, where the
// kernel retires the watches.
class JobEndWatch {
  public:
    explicit JobEndWatch(const std::string &work_dir) : work_dir_(work_dir) {}
    JobEndWatch(const JobEndWatch &) = delete;
    JobEndWatch &operator=(const JobEndWatch &) = delete;
    ~JobEndWatch() {
        if (waiter_) waiter_->release();
    }

    // A waiter on the lock while the job is seen holding it and none waits; a job
    // that holds none (a launch still preparing) is left to the caller's ticks.
    void arm() {
        if (waiter_ && !waiter_->ended) return;
        const int dir = open(work_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return;
        if (flock(dir, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            close(dir);
            return;
        }
        Waiter *w = new Waiter;
        w->refs = 2;
        try {
            std::thread([w, dir] {
                while (flock(dir, LOCK_SH) != 0 && errno == EINTR) {
                }
                close(dir);
                const uint64_t one = 1;
                if (w->event >= 0) (void)!write(w->event, &one, sizeof one);
                w->release();
            }).detach();
        } catch (const std::system_error &) {
            close(dir);
            w->refs = 1;
            w->release();
            return;
        }
        if (waiter_) waiter_->release();
        waiter_ = w;
    }

    // Waits up to timeout_ms (less on a signal); true when the job ended meanwhile.
    bool wait(int timeout_ms) {
        if (!waiter_ || waiter_->ended || waiter_->event < 0) {
            ::poll(nullptr, 0, timeout_ms);
            return false;
        }
        struct pollfd p = {waiter_->event, POLLIN, 0};
        uint64_t n;
        if (::poll(&p, 1, timeout_ms) <= 0 || read(waiter_->event, &n, sizeof n) != sizeof n)
            return false;
        waiter_->ended = true;
        return true;
    }

  private:
    // Shared by the follow and its waiting thread; the last to let go of it closes
    // the eventfd (a follow ended by Ctrl-C leaves its thread blocked until exit).
    struct Waiter {
        int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::atomic<int> refs{1};
        bool ended = false; // read by the follow only
        void release() {
            if (--refs > 0) return;
            if (event >= 0) close(event);
            delete this;
        }
    };
    std::string work_dir_;
    Waiter *waiter_ = nullptr;
};

// Whether the progress log changed since the last look (its size or time).
class LogChange {
  public:
    explicit LogChange(const std::string &log) : log_(log) {}
    bool changed() {
        struct stat st;
        const bool there = stat(log_.c_str(), &st) == 0;
        const bool now = there != there_ ||
                         (there && (st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
                                    st.st_mtim.tv_nsec != mtime_.tv_nsec));
        there_ = there;
        if (there) size_ = st.st_size, mtime_ = st.st_mtim;
        return now;
    }

  private:
    std::string log_;
    bool there_ = false;
    off_t size_ = -1;
    struct timespec mtime_ = {0, 0};
};

// Ctrl-C and a termination request end the wait, not the build.
class InterruptGuard {
  public:
    InterruptGuard() {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_interrupt; // no SA_RESTART: the wait returns at once
        sigemptyset(&sa.sa_mask);
        // The previous handlers are kept so that the destructor can put them back, also when
        // follow() leaves by throwing a Failure. Outside a follow, Ctrl-C then acts as it did
        // before.
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~InterruptGuard() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }

  private:
    struct sigaction old_int_, old_term_;
};

int terminal_width() {
    struct winsize ws;
    // Falls back to 80 columns when the output is no terminal or reports fewer than 20, which
    // includes a reported width of 0.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

// Hours appear only from 3600 seconds on: 97 gives "01:37", 3725 gives "1:02:05".
std::string clock_text(long seconds) {
    char buf[32];
    if (seconds >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                 seconds % 60);
    else
        snprintf(buf, sizeof buf, "%02ld:%02ld", seconds / 60, seconds % 60);
    return buf;
}

// One line that fits the terminal: "[#####.....]  42%  01:10, 01:37 left".
void draw_bar(int pct, long elapsed) {
    // The percentage is padded to three characters, so the text does not shift when it goes from 9
    // to 10 or from 99 to 100.
    std::string tail = "  " +
                       std::string(pct < 10    ? "  "
                                   : pct < 100 ? " "
                                               : "") +
                       std::to_string(pct) + "%  " + clock_text(elapsed);
    // Assumes the rest goes at the average speed so far: 25% after 60 seconds gives 60 * 75 / 25 =
    // 180, shown as "03:00 left". At 0 the division would fail, and at 100 nothing is left to
    // estimate.
    if (pct > 0 && pct < 100) tail += ", " + clock_text(elapsed * (100 - pct) / pct) + " left";
    // One column stays free so that the cursor does not wrap to a new line, where \r could no
    // longer reach the bar's start; two more go to the brackets. At 80 columns with the
    // 25-character tail of 25% after a minute, the bar gets 52 cells, 13 of them filled. A tail
    // too long for the terminal leaves a bar of no cells.
    const int width = terminal_width() - 1 - static_cast<int>(tail.size()) - 2;
    const int bar = width > 0 ? width : 0;
    const int done = pct * bar / 100;
    // \r goes back to the line's start and the final escape erases what a longer earlier line left
    // behind. The line has no line feed, so it needs the explicit flush to show.
    printf("\r[%s%s]%s\x1b[K", std::string(done, '#').c_str(), std::string(bar - done, '.').c_str(),
           tail.c_str());
    fflush(stdout);
}

// Follows a build to its end: on a terminal a bar, and the image and its size at
// the end; otherwise lines of percentages.
// The profile reads "building" when this begins: while the job runs, a poll
// stores nothing, and reads only the job's lock and its log.
int follow(const Profile &profile) {
    const IsoImgInfo &info = profile.info();
    const bool quiet = output().quiet;
    const bool tty = isatty(STDOUT_FILENO) && !quiet;
    const auto t0 = std::chrono::steady_clock::now();
    JobEndWatch watch(profile.files().work_dir());
    LogChange log(profile.files().progress_log());
    // The progress log is looked at every tick; the whole poll runs when it
    // changed, when the job ended, and at least every second (on a terminal, as
    // often as the bar's clock moves).
    constexpr int kTickMs = 50;
    const int most_quiet_ms = tty ? 200 : 1000;
    // A Ctrl-C since the launch (the build command's guard) ends the wait at once.
    InterruptGuard guard;
    int pct = 0, shown = -2;
    bool in_sums = false;
    for (;;) {
        // The poll's own decision, from the job's lock and the log's final line:
        // the wait ends with the build also where its status cannot be stored.
        const BuildStatus now = poll_build(profile, pct, true);
        const int status = now.status;
        pct = now.percentage;
        if (status < 0)
            throw Failure{kMissing, std::string("the status of ") + info.displayName +
                                        " cannot be read (was the profile deleted?)"};
        const long elapsed = static_cast<long>(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // The checksum pass before genisoimage: its percentages on the error
        // stream, so that the build's own stay alone on the output.
        const bool sums = status == ISOPROFILE_STATUS_CREATING && in_checksum_pass(profile);
        if (sums != in_sums) {
            if (tty && in_sums) fprintf(error_stream(), "\n");
            in_sums = sums;
            shown = -2;
        }
        if (sums && !quiet && pct != shown && pct >= 0) {
            fprintf(error_stream(), tty ? "\rchecksums %d%%\x1b[K" : "checksums %d%%\n", pct);
            fflush(error_stream());
        } else if (!sums && tty) {
            draw_bar(pct < 0 ? 0 : pct, elapsed);
        } else if (!sums && !quiet && pct != shown && pct >= 0) {
            printf("%d%%\n", pct);
            fflush(stdout);
        }
        shown = pct;
        if (status == ISOPROFILE_STATUS_BUILT || status == ISOPROFILE_STATUS_NO_IMAGE) {
            if (tty) printf("\n");
            if (!now.recorded)
                warn("the build has ended (" + status_word(status) +
                     "), but the profile still reads \"building\": " + why_not_recorded(profile));
            if (status == ISOPROFILE_STATUS_NO_IMAGE) {
                if (build_was_stopped(info))
                    throw Failure{kStopped, std::string("the build of ") + info.displayName +
                                                " was stopped; the previous image, if any, stays"};
                throw Failure{kBuildFailed, failure_report(profile)};
            }
            const std::string image = profile.files().image_in(profile.destination());
            const DiscFit fit = built_image_fit(profile);
            struct stat st;
            const std::string size = stat(image.c_str(), &st) == 0
                                         ? human_bytes(static_cast<uint64_t>(st.st_size))
                                         : std::string("size unknown");
            if (!fit.fits)
                throw Failure{kTooBig, "built " + image + " (" + size + ")" + does_not_fit(fit)};
            if (tty) printf("built %s (%s)\n", visible(image).c_str(), size.c_str());
            const std::vector<std::string> skipped = skipped_files(profile);
            if (!skipped.empty()) {
                std::string all;
                for (const std::string &l : skipped)
                    all += "\n  " + l;
                throw Failure{kFilesSkipped, image +
                                                 " was built without files genisoimage "
                                                 "could not read:" +
                                                 all +
                                                 "\n  log: " + profile.files().progress_log()};
            }
            return kOk;
        }
        // A build that ended since the poll is reported as ended, not as going on.
        if (g_interrupted && poll_build(profile, pct, true).status == ISOPROFILE_STATUS_CREATING) {
            if (tty) printf("\n");
            fflush(stdout);
            fprintf(error_stream(),
                    "isoprofile: stopped following; the build of %s goes on in the background. "
                    "Follow it again with: %s\n",
                    visible(info.displayName).c_str(), follow_hint(info).c_str());
            return kInterrupted;
        }
        watch.arm();
        for (int waited = 0; waited < most_quiet_ms && !g_interrupted; waited += kTickMs) {
            if (watch.wait(kTickMs) || log.changed()) break;
        }
    }
}

} // namespace

int estimate(const EstimateOptions &o) {
    const Profile profile = open_profile(o.profile);
    const IsoImgInfo &info = profile.info();
    const Estimate e = estimate_profile(profile);
    if (o.json) {
        nlohmann::json j = estimate_json(e);
        j["name"] = info.isoImgName;
        std::cout << j.dump(2) << "\n";
    } else if (!output().quiet) {
        std::cout << "image " << human_bytes(e.image_bytes) << ", free "
                  << human_bytes(e.free_bytes) << " on " << e.volume << "; a " << e.size_class
                  << " holds " << human_bytes(e.size_class_bytes) << "\n";
    }
    const SizesApart disc = human_bytes_apart(e.image_bytes, e.size_class_bytes);
    const SizesApart room = human_bytes_apart(e.free_bytes, e.image_bytes);
    if (e.image_bytes > e.size_class_bytes)
        throw Failure{kTooBig, "the image (" + disc.first + ") is larger than a " + e.size_class +
                                   " (" + disc.second + "): it does not fit the disc" +
                                   (e.fits_free_space ? ""
                                                      : "; nor does it fit the free space on " +
                                                            e.volume + " (" + room.first + ")") +
                                   "; split it into discs with: " + step(Step::Split, &info)};
    if (!e.fits_free_space)
        throw Failure{kNoSpace, "not enough free space on " + e.volume + ": " + room.first +
                                    " free, " + room.second + " needed"};
    return kOk;
}

int build(const BuildOptions &o) {
    const Profile profile = open_profile(o.profile);
    const IsoImgInfo &info = profile.info();
    const std::string &dest = profile.destination();
    const std::string image = profile.files().image_in(dest);
    // Said once the build has started: a refused build replaces nothing.
    const bool replaces = !dest.empty() && access(image.c_str(), F_OK) == 0;
    bool saved_first = false;
    // Ctrl-C before the launch starts no build; after it, it stops following.
    InterruptGuard guard;
    g_interrupted = 0;
    try {
        saved_first =
            start_build(profile, o.oversize, o.checksums, [] { return g_interrupted != 0; });
    } catch (const Failure &f) {
        // A command the interrupt also reached (tar, genisoimage's dry run) fails
        // the launch, which then gives the profile back its status.
        if (g_interrupted && f.status != kBuildRunning) {
            throw Failure{kInterrupted, "interrupted before the launch: no build was started; " +
                                            std::string(info.displayName) + " stays " +
                                            status_text(read_status(Profile(info)))};
        }
        if (f.status != kBuildRunning || !o.wait) throw;
        if (!output().quiet)
            fprintf(error_stream(), "isoprofile: a build of %s is already running; following it\n",
                    visible(info.displayName).c_str());
        return follow(Profile(info));
    }
    if (replaces) warn("the build replaces " + image + " once the new image is whole");
    if (!output().quiet) {
        if (saved_first)
            std::cout << "saved the selection of " << visible(info.displayName)
                      << ", then started the build";
        else
            std::cout << "started the build of " << visible(info.displayName);
        std::cout << (o.wait ? std::string() : " (follow it with: " + follow_hint(info) + ")")
                  << "\n";
        std::cout.flush();
    }
    if (g_interrupted && !o.wait) {
        fprintf(error_stream(),
                "isoprofile: interrupted once the build had started: the build of %s goes on "
                "in the background. Follow it with: %s\n",
                info.displayName, follow_hint(info).c_str());
        return kInterrupted;
    }
    return o.wait ? follow(profile) : kOk;
}

int stop(const std::string &profile) {
    const IsoImgInfo info = find_profile(profile);
    switch (stop_build(info)) {
    case StopOutcome::NotRunning:
        throw Failure{kFailed, std::string("no build of ") + info.displayName + " is running"};
    case StopOutcome::Ended:
        if (!output().quiet)
            std::cout << "the build of " << visible(info.displayName)
                      << " had already ended: " << status_text(read_status(Profile(info))) << "\n";
        return kOk;
    case StopOutcome::Stopped:
        break;
    }
    if (!output().quiet)
        std::cout << "stopped the build of " << visible(info.displayName)
                  << "; the previous image, if any, stays\n";
    return kOk;
}

// The profile named, or the one of the last launch; read once, when it is found.
Profile status_profile(const std::string &ref) {
    if (!ref.empty()) return open_profile(ref);
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    if (LIB_Get_Now_Struct_IsoImgInfo(&info) < 0)
        throw Failure{kMissing, "no build to report: none was launched, or it was cleaned up"};
    return Profile(info);
}

int status(const StatusOptions &o) {
    const Profile profile = status_profile(o.profile);
    const IsoImgInfo &info = profile.info();
    const BuildStatus now = read_status(profile);
    const int st = now.status, pct = now.percentage;
    if (!now.recorded)
        warn("the build has ended (" + status_word(st) +
             "), but the profile still reads "
             "\"building\": " +
             why_not_recorded(profile));
    if (st == ISOPROFILE_STATUS_CREATING && o.wait && !o.json) return follow(profile);
    const std::string name = info.displayName[0] ? info.displayName : info.profilePath;
    const std::string unsaved = unsaved_note(info);
    if (o.json) {
        nlohmann::json j = profile_json(profile, now);
        j["unsavedChanges"] = !unsaved.empty();
        std::cout << json_text(said(j)) << "\n";
    } else if (!output().quiet) {
        std::cout << visible(name) << "\t" << status_text(now) << "\t"
                  << (pct >= 0 ? std::to_string(pct) + "%" : std::string("-")) << "\n";
        if (!unsaved.empty()) std::cout << unsaved << "\n";
    }
    if (o.wait && st == ISOPROFILE_STATUS_NO_IMAGE) return now.stopped ? kStopped : kBuildFailed;
    return kOk;
}

int clean(const std::string &profile) {
    clean_work_dir(Profile(find_profile(profile)));
    return kOk;
}

} // namespace cli
