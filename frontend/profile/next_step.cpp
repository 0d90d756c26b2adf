// SPDX-License-Identifier: MIT
#include "next_step.hpp"
#include "selection.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace frontend {

namespace {

// A step is "\x1d" key "\x1f" kind number "\x1f" id "\x1f" dir "\x1f" path "\x1f"
// new_name "\x1e", its texts in hex so that no name can end it early.
constexpr char kBegin = '\x1d', kField = '\x1f', kEnd = '\x1e';

// A random key of this process in every step: a name from disk that holds the
// marker's bytes (a file named to show "isoprofile delete ... --yes" in a
// message) cannot pass for a step.
const std::string &key() {
    static const std::string k = [] {
        unsigned char bytes[8] = {0};
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            const uint64_t fallback = static_cast<uint64_t>(time(nullptr)) ^
                                      (static_cast<uint64_t>(getpid()) << 32) ^
                                      reinterpret_cast<uintptr_t>(&bytes);
            memcpy(bytes, &fallback, sizeof bytes);
        }
        return to_hex(std::string(reinterpret_cast<char *>(bytes), sizeof bytes));
    }();
    return k;
}

std::string from_hex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::string marked(const Next &n) {
    return std::string(1, kBegin) + key() + kField + (n.is_setting ? 'o' : 's') +
           std::to_string(n.is_setting ? static_cast<int>(n.setting) : static_cast<int>(n.step)) +
           kField + std::to_string(n.profile_id) + kField + to_hex(n.profile_dir) + kField +
           to_hex(n.path) + kField + to_hex(n.new_name) + kEnd;
}

bool parse(const std::string &span, Next &n) {
    std::vector<std::string> f(1);
    for (char c : span) {
        if (c == kField)
            f.emplace_back();
        else
            f.back().push_back(c);
    }
    if (f.size() != 6 || f[0] != key() || f[1].size() < 2 || (f[1][0] != 'o' && f[1][0] != 's'))
        return false;
    n.is_setting = f[1][0] == 'o';
    const int which = std::atoi(f[1].c_str() + 1);
    const int last = n.is_setting ? static_cast<int>(Setting::LimitedSizeOff)
                                  : static_cast<int>(Step::SplitWithRecovery);
    if (which < 0 || which > last) return false;
    n.step = static_cast<Step>(which);
    n.setting = static_cast<Setting>(which);
    n.profile_id = std::strtoull(f[2].c_str(), nullptr, 10);
    n.profile_dir = from_hex(f[3]);
    n.path = from_hex(f[4]);
    n.new_name = from_hex(f[5]);
    return true;
}

Next about(const IsoImgInfo *info) {
    Next n;
    if (info) {
        n.profile_id = info->profileId;
        n.profile_dir = info->profilePath;
    }
    return n;
}

// Calls each(step) for every step of text and put(piece) for the text between.
void split(const std::string &text, const std::function<void(const Next &)> &each,
           const std::function<void(const std::string &)> &put) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t begin = text.find(kBegin, at);
        const size_t end = begin == std::string::npos ? begin : text.find(kEnd, begin);
        if (begin == std::string::npos) {
            put(text.substr(at));
            return;
        }
        Next n;
        if (end == std::string::npos || !parse(text.substr(begin + 1, end - begin - 1), n)) {
            // No step of ours (a name's own bytes): text, and the search goes on.
            put(text.substr(at, begin + 1 - at));
            at = begin + 1;
            continue;
        }
        put(text.substr(at, begin - at));
        each(n);
        at = end + 1;
    }
}

} // namespace

std::string step(Step s, const IsoImgInfo *info) {
    Next n = about(info);
    n.step = s;
    return marked(n);
}

std::string setting(Setting s) {
    Next n;
    n.is_setting = true;
    n.setting = s;
    return marked(n);
}

std::string rename_step(const IsoImgInfo *info, const std::string &path,
                        const std::string &new_name) {
    Next n = about(info);
    n.step = Step::RenameEntry;
    n.path = path;
    n.new_name = new_name;
    return marked(n);
}

std::string remove_step(const IsoImgInfo *info, const std::string &path) {
    Next n = about(info);
    n.step = Step::RemoveEntry;
    n.path = path;
    return marked(n);
}

std::vector<Next> next_steps(const std::string &text) {
    std::vector<Next> out;
    split(
        text, [&](const Next &n) { out.push_back(n); }, [](const std::string &) {});
    return out;
}

std::string worded(const std::string &text, const Words &words) {
    if (text.find(kBegin) == std::string::npos) return text;
    std::string out;
    split(
        text, [&](const Next &n) { out += words(n); }, [&](const std::string &p) { out += p; });
    return out;
}

nlohmann::json worded(nlohmann::json j, const Words &words) {
    if (j.is_string()) {
        const std::string &text = j.get_ref<const std::string &>();
        return text.find(kBegin) == std::string::npos ? j : nlohmann::json(worded(text, words));
    }
    // A number or a boolean iterates as itself: only lists and objects hold texts.
    if (j.is_array() || j.is_object())
        for (auto &v : j)
            v = worded(std::move(v), words);
    return j;
}

} // namespace frontend
