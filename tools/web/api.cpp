// SPDX-License-Identifier: MIT
// The operations of the web back end, each over the front ends' shared layer.
#include "catalogue.hpp"
#include "checksums.hpp"
#include "failure.hpp"
#include "inspect.hpp"
#include "operations.hpp"
#include "paths.hpp"
#include "probe.hpp"
#include "profile_files.hpp"
#include "selection.hpp"
#include "split.hpp"
#include "stop.hpp"
#include "utf8.hpp"
#include "volumes.hpp"
#include "web.hpp"
#include "words.hpp"

#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace web {

namespace {

using frontend::Failure;
using isoprofile::files::files_of;

// The profile as both front ends give it, with who it is: a change names it so.
Json identified_json(const frontend::Profile &p) {
    Json j = frontend::profile_json(p);
    j["identity"] = identity_of(p.info().profilePath);
    return j;
}

// The same, its configuration read afresh (after a change).
Json profile_json(const IsoImgInfo &p) {
    return identified_json(frontend::Profile(p));
}

// The profile a request names (its directory, id or display name). A change
// names it also by its identity: a profile made since in the same directory
// is not the one the user meant.
void check_identity(const IsoImgInfo &info, const Json &params, bool required) {
    // With required unset, a request without an identity passes, but one that carries an identity
    // is still compared. With it set, the parameter is asked for in every case.
    if (!required && !params.contains("identity")) return;
    const std::string meant = param_string(params, "identity");
    if (identity_of(info.profilePath) != meant)
        throw HttpError{409, "this profile was replaced: reload (" + std::string(info.profilePath) +
                                 " now holds another profile)"};
}

frontend::Profile profile_of(const Json &params, bool change = true) {
    frontend::Profile profile = frontend::open_profile(param_string(params, "profile"));
    check_identity(profile.info(), params, change);
    return profile;
}

bool flag(const Json &params, const char *key, bool otherwise) {
    auto it = params.find(key);
    // A missing key and an explicit null both give the default. Values such as 1 or "true" are
    // refused with 400 rather than converted.
    if (it == params.end() || it->is_null()) return otherwise;
    if (!it->is_boolean())
        throw HttpError{400, std::string("\"") + key + "\" must be true or false"};
    return it->get<bool>();
}

// The disc size class a request gives under key, if any.
std::optional<frontend::SizeClass> size_param(const Json &params, const char *key) {
    if (!params.contains(key)) return std::nullopt;
    const std::optional<frontend::SizeClass> size =
        frontend::parse_size_class(param_string(params, key));
    if (!size) throw HttpError{400, std::string(key) + " must be " + frontend::kSizeClassWords};
    return size;
}

// The options a request gives, by the table's JSON keys; those not given stay
// unset. charset null is not given; "" leaves -jcharset out.
frontend::ImageOptions options_param(const Json &params) {
    frontend::ImageOptions o;
    o.size = size_param(params, "size");
    for (const frontend::ImageOptionRow &row : frontend::kImageOptions)
        if (params.contains(row.json_key)) o[row.option] = flag(params, row.json_key, true);
    if (params.contains("charset") && !params["charset"].is_null())
        o.charset = param_string(params, "charset");
    return o;
}

// A new profile's settings from a request; each option is on unless turned off.
frontend::CreateOptions create_options(const Json &params) {
    frontend::CreateOptions o;
    o.name = param_string(params, "name");
    if (o.name.empty()) throw HttpError{400, "the image needs a name"};
    if (!isoprofile::valid_utf8(o.name)) throw HttpError{400, "\"name\" must be UTF-8"};
    o.options = options_param(params);
    return o;
}

Json created_json(const frontend::Created &made) {
    Json j = profile_json(made.info);
    j["warnings"] = made.warnings;
    return j;
}

// A profile deleted while the catalogue is read is left out; one whose status
// cannot be read is listed as such. The web back end writes the reply itself
// (ListReply); this is the same reply as one value.
Json op_list(const Json &) {
    std::string text;
    // The pieces are joined first and parsed once at the end, since a single piece need not be
    // valid JSON. The "ok" that write() puts into the full reply is then taken off, leaving the
    // operation's own fields.
    ListReply().write([&](const std::string &piece) { text += piece; });
    Json j = Json::parse(text);
    j.erase("ok");
    return j;
}

Json op_changes(const Json &) {
    return {{"stamp", catalogue_stamp()}};
}

// Asked once a second while a build runs: the profile's configuration is read
// once, when it is found (by its directory, alone).
Json op_status(const Json &params) {
    const frontend::Profile profile = profile_of(params, false);
    const IsoImgInfo &info = profile.info();
    // One poll of a running build tells both the profile and what follows.
    const frontend::BuildStatus s = frontend::read_status(profile);
    Json j = frontend::profile_json(profile, s);
    j["identity"] = identity_of(info.profilePath);
    if (s.status == ISOPROFILE_STATUS_BUILT || s.status == ISOPROFILE_STATUS_NO_IMAGE) {
        const std::string image = profile.files().image_in(profile.destination());
        struct stat st;
        if (s.status == ISOPROFILE_STATUS_BUILT && stat(image.c_str(), &st) == 0) {
            j["image"] = image;
            j["imageBytes"] = st.st_size;
        }
        if (s.status == ISOPROFILE_STATUS_NO_IMAGE &&
            access(files_of(info).progress_log().c_str(), F_OK) == 0)
            j["failure"] = frontend::failure_report(profile);
        if (s.status == ISOPROFILE_STATUS_BUILT) j["skipped"] = frontend::skipped_files(profile);
    }
    return j;
}

Json op_estimate(const Json &params) {
    const frontend::Profile profile = profile_of(params, false);
    const frontend::Estimate e = frontend::estimate_profile(profile);
    return frontend::estimate_json(e);
}

Json op_check(const Json &params) {
    const frontend::Profile profile = profile_of(params, false);
    const IsoImgInfo &info = profile.info();
    const frontend::Config &opts = profile.config();
    if (!opts.ok())
        throw Failure{frontend::kMissing,
                      std::string(info.displayName) + ": configuration unreadable"};
    const std::vector<frontend::Finding> findings = frontend::check_staging_tree(info, opts.conf);
    return {{"findings", frontend::findings_json(findings)},
            {"errors", frontend::any_fatal(findings)}};
}

// A path of the selection from a request: key, or its bytes as key + "Hex".
std::string selection_param(const Json &params, const char *key) {
    const std::string hex_key = std::string(key) + "Hex";
    // The hex form wins if both keys are sent. It exists because a file name may hold bytes that
    // are not UTF-8, which a JSON string cannot carry.
    if (!params.contains(hex_key)) return param_string(params, key);
    const std::string hex = param_string(params, hex_key.c_str());
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        // Two digits make one byte: "4a" gives hi 4 and lo 10, so 4 * 16 + 10 = 74, the letter J.
        // The loop stops before an unpaired last digit, which the length test after it refuses.
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw HttpError{400, "\"" + hex_key + "\" is not hexadecimal"};
        out += static_cast<char>(hi * 16 + lo);
    }
    if (hex.size() % 2) throw HttpError{400, "\"" + hex_key + "\" is not hexadecimal"};
    // A decoded zero byte would cut the path short wherever it is passed on as a C string, so it
    // is refused along with paths over the length limit.
    if (out.find('\0') != std::string::npos || out.size() > kMaxPath)
        throw HttpError{400, "not a path of the selection"};
    return out;
}

