// SPDX-License-Identifier: MIT
// The operations of the web back end, each over the front ends' shared layer.
#include "catalogue.hpp"
#include "failure.hpp"
#include "inspect.hpp"
#include "operations.hpp"
#include "probe.hpp"
#include "profile_files.hpp"
#include "selection.hpp"
#include "stop.hpp"
#include "web.hpp"
#include "words.hpp"

#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

namespace {

using frontend::Failure;
using isoprofile::files::files_of;

using frontend::profile_json;

// The profile a request names (its directory, id or display name).
IsoImgInfo profile_of(const Json &params) {
    return frontend::find_profile(param_string(params, "profile"));
}

bool flag(const Json &params, const char *key, bool otherwise) {
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return otherwise;
    if (!it->is_boolean())
        throw HttpError{400, std::string("\"") + key + "\" must be true or false"};
    return it->get<bool>();
}

// A new profile's settings from a request; each option is on unless turned off.
frontend::CreateOptions create_options(const Json &params) {
    frontend::CreateOptions o;
    o.name = param_string(params, "name");
    if (o.name.empty()) throw HttpError{400, "the image needs a name"};
    if (params.contains("size")) {
        o.size = param_string(params, "size");
        o.size_given = true;
        if (o.size != "cd" && o.size != "dvd" && o.size != "dvd-dl")
            throw HttpError{400, "size must be cd, dvd or dvd-dl"};
    }
    if (params.contains("charset") && !params["charset"].is_null()) {
        o.charset = param_string(params, "charset");
        o.charset_given = true;
        o.no_charset = o.charset.empty();
    }
    o.no_rock_ridge = !flag(params, "rockRidge", true);
    o.no_follow = !flag(params, "followLinks", true);
    o.no_udf = !flag(params, "udf", true);
    o.no_joliet_long = !flag(params, "jolietLong", true);
    o.no_limited_size = !flag(params, "allowLimitedSize", true);
    return o;
}

Json created_json(const frontend::Created &made) {
    Json j = profile_json(made.info);
    j["warnings"] = made.warnings;
    return j;
}

// A profile deleted while the catalogue is read is left out; one whose status
// cannot be read is listed as such.
Json op_list(const Json &) {
    frontend::Catalogue cat;
    Json all = Json::array();
    for (int i = 0; i < cat.count(); ++i) {
        Json j = profile_json(cat[i]);
        if (j["status"] == "unreadable" && access(cat[i].profilePath, F_OK) != 0) continue;
        all.push_back(std::move(j));
    }
    return {{"profiles", all}};
}

Json op_status(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    Json j = profile_json(info);
    const frontend::BuildStatus s = frontend::read_status(info);
    if (s.status == ISOPROFILE_STATUS_BUILT || s.status == ISOPROFILE_STATUS_NO_IMAGE) {
        const std::string image = files_of(info).image_in(frontend::read_options(info).destination);
        struct stat st;
        if (s.status == ISOPROFILE_STATUS_BUILT && stat(image.c_str(), &st) == 0) {
            j["image"] = image;
            j["imageBytes"] = st.st_size;
        }
        if (s.status == ISOPROFILE_STATUS_NO_IMAGE &&
            access(files_of(info).progress_log().c_str(), F_OK) == 0)
            j["failure"] = frontend::failure_report(info);
        if (s.status == ISOPROFILE_STATUS_BUILT) j["skipped"] = frontend::skipped_files(info);
    }
    return j;
}

Json op_estimate(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    const frontend::Estimate e = frontend::estimate_profile(info);
    return frontend::estimate_json(e);
}

Json op_check(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    const frontend::Options opts = frontend::read_options(info);
    if (!opts.ok)
        throw Failure{frontend::kMissing,
                      std::string(info.displayName) + ": configuration unreadable"};
    const std::vector<frontend::Finding> findings = frontend::check_staging_tree(info, opts.conf);
    return {{"findings", frontend::findings_json(findings)},
            {"errors", frontend::any_fatal(findings)}};
}

// A path of the selection from a request: key, or its bytes as key + "Hex".
std::string selection_param(const Json &params, const char *key) {
    const std::string hex_key = std::string(key) + "Hex";
    if (!params.contains(hex_key)) return param_string(params, key);
    const std::string hex = param_string(params, hex_key.c_str());
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw HttpError{400, "\"" + hex_key + "\" is not hexadecimal"};
        out += static_cast<char>(hi * 16 + lo);
    }
    if (hex.size() % 2) throw HttpError{400, "\"" + hex_key + "\" is not hexadecimal"};
    if (out.find('\0') != std::string::npos || out.size() > kMaxPath)
        throw HttpError{400, "not a path of the selection"};
    return out;
}

