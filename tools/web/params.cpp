// SPDX-License-Identifier: MIT
// The fields of a request, taken as given or refused with the field's name.
#include "web.hpp"

namespace web {

// An absent field and a JSON null count alike: refused when required, otherwise returned as an
// empty string, so a caller cannot tell an optional field left out from one sent empty.
std::string param_string(const Json &params, const char *key, bool required) {
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) {
        if (required) throw HttpError{400, std::string("the request needs \"") + key + "\""};
        return {};
    }
    if (!it->is_string()) throw HttpError{400, std::string("\"") + key + "\" must be text"};
    const std::string &s = it->get_ref<const std::string &>();
    // C calls that take c_str() stop at the first NUL, so sign_in would otherwise check only the
    // part of a password before it.
    if (s.find('\0') != std::string::npos)
        throw HttpError{400, std::string("\"") + key + "\" may not contain a NUL character"};
    const std::string k = key;
    // A hex field spends two digits on each byte, so "pathHex" may hold 8192 characters where
    // "path" may hold 4096.
    const bool hex = k.size() > 3 && k.compare(k.size() - 3, 3, "Hex") == 0;
    if (s.size() > (hex ? 2 * kMaxPath : kMaxPath))
        throw HttpError{400, std::string("\"") + key + "\" is too long"};
    return s;
}

long long param_count(const Json &params, const char *key, long long otherwise) {
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return otherwise;
    const std::string bad = std::string("\"") + key + "\" must be a whole number";
    if (it->is_number_integer()) {
        // Tested while still unsigned: a value above the long long range would turn negative in
        // the conversion below.
        if (it->is_number_unsigned() && it->get<unsigned long long>() > 1ull << 40)
            throw HttpError{400, bad};
        return it->get<long long>();
    }
    if (!it->is_string()) throw HttpError{400, bad};
    const std::string &s = it->get_ref<const std::string &>();
    long long n = 0;
    const bool negative = !s.empty() && s[0] == '-';
    // Refuses "" and a lone "-"; at most 13 characters, sign included, keep n below 10^13, so the
    // loop cannot overflow.
    if (s.size() == (negative ? 1u : 0u) || s.size() > 13) throw HttpError{400, bad};
    for (size_t i = negative ? 1 : 0; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') throw HttpError{400, bad};
        n = n * 10 + (s[i] - '0');
    }
    return negative ? -n : n;
}

Page page_of(const Json &params) {
    Page p;
    p.offset = param_count(params, "offset", 0);
    p.limit = param_count(params, "limit", kDefaultPage);
    // param_count lets negative numbers through, so the range is enforced here: a limit of 0 or
    // 1001 is refused, not clamped.
    if (p.offset < 0 || p.limit < 1 || p.limit > kMaxPage)
        throw HttpError{400,
                        "offset must be 0 or more, and limit 1 to " + std::to_string(kMaxPage)};
    return p;
}

namespace {

// ASCII letters folded to lower case; other bytes, UTF-8 included, as they are.
std::string folded(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

NameFilter::NameFilter(const Json &params) : text_(folded(param_string(params, "filter", false))) {}

// The filter was folded once at construction, so only the name is folded here: "ISO" matches
// "my-iso.img", anywhere in the name.
bool NameFilter::matches(const std::string &name) const {
    return text_.empty() || folded(name).find(text_) != std::string::npos;
}

} // namespace web