// One folder of the selection (its entries, not below), the totals of the whole
// selection, the estimate, and the names each view gives. "quick" leaves out the
// two that run genisoimage (the estimate and the views' names), for a page that
// shows the entries first and asks for the rest afterwards.
Json op_selection(const Json &params) {
    const frontend::Profile profile = profile_of(params, false);
    const IsoImgInfo &info = profile.info();
    const std::string under = params.contains("path") || params.contains("pathHex")
                                  ? selection_param(params, "path")
                                  : "";
    // From a query, a flag comes as text.
    Json given = params;
    if (given.contains("quick") && given["quick"].is_string()) {
        if (given["quick"] != "true" && given["quick"] != "false")
            throw HttpError{400, "\"quick\" must be true or false"};
        given["quick"] = given["quick"] == "true";
    }
    const bool quick = flag(given, "quick", false);
    const std::string rel = frontend::selection_path(under);
    // The whole selection is read once: its totals, and the folder's entries in it.
    const frontend::Selection all = frontend::read_selection(info, "");
    const std::string prefix = rel.empty() ? "" : rel + "/";
    bool found = rel.empty();
    for (const frontend::SelectionEntry &e : all.entries)
        found = found || (e.folder && e.path == rel);
    if (!found) frontend::read_selection(info, under); // says why it is not a folder there
    // The estimate's dry run goes on beside the names' probe.
    std::optional<frontend::EstimateInBackground> estimate;
    if (!quick) estimate.emplace(profile);
    const frontend::Probe probe = quick ? frontend::Probe{} : frontend::probe_views(info);
    // One page of the folder's entries that pass the filter, as the picker pages.
    const Page page = page_of(params);
    const NameFilter filter(params);
    Json entries = Json::array();
    long long total = 0;
    for (const frontend::SelectionEntry &e : all.entries) {
        if (e.path.compare(0, prefix.size(), prefix) != 0 ||
            e.path.find('/', prefix.size()) != std::string::npos || !filter.matches(e.name))
            continue;
        if (total >= page.offset && total < page.offset + page.limit)
            entries.push_back(frontend::selection_entry_json(e, probe));
        ++total;
    }
    Json out = {{"entries", entries},  {"total", total},        {"offset", page.offset},
                {"limit", page.limit}, {"files", all.files},    {"folders", all.folders},
                {"bytes", all.bytes},  {"viewsRead", probe.ran}};
    if (probe.ran) out["imageViews"] = frontend::views_of(probe);
    frontend::put_name(out, "path", rel);
    if (!rel.empty()) {
        const size_t slash = rel.rfind('/');
        frontend::put_name(out, "parent", slash == std::string::npos ? "" : rel.substr(0, slash));
    }
    if (quick) {
        out["quick"] = true;
    } else {
        try {
            out["estimate"] = frontend::estimate_json(estimate->get());
        } catch (const Failure &f) {
            out["estimateFailed"] = f.message;
        }
    }
    const frontend::Config &o = profile.config();
    const frontend::ImageOptions opts = frontend::image_options(o.conf);
    Json &settings = out["settings"];
    settings = {{"size", frontend::size_class_word(*opts.size)}, {"destination", o.destination}};
    for (const frontend::ImageOptionRow &row : frontend::kImageOptions)
        settings[row.json_key] = *opts[row.option];
    // A field that holds something other than "-jcharset NAME" shows as none.
    settings["charset"] = std::string(o.conf.jolietCharset).rfind("-jcharset ", 0) == 0
                              ? *opts.charset
                              : std::string();
    settings["checksums"] = frontend::checksums_setting(info);
    return out;
}

