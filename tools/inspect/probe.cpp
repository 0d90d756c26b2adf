// SPDX-License-Identifier: MIT
#include "probe.hpp"
#include "image_view.hpp"
#include "profile_files.hpp"
#include "utf8.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {

// Learns the names an image would give the selection by building a small one. The staging tree's
// names are copied into a private folder, where each file's content is its number, genisoimage
// runs over the copy with the profile's options, and the Rock Ridge, Joliet and ISO 9660 views are
// read back. The path list ties the steps together: shadow writes a path's index into its file and
// read_view turns that index back into the path, so its order must not change in between. UDF
// names are computed, not read.
std::string udf_name(const std::string &name) {
    for (size_t i = 0; i < name.size();) {
        const size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        // The name ends before its first four-byte character: "ab", such a character and ".txt"
        // give "ab", without the extension.
        if (len == 4) return name.substr(0, i);
        // A length of 0 still advances by one byte, or the loop would never end.
        i += len == 0 ? 1 : len;
    }
    return name;
}

namespace {

// A top-level name has the parent "", the key under which read_view pairs the two roots.
std::string parent_of(const std::string &p) {
    const size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
}

std::string base_of(const std::string &p) {
    const size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// The staging tree's names under dst: its real folders as folders, everything
// else (links are never followed) as a file holding its number, so that every
// view's entry can be told whose it is.
bool shadow(const std::string &src, const std::string &dst, const std::string &rel,
            std::vector<std::string> &paths) {
    DIR *d = opendir(src.c_str());
    if (!d) return false;
    bool ok = true;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string s = src + "/" + n, t = dst + "/" + n, r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat(s.c_str(), &st) != 0) continue;
        // Folders take a number too, ahead of what they hold: a first folder "a" with one file
        // "a/b" gives 0 and 1, and the file holds "1".
        paths.push_back(r);
        if (S_ISDIR(st.st_mode)) {
            ok = mkdir(t.c_str(), 0700) == 0 && shadow(s, t, r, paths);
        } else {
            const int fd = open(t.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            const std::string number = std::to_string(paths.size() - 1) + "\n";
            ok = fd >= 0 && write(fd, number.data(), number.size()) ==
                                static_cast<ssize_t>(number.size());
            if (fd >= 0) close(fd);
        }
        // Leaving the loop, not the function, still closes the directory; the failure then ends
        // each level above in the same way.
        if (!ok) break;
    }
    closedir(d);
    return ok;
}

void remove_tree(const std::string &dir) {
    char *gone = shell_string_encode(dir.c_str());
    if (!gone) return;
    const std::string rm = std::string("rm -rf -- ") + gone;
    free(gone);
    if (std::system(rm.c_str()) != 0) {
        // A probe folder left behind holds only names; the next probe makes its own.
    }
}

// mkdtemp replaces the X's in the string itself, so the string returned is the real path; empty
// means that neither place worked.
std::string private_folder(const IsoImgInfo &info) {
    std::string in_profile = std::string(info.profilePath) + "/.probe.XXXXXX";
    if (mkdtemp(&in_profile[0])) return in_profile;
    std::string in_tmp = "/tmp/isoprofile-probe.XXXXXX";
    if (mkdtemp(&in_tmp[0])) return in_tmp;
    return "";
}

#ifdef ISOPROFILE_HAVE_LIBISOFS

// Fills one view's names: files by the number they hold, folders by the files
// below them, and an empty folder by being the only one left in its parent.
void read_view(const ImageView &iv, View view, const std::vector<std::string> &paths,
               const std::set<std::string> &folders, Probe &p) {
    auto slot = [view](ViewNames &v) -> std::optional<std::string> & {
        return view == View::RockRidge ? v.rock_ridge : view == View::Joliet ? v.joliet : v.iso9660;
    };
    auto known = [view](ViewNames &v) -> bool & {
        return view == View::RockRidge ? v.known_rock_ridge
               : view == View::Joliet  ? v.known_joliet
                                       : v.known_iso9660;
    };
    for (const std::string &r : paths) {
        ViewNames &v = p.names[r];
        // A folder becomes known only once it is matched, since one without a match may merely be
        // impossible to tell apart.
        if (!folders.count(r)) known(v) = true; // a file not found is lost
    }
    std::map<std::string, std::string> image_to_sel; // image folder -> selection folder
    std::set<std::string> paired;                    // selection folders matched
    image_to_sel[""] = "";
    paired.insert("");
    for (const ImageView::Node &n : iv.nodes()) {
        if (!n.file) continue;
        // A 64-bit number has at most 20 digits, so 24 bytes hold it with its newline.
        const std::string text = iv.head(n, 24);
        char *end = nullptr;
        const unsigned long i = strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\n' || i >= paths.size()) continue;
        const std::string &sel = paths[i];
        slot(p.names[sel]) = base_of(n.path);
        std::string vdir = parent_of(n.path), sdir = parent_of(sel);
        // Climbs both paths in step: image file "A/B/F" holding the number of "x/y/f" pairs "A/B"
        // with "x/y", then "A" with "x". It stops once either side is taken, so no folder is
        // paired twice.
        while (!vdir.empty() && !image_to_sel.count(vdir) && !paired.count(sdir)) {
            image_to_sel[vdir] = sdir;
            paired.insert(sdir);
            vdir = parent_of(vdir);
            sdir = parent_of(sdir);
        }
    }
    // Empty folders: the one unmatched folder of a matched parent in both.
    for (bool progress = true; progress;) {
        progress = false;
        std::map<std::string, std::vector<std::string>> image_left, sel_left;
        for (const ImageView::Node &n : iv.nodes())
            if (n.size == -1 && !image_to_sel.count(n.path) && image_to_sel.count(parent_of(n.path)))
                image_left[image_to_sel[parent_of(n.path)]].push_back(n.path);
        for (const std::string &f : folders)
            if (!paired.count(f) && paired.count(parent_of(f))) sel_left[parent_of(f)].push_back(f);
        for (const auto &s : sel_left) {
            auto it = image_left.find(s.first);
            // Two unmatched folders under one parent cannot be told apart, so both stay unknown.
            if (s.second.size() != 1 || it == image_left.end() || it->second.size() != 1) continue;
            image_to_sel[it->second[0]] = s.second[0];
            paired.insert(s.second[0]);
            progress = true;
        }
    }
    for (const auto &m : image_to_sel) {
        if (m.first.empty()) continue;
        ViewNames &v = p.names[m.second];
        slot(v) = base_of(m.first);
        known(v) = true;
    }
}

#endif

} // namespace