// One folder of the selection (its entries, not below), the totals of the whole
// selection, the estimate, and the names each view gives.
Json op_selection(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    const std::string under = params.contains("path") || params.contains("pathHex")
                                  ? selection_param(params, "path")
                                  : "";
    const frontend::Selection folder = frontend::read_selection(info, under);
    const frontend::Selection all = frontend::read_selection(info, "");
    const frontend::Probe probe = frontend::probe_views(info);
    const std::string rel = frontend::selection_path(under);
    const int depth = rel.empty() ? 0 : 1;
    Json entries = Json::array();
    for (const frontend::SelectionEntry &e : folder.entries)
        if (e.depth == depth && (rel.empty() || e.path != rel))
            entries.push_back(frontend::selection_entry_json(e, probe));
    Json out = {{"entries", entries},
                {"files", all.files},
                {"folders", all.folders},
                {"bytes", all.bytes},
                {"viewsRead", probe.ran}};
    frontend::put_name(out, "path", rel);
    if (!rel.empty()) {
        const size_t slash = rel.rfind('/');
        frontend::put_name(out, "parent", slash == std::string::npos ? "" : rel.substr(0, slash));
    }
    try {
        out["estimate"] = frontend::estimate_json(frontend::estimate_profile(info));
    } catch (const Failure &f) {
        out["estimateFailed"] = f.message;
    }
    const frontend::Options o = frontend::read_options(info);
    out["settings"] = {{"size", frontend::size_class_word(o.conf.lmtSize)},
                       {"destination", o.destination},
                       {"rockRidge", o.conf.rockRidge[0] != 0},
                       {"followLinks", o.conf.link[0] != 0},
                       {"udf", o.conf.udf[0] != 0},
                       {"jolietLong", o.conf.jolietLong[0] != 0},
                       {"allowLimitedSize", o.conf.allowLimitedSize[0] != 0},
                       {"charset", std::string(o.conf.jolietCharset).rfind("-jcharset ", 0) == 0
                                       ? std::string(o.conf.jolietCharset).substr(10)
                                       : std::string()}};
    return out;
}

Json op_remove(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    auto it = params.find("entries");
    if (it == params.end() || !it->is_array() || it->empty())
        throw HttpError{400, "\"entries\" must be a list of {\"path\": ...}"};
    if (it->size() > kMaxSources)
        throw HttpError{400, "at most " + std::to_string(kMaxSources) + " entries at once"};
    std::vector<std::string> paths;
    for (const Json &e : *it) {
        if (!e.is_object()) throw HttpError{400, "each entry is {\"path\": ...}"};
        paths.push_back(selection_param(e, "path"));
    }
    frontend::remove_entries(info, paths);
    return {{"removed", paths.size()}};
}

Json op_rename(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    Json out = Json::object();
    frontend::put_name(out, "path",
                       frontend::rename_entry(info, selection_param(params, "path"),
                                              param_string(params, "name")));
    return out;
}

Json op_settings(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    frontend::SettingsChange c;
    if (params.contains("size")) {
        c.size = param_string(params, "size");
        if (*c.size != "cd" && *c.size != "dvd" && *c.size != "dvd-dl")
            throw HttpError{400, "size must be cd, dvd or dvd-dl"};
    }
    if (params.contains("dest")) c.dest = confined_path(params, "dest");
    if (params.contains("charset")) c.charset = param_string(params, "charset");
    const std::pair<const char *, std::optional<bool> frontend::SettingsChange::*> flags[] = {
        {"rockRidge", &frontend::SettingsChange::rock_ridge},
        {"followLinks", &frontend::SettingsChange::follow_links},
        {"udf", &frontend::SettingsChange::udf},
        {"jolietLong", &frontend::SettingsChange::joliet_long},
        {"allowLimitedSize", &frontend::SettingsChange::limited_size}};
    for (const auto &f : flags)
        if (params.contains(f.first)) c.*f.second = flag(params, f.first, true);
    const std::vector<std::string> warnings = frontend::change_settings(info, c);
    Json j = profile_json(info);
    j["warnings"] = warnings;
    return j;
}