// params[key]: a list of 1 to kMaxSources objects ({"path": ...}), said as a list
// of what and each an item.
const Json &object_list(const Json &params, const std::string &key, const std::string &what,
                        const std::string &item) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_array() || it->empty())
        throw HttpError{400, "\"" + key + "\" must be a list of " + what};
    if (it->size() > kMaxSources)
        throw HttpError{400, "at most " + std::to_string(kMaxSources) + " " + key + " at once"};
    for (const Json &e : *it)
        if (!e.is_object()) throw HttpError{400, "each " + item + " is {\"path\": ...}"};
    return *it;
}

Json op_remove(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    const IsoImgInfo &info = profile.info();
    std::vector<std::string> paths;
    for (const Json &e : object_list(params, "entries", "{\"path\": ...}", "entry")) {
        paths.push_back(selection_param(e, "path"));
    }
    // Kept aside until the selection is saved or reverted: the page can undo it.
    frontend::remove_entries_undoably(info, paths);
    return {{"removed", paths.size()}};
}

Json op_undo(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    const IsoImgInfo &info = profile.info();
    Json back = Json::array();
    for (const std::string &path : frontend::undo_removal(info)) {
        Json j = Json::object();
        frontend::put_name(j, "path", path);
        back.push_back(j);
    }
    return {{"restored", back}};
}

Json op_rename(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    const IsoImgInfo &info = profile.info();
    Json out = Json::object();
    frontend::put_name(out, "path",
                       frontend::rename_entry(info, selection_param(params, "path"),
                                              param_string(params, "name")));
    return out;
}

Json op_settings(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    const IsoImgInfo &info = profile.info();
    frontend::SettingsChange c;
    c.options = options_param(params);
    if (params.contains("charset") && params["charset"].is_null())
        c.options.charset = param_string(params, "charset");
    if (params.contains("dest") || params.contains("destHex"))
        c.dest = confined_path(params, "dest");
    if (params.contains("checksums")) c.checksums = flag(params, "checksums", true);
    const std::vector<std::string> warnings = frontend::change_settings(info, c);
    Json j = profile_json(info);
    j["warnings"] = warnings;
    return j;
}