Probe probe_views(const IsoImgInfo &info) {
    Probe p;
#ifndef ISOPROFILE_HAVE_LIBISOFS
    (void)info;
    p.not_run = "this tool was built without libisofs, which reads the probe image";
    return p;
#else
    char *opts = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_BUILD, nullptr);
    const std::string options = opts ? opts : "";
    free(opts);
    if (options.empty()) {
        p.not_run = "the profile's options cannot be read";
        return p;
    }
    // The spaces keep a longer option that merely contains these letters from counting.
    p.udf = options.find(" -udf ") != std::string::npos;
    const std::string root = isoprofile::files::files_of(info).staging_tree();
    const std::string dir = private_folder(info);
    if (dir.empty()) {
        p.not_run = "no folder could be made for it, in the profile or in /tmp";
        return p;
    }
    // The image lies beside the tree, not in it, so that genisoimage does not take its own output
    // as input.
    const std::string tree = dir + "/t", image = dir + "/probe.iso";
    std::vector<std::string> paths;
    if (mkdir(tree.c_str(), 0700) != 0 || !shadow(root, tree, "", paths)) {
        p.not_run = "the selection's names could not be copied for it (no room?)";
        remove_tree(dir);
        return p;
    }
    std::set<std::string> folders;
    for (const std::string &r : paths) {
        struct stat st;
        if (lstat((tree + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.insert(r);
    }
    char *t = shell_string_encode(tree.c_str());
    char *i = shell_string_encode(image.c_str());
    // The image path follows the options with no space added, so they must end ready for the
    // output name. The error stream joins the pipe because the messages are picked from there.
    const std::string cmd = "genisoimage " + options + (i ? i : "") + " " + (t ? t : "") + " 2>&1";
    free(t);
    free(i);
    // Stays -1 when popen fails, which then counts as a failed run.
    int rc = -1;
    if (FILE *pipe = popen(cmd.c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, pipe)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            if (l.find("genisoimage:") != std::string::npos ||
                l.find("Incorrectly encoded") != std::string::npos ||
                l.find("Aborting") != std::string::npos)
                p.refused.push_back(l);
        }
        rc = pclose(pipe);
    }
    if (rc != 0) {
        if (p.refused.empty()) p.refused.push_back("genisoimage failed and said nothing");
        remove_tree(dir);
        return p;
    }
    // Lines collected from a run that succeeded refused nothing, so they are dropped.
    p.refused.clear();
    for (const std::string &r : paths)
        if (p.udf) p.names[r].udf = udf_name(base_of(r));
    for (View view : {View::RockRidge, View::Joliet, View::Iso9660}) {
        ImageView iv(image, view);
        if (!iv.readable()) {
            p.not_run = "the probe image could not be read";
            break;
        }
        // For a view the image lacks, read_view is not called: its files are not marked known and
        // so do not pass for lost.
        if (!iv.present()) continue;
        if (view == View::Joliet) p.joliet = true;
        if (view == View::RockRidge) p.rock_ridge = true;
        read_view(iv, view, paths, folders, p);
    }
    // A view that could not be read leaves this false, though names from earlier views stay filled
    // in.
    p.ran = p.not_run.empty();
    remove_tree(dir);
    return p;
#endif
}

} // namespace frontend
