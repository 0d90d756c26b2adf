// SPDX-License-Identifier: MIT
#include "dry_run.hpp"
#include "parallel_walk.hpp"
#include "profile_files.hpp"
#include "staging_walk.hpp"
#include "words.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Gets genisoimage's estimate of an image's size from a child process that runs while the caller
// does other work. The constructor builds the shell command, and start launches it with its output
// going into pipes. Nothing reads those pipes until kilobytes, failed or the destructor calls
// finish, which drains them, reaps the child and works out the figure once. A step that cannot be
// done leaves its mark in options_, confined_ or pid_, and failed turns that mark into words.
extern char **environ;

namespace frontend {

namespace {

// The library's dry run, word for word, but for where standard error goes.
constexpr const char kDryRun[] = "genisoimage %s  %s";

// The number at the start of the line, as the support library reads it.
uint64_t leading_number(const std::string &line) {
    uint64_t v = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so that v never wraps. With v at 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX exactly, while a digit 6 returns UINT64_MAX here.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

} // namespace

DryRun::DryRun(const IsoImgInfo &info, bool keep_errors) : info_(info), keep_errors_(keep_errors) {
    char *opts = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_ESTIMATE, nullptr);
    options_ = opts && *opts;
    char *tree = shell_string_encode(isoprofile::files::files_of(info).staging_tree().c_str());
    if (options_ && tree) {
        // sizeof counts both "%s" and the closing NUL, so the buffer is a little larger than the
        // text. The second resize cuts it to the length snprintf reports.
        command_.resize(sizeof kDryRun + strlen(opts) + strlen(tree));
        command_.resize(
            static_cast<size_t>(snprintf(&command_[0], command_.size(), kDryRun, opts, tree)));
    }
    free(opts);
    free(tree);
}

void DryRun::start() {
    // As the library: genisoimage never runs on a tree whose links lead elsewhere.
    // The same walk, in a few threads.
    start(walk_staging_tree_in_threads(isoprofile::files::files_of(info_).staging_tree(), nullptr)
              .confined);
}

void DryRun::start(bool confined) {
    confined_ = confined;
    // An empty command_ means the options or the tree's path could not be had. A start while a
    // child exists is ignored, as it would overwrite that child's pid and descriptors.
    if (command_.empty() || !confined_ || pid_ > 0) return;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // With O_CLOEXEC no other program started meanwhile inherits a write end, which would keep
    // finish waiting for an end of file. The copies dup2 makes on the child's standard streams do
    // not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (keep_errors_ && pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (keep_errors_)
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, &command_[0], nullptr};
    // A failed posix_spawn leaves pid_ unspecified, so it is set back to the value the other
    // methods read as "no child".
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go, or the pipes would never reach their end even after the
    // child has exited.
    close(out[1]);
    if (keep_errors_) close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        close(out_);
        if (err_ >= 0) close(err_);
        out_ = err_ = -1;
    }
}

DryRun::~DryRun() {
    if (!done_ && pid_ > 0) kill(pid_, SIGTERM); // not waited for: nobody reads it
    // Closes the pipes and reaps the child, so that no zombie is left.
    finish();
}

void DryRun::finish() {
    if (done_) return;
    done_ = true;
    if (pid_ < 0) return;
    // Both streams to their end; only the first line of the output counts.
    std::string out;
    // poll skips an entry whose descriptor is negative, so an unused err_ and a stream already
    // closed need no case of their own.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_streams = err_ >= 0 ? 2 : 1;
    char buf[4096];
    while (open_streams > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (pollfd &f : fds) {
            // POLLHUP counts too: a pipe closed with nothing left in it may report that alone, and
            // the read that then returns 0 is what ends the stream.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(f.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;
                --open_streams;
                continue;
            }
            std::string &to = &f == &fds[0] ? out : errors_;
            // Text past the limit is still read but dropped; if reading stopped, the child would
            // block on a full pipe.
            if (to.size() < (64u << 10)) to.append(buf, static_cast<size_t>(n));
        }
    }
    for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    // Reaped only after the streams have ended: waiting first could hang on a child that is itself
    // waiting for room in a pipe.
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    // The first line as fgets reads it into 256 bytes.
    // Sectors of 2048 bytes, in units of 1000 bytes, from the first line.
    kb_ = (leading_number(out.substr(0, std::min(out.find('\n'), size_t(255)))) << 11) / 1000;
}

// Blocks until the child ends on the first call. An output line of 300000 gives 300000 * 2048 /
// 1000 = 614400.
uint64_t DryRun::kilobytes() {
    finish();
    return kb_;
}

// The causes are tested in the order the run meets them: options, tree, launch, then genisoimage's
// own words. It does not look at kb_, so it is meant for when kilobytes() gave 0.
std::string DryRun::failed() {
    finish();
    if (!options_)
        return "the profile's options are not ones genisoimage may be given, or its "
               "configuration cannot be read";
    if (!confined_)
        return "a selected file is gone or was replaced by a folder or a link, or the staging "
               "tree holds a link that leads off the volumes (run: " +
               step(Step::Check, &info_) + ")";
    if (pid_ < 0) return "genisoimage could not be started";
    std::string reason, last;
    size_t at = 0;
    while (at < errors_.size()) {
        size_t end = errors_.find('\n', at);
        if (end == std::string::npos) end = errors_.size();
        std::string l = errors_.substr(at, end - at);
        at = end + 1;
        while (!l.empty() && l.back() == '\r')
            l.pop_back();
        if (l.empty()) continue;
        last = l;
        // genisoimage's words for a name it cannot write for Joliet readers, which
        // say neither the entry nor what to do.
        const std::string mark = "Incorrectly encoded string (";
        // The last ") encountered" closes the name, so a name with brackets of its own is quoted
        // whole.
        const size_t named = l.find(mark), close = l.rfind(") encountered");
        if (named != std::string::npos && close != std::string::npos && close > named)
            return "genisoimage stops at the name \"" +
                   l.substr(named + mark.size(), close - named - mark.size()) +
                   "\": it cannot write it for Joliet readers (" + step(Step::Check, &info_) +
                   " names the entry and the rename that mends it)";
        if (l.find("genisoimage:") != std::string::npos && reason.size() < 600)
            reason += (reason.empty() ? "" : "; ") + l;
    }
    if (!reason.empty()) return reason;
    if (!last.empty()) return last;
    // Reached when no error text was kept, as with keep_errors off, so the exit status is all
    // there is to tell by.
    const bool ok = WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    return ok ? "genisoimage gave no size" : "genisoimage failed and printed nothing";
}

} // namespace frontend