// The creation stamp (YYYYmmddHHMMSS, UTC) of a moment.
unsigned long long stamp_of(time_t t) {
    struct tm tm;
    char text[32] = "0";
    // The fields run from year to second at fixed width, so a later moment is a larger number and
    // can be compared with a profile id. If the time cannot be converted, the text stays "0" and
    // so does the result.
    if (gmtime_r(&t, &tm)) strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return strtoull(text, nullptr, 10);
}

// A second click on Create: a profile of the same name, destination and
// options made this second or the one before (creators in one second move on to
// the next free second, so a recent one can even lie ahead).
void refuse_repeated_creation(const frontend::CreateOptions &o) {
    const unsigned long long recent = stamp_of(time(nullptr) - 1);
    // The options the creation would store, as a stored profile's read back.
    IsoImgConf would = frontend::default_conf();
    try {
        frontend::apply_options(o.options, would);
    } catch (const Failure &) {
        return; // refused by the creation itself
    }
    const frontend::ImageOptions asked = frontend::image_options(would);
    frontend::Catalogue cat;
    for (int i = 0; i < cat.count(); ++i) {
        const IsoImgInfo &p = cat[i];
        if (p.profileId < recent || o.name != p.isoImgName) continue;
        const frontend::Config have = frontend::read_config(p);
        if (!have.ok() || have.destination != o.dest) continue;
        if (frontend::image_options(have.conf) == asked)
            throw HttpError{409, std::string("the same profile was created a moment ago (") +
                                     p.displayName + "): it was not made twice"};
    }
}