Json op_create(const Json &params) {
    frontend::CreateOptions o = create_options(params);
    o.dest = confined_path(params, "dest");
    o.dest_given = true;
    return created_json(frontend::create_profile(o, nullptr, nullptr, o.dest));
}

Json op_copy(const Json &params) {
    const IsoImgInfo source = profile_of(params);
    frontend::CreateOptions o;
    o.name = param_string(params, "name");
    if (o.name.empty()) throw HttpError{400, "the copy needs a name"};
    if (params.contains("dest")) {
        o.dest = confined_path(params, "dest");
        o.dest_given = true;
    }
    return created_json(frontend::copy_profile(source, o));
}

Json op_add(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    auto it = params.find("sources");
    if (it == params.end() || !it->is_array() || it->empty())
        throw HttpError{400, "\"sources\" must be a list of paths"};
    if (it->size() > kMaxSources)
        throw HttpError{400, "at most " + std::to_string(kMaxSources) + " sources at once"};
    // Every path is checked before the first is added: a bad one adds nothing.
    std::vector<std::string> sources;
    for (const Json &s : *it) {
        if (!s.is_object()) throw HttpError{400, "each source is {\"path\": ...}"};
        sources.push_back(confined_path(s, "path"));
    }
    const bool replace = flag(params, "replace", false);
    const bool keep_all = flag(params, "keepAll", false);
    Json left_out = Json::array(), changed = Json::array(), litter = Json::array();
    for (const std::string &s : sources) {
        const frontend::AddReport r = frontend::add_source(info, s, s, replace, keep_all);
        for (const std::string &l : r.left_out)
            left_out.push_back(l);
        for (const std::string &l : r.changed)
            changed.push_back(l);
        for (const std::string &l : r.litter)
            litter.push_back(l);
    }
    return {
        {"added", sources.size()}, {"leftOut", left_out}, {"changed", changed}, {"litter", litter}};
}

Json op_save(const Json &params) {
    frontend::save_selection(profile_of(params));
    return Json::object();
}

Json op_revert(const Json &params) {
    frontend::revert_selection(profile_of(params));
    return Json::object();
}

Json op_build(const Json &params) {
    const IsoImgInfo info = profile_of(params);
    const bool saved_first = frontend::start_build(info, "its progress bar on this page",
                                                   flag(params, "oversize", false));
    Json j = profile_json(info);
    j["savedFirst"] = saved_first;
    return j;
}

Json op_stop(const Json &params) {
    const IsoImgInfo info = profile_of(params);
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
    frontend::Catalogue cat;
    return {
        {"stoppedBuild", frontend::delete_profile(cat, cat.find(param_string(params, "profile")))}};
}

struct Op {
    Json (*run)(const Json &);
    bool read_only;
};

const std::map<std::string, Op> &ops() {
    static const std::map<std::string, Op> table = {
        {"list", {op_list, true}},      {"status", {op_status, true}},
        {"browse", {browse, true}},     {"estimate", {op_estimate, true}},
        {"check", {op_check, true}},    {"selection", {op_selection, true}},
        {"create", {op_create, false}}, {"copy", {op_copy, false}},
        {"add", {op_add, false}},       {"save", {op_save, false}},
        {"revert", {op_revert, false}}, {"build", {op_build, false}},
        {"stop", {op_stop, false}},     {"clean", {op_clean, false}},
        {"delete", {op_delete, false}}, {"remove", {op_remove, false}},
        {"rename", {op_rename, false}}, {"settings", {op_settings, false}},
    };
    return table;
}

} // namespace

bool is_known(const std::string &op) {
    return ops().count(op) != 0;
}

bool is_read_only(const std::string &op) {
    auto it = ops().find(op);
    return it != ops().end() && it->second.read_only;
}

Json handle(const Request &req) {
    return ops().at(req.op).run(req.params);
}

} // namespace web