// Creations on one volume, one at a time, so that a repeated one is seen.
struct VolumeLock {
    // Negative if the volume could not be opened; the object then holds no lock and the destructor
    // has nothing to close.
    int fd;
    explicit VolumeLock(const std::string &volume)
        : fd(open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // Waits until the current holder is done. The lock is advisory and belongs to this one
        // opening of the directory, so it holds off other threads as well as other processes,
        // provided they lock the same directory too.
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~VolumeLock() {
        // Closing the descriptor releases the lock. O_CLOEXEC above keeps a program started
        // meanwhile from inheriting the descriptor and holding the lock longer.
        if (fd >= 0) close(fd);
    }
};

Json op_create(const Json &params) {
    frontend::CreateOptions o = create_options(params);
    o.dest = confined_path(params, "dest");
    o.dest_given = true;
    // Must come before the search for a repeat and last until the profile is made, which its scope
    // ensures. Otherwise two equal requests could both search, find nothing and both create.
    const VolumeLock lock(isoprofile::volume_of(o.dest));
    refuse_repeated_creation(o);
    return created_json(frontend::create_profile(o, nullptr, nullptr, o.dest));
}

Json op_copy(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    frontend::CreateOptions o;
    o.name = param_string(params, "name");
    if (o.name.empty()) throw HttpError{400, "the copy needs a name"};
    if (!isoprofile::valid_utf8(o.name)) throw HttpError{400, "\"name\" must be UTF-8"};
    if (params.contains("dest") || params.contains("destHex")) {
        o.dest = confined_path(params, "dest");
        o.dest_given = true;
    }
    return created_json(frontend::copy_profile(profile, o));
}

Json op_add(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    // Every path is checked before the first is added: a bad one adds nothing.
    std::vector<std::string> sources;
    for (const Json &s : object_list(params, "sources", "paths", "source")) {
        for (auto f = s.begin(); f != s.end(); ++f)
            if (f.key() != "path" && f.key() != "pathHex")
                throw HttpError{400, "\"" + f.key() +
                                         "\" is not a field of a source (it takes "
                                         "\"path\" or \"pathHex\")"};
        sources.push_back(confined_path(s, "path"));
    }
    const bool replace = flag(params, "replace", false);
    const bool keep_all = flag(params, "keepAll", false);
    Json left_out = Json::array(), changed = Json::array(), litter = Json::array(),
         replaced = Json::array();
    for (const std::string &s : sources) {
        const frontend::AddReport r = frontend::add_source(profile, s, s, replace, keep_all);
        for (const std::string &l : r.left_out)
            left_out.push_back(l);
        for (const std::string &l : r.changed)
            changed.push_back(l);
        for (const std::string &l : r.litter)
            litter.push_back(l);
        for (const std::string &l : r.replaced)
            replaced.push_back(l);
    }
    return {{"added", sources.size()},
            {"leftOut", left_out},
            {"changed", changed},
            {"litter", litter},
            {"replaced", replaced}};
}

// A save or a restore: the removal the page offered to undo is then forgotten.
Json selection_step(const Json &params, void (*step)(const frontend::Profile &)) {
    const frontend::Profile profile = profile_of(params);
    step(profile);
    frontend::forget_removal(profile.info());
    return Json::object();
}

Json op_save(const Json &params) {
    return selection_step(params, frontend::save_selection);
}

Json op_revert(const Json &params) {
    return selection_step(params, frontend::revert_selection);
}

Json op_build(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    const IsoImgInfo &info = profile.info();
    const bool saved_first = frontend::start_build(profile, flag(params, "oversize", false));
    if (saved_first) frontend::forget_removal(info);
    Json j = profile_json(info);
    j["savedFirst"] = saved_first;
    return j;
}

// A selection larger than its disc as profiles of one disc each; with preview,
// the discs as they would be, and nothing made.
Json op_split(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    const IsoImgInfo &info = profile.info();
    const std::optional<frontend::SizeClass> size_class = size_param(params, "size");
    const std::string size = size_class ? frontend::size_class_word(*size_class) : "";
    // recovery: the level of recovery data (0 none); absent, the profile's setting.
    const long long recovery = param_count(params, "recovery", -1);
    if (recovery < -1 || recovery > 9) throw HttpError{400, "recovery must be 0 to 9"};
    const frontend::SplitResult r = frontend::split_profile(
        info, size, flag(params, "preview", false), static_cast<int>(recovery));
    if (r.discs.empty())
        throw HttpError{409, std::string(info.displayName) + " fits one " + r.disc + " (" +
                                 frontend::human_bytes(r.selection_image_bytes) + " of " +
                                 frontend::human_bytes(r.disc_bytes) + "): nothing to split"};
    Json j = frontend::split_json(r);
    if (!r.preview)
        for (size_t k = 0; k < r.discs.size(); ++k)
            j["discs"][k]["profile"] = profile_json(r.discs[k].info);
    return j;
}

// The files of the sets kept on the volumes whose name (or, with a "/", path)
// matches the wildcards of name, with the disc that holds each.
Json op_find(const Json &params) {
    const std::string pattern = param_string(params, "name", true);
    Json list = Json::array();
    for (const frontend::FoundFile &f : frontend::find_in_sets(pattern)) {
        Json j{{"disc", f.disc}, {"discs", f.discs}, {"bytes", f.bytes}, {"setId", f.set_id}};
        frontend::put_name(j, "path", f.path);
        frontend::put_name(j, "set", f.set_name);
        frontend::put_name(j, "discName", f.disc_name);
        list.push_back(j);
    }
    return {{"files", list}};
}

Json op_stop(const Json &params) {
    const frontend::Profile profile = profile_of(params);
    const IsoImgInfo &info = profile.info();
    const frontend::StopOutcome outcome = frontend::stop_build(info);
    if (outcome == frontend::StopOutcome::NotRunning)
        throw Failure{frontend::kMissing,
                      std::string("no build of ") + info.displayName + " is running"};
    Json j = profile_json(info);
    j["stoppedNow"] = outcome == frontend::StopOutcome::Stopped;
    return j;
}

Json op_clean(const Json &params) {
    frontend::clean_work_dir(profile_of(params));
    return Json::object();
}

Json op_delete(const Json &params) {
    // Works on its own catalogue rather than through profile_of, because delete_profile takes the
    // list and an index into it. The identity is checked on that same entry before anything is
    // deleted.
    frontend::Catalogue cat;
    const int index = cat.find(param_string(params, "profile"));
    check_identity(cat[index], params, true);
    return {{"stoppedBuild", frontend::delete_profile(cat, index)}};
}

Json op_session(const Json &) {
    return session_state();
}

struct Op {
    Json (*run)(const Json &);
    bool read_only;
    std::vector<const char *> fields; // what the operation takes
    bool open_to_all = false;         // answered without a session
};

const std::map<std::string, Op> &ops() {
    static const std::vector<const char *> one = {"profile", "identity"};
    static const std::map<std::string, Op> table = {
        {"list", {op_list, true, {}}},
        {"changes", {op_changes, true, {}}},
        {"status", {op_status, true, one}},
        {"browse", {browse, true, {"path", "pathHex", "offset", "limit", "filter"}}},
        {"estimate", {op_estimate, true, one}},
        {"check", {op_check, true, one}},
        {"selection",
         {op_selection,
          true,
          {"profile", "identity", "path", "pathHex", "offset", "limit", "filter", "quick"}}},
        {"create",
         {op_create,
          false,
          {"name", "dest", "destHex", "size", "charset", "rockRidge", "followLinks", "udf",
           "jolietLong", "allowLimitedSize"}}},
        {"copy", {op_copy, false, {"profile", "identity", "name", "dest", "destHex"}}},
        {"add", {op_add, false, {"profile", "identity", "sources", "replace", "keepAll"}}},
        {"save", {op_save, false, one}},
        {"revert", {op_revert, false, one}},
        {"build", {op_build, false, {"profile", "identity", "oversize"}}},
        {"split", {op_split, false, {"profile", "identity", "size", "preview", "recovery"}}},
        {"find", {op_find, true, {"name"}}},
        {"stop", {op_stop, false, one}},
        {"clean", {op_clean, false, one}},
        {"delete", {op_delete, false, one}},
        {"remove", {op_remove, false, {"profile", "identity", "entries"}}},
        {"undo", {op_undo, false, one}},
        {"rename", {op_rename, false, {"profile", "identity", "path", "pathHex", "name"}}},
        {"settings",
         {op_settings,
          false,
          {"profile", "identity", "size", "dest", "destHex", "charset", "rockRidge", "followLinks",
           "udf", "jolietLong", "allowLimitedSize", "checksums"}}},
        {"mkdir", {make_folder, false, {"path", "pathHex", "name"}}},
        {"session", {op_session, true, {}, true}},
        {"login", {sign_in, false, {"password"}, true}},
        {"logout", {sign_out, false, {}, true}},
    };
    return table;
}

} // namespace

void check_fields(const std::string &op, const Json &params) {
    // at() throws std::out_of_range for an unknown operation, so callers need to ask is_known
    // first.
    const std::vector<const char *> &fields = ops().at(op).fields;
    for (auto it = params.begin(); it != params.end(); ++it) {
        bool known = false;
        for (const char *f : fields)
            known = known || it.key() == f;
        if (known) continue;
        std::string takes;
        // Lists the accepted keys for the message: for "save" it ends in (it takes "profile",
        // "identity"), and for "list", which has none, in (it takes none).
        for (const char *f : fields)
            takes += std::string(takes.empty() ? "" : ", ") + "\"" + f + "\"";
        throw HttpError{400,
                        "\"" + it.key() + "\" is not a field of " + op +
                            (takes.empty() ? " (it takes none)" : " (it takes " + takes + ")")};
    }
}

bool is_known(const std::string &op) {
    return ops().count(op) != 0;
}

bool is_open_to_all(const std::string &op) {
    auto it = ops().find(op);
    return it != ops().end() && it->second.open_to_all;
}

bool is_read_only(const std::string &op) {
    auto it = ops().find(op);
    // An unknown operation counts as not read-only, the stricter of the two answers.
    return it != ops().end() && it->second.read_only;
}

// Members are initialised in the order the class declares them, not the order written here, so
// stamp_ has to stay declared before profiles_ for the stamp to be the older of the two.
ListReply::ListReply()
    : stamp_(catalogue_stamp()), // before the scan: no change goes unseen
      profiles_(frontend::list_catalogue()) {}

void ListReply::write(const std::function<void(const std::string &)> &out) const {
    constexpr size_t kChunk = 64 * 1024;
    std::string text = "{\"ok\":true,\"profiles\":[";
    bool first = true, replaced = false;
    for (const frontend::Listed &p : profiles_) {
        const IsoImgInfo info = p.info();
        Json j = identified_json(frontend::Profile(info, p.config()));
        if (j["status"] == "unreadable") {
            // Deleted, or being made, meanwhile: not a profile to list.
            if (access(files_of(info).config().c_str(), F_OK) != 0) continue;
            j = profile_json(info);
            if (j["status"] == "unreadable" && access(info.profilePath, F_OK) != 0) continue;
        }
        if (!first) text += ',';
        first = false;
        try {
            text += j.dump();
        } catch (const Json::type_error &) {
            // A name from disk that is not UTF-8: replaced, and said so.
            text += j.dump(-1, ' ', false, Json::error_handler_t::replace);
            replaced = true;
        }
        if (text.size() >= kChunk) {
            out(text);
            text.clear();
        }
    }
    text += "],\"stamp\":" + Json(stamp_).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (replaced) text += ",\"invalidUtf8Replaced\":true";
    out(text + "}");
}

Json handle(const Request &req) {
    // Unknown keys are refused before the handler runs, so a misspelt option cannot be ignored
    // while a change is made.
    check_fields(req.op, req.params);
    return ops().at(req.op).run(req.params);
}

} // namespace web
