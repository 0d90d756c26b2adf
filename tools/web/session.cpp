// SPDX-License-Identifier: MIT
// Who may use the back end. A request from this machine itself (loopback) may;
// one from any other address only with the cookie of a session opened with the
// appliance's page password, whose salted slow hash (libcrypt: yescrypt, or
// SHA-512 crypt where yescrypt is missing) `isoprofile-web passwd` stores.
// Without a password, nothing but loopback is answered.
#include "sha256.hpp"
#include "web.hpp"

#include <cerrno>
#include <climits>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

namespace {

constexpr const char *kCookie = "isoprofile_session";
constexpr long kSessionSeconds = 12 * 3600; // a session ends after this, used or not
constexpr unsigned kFailedSignInDelay = 2;  // seconds a wrong password costs, one at a time

std::string env_or(const char *name, const char *otherwise) {
    const char *v = getenv(name);
    return v && *v ? v : otherwise;
}

std::string sessions_dir() {
    return env_or("ISOPROFILE_WEB_SESSIONS", kDefaultSessionsDir);
}

bool loopback_address(const std::string &a) {
    return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

// Texts compared in a time that does not depend on where they differ.
bool same_text(const std::string &a, const std::string &b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(&raw[got], bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw HttpError{500, "no random numbers for a session"};
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A session's file is named by the hash of its token: the folder's names do
// not open a session.
std::string session_file(const std::string &token) {
    frontend::Sha256 h;
    h.update(token.data(), token.size());
    return sessions_dir() + "/" + h.hex();
}

std::string cookie_token() {
    std::istringstream cookies(env_or("HTTP_COOKIE", ""));
    std::string part;
    const std::string key = std::string(kCookie) + "=";
    while (std::getline(cookies, part, ';')) {
        const size_t start = part.find_first_not_of(' ');
        if (start == std::string::npos || part.compare(start, key.size(), key) != 0) continue;
        const std::string token = part.substr(start + key.size());
        if (token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos)
            return token;
    }
    return "";
}

bool session_open(const std::string &token) {
    if (token.empty()) return false;
    const std::string file = session_file(token);
    std::ifstream in(file);
    long long ends = 0;
    if (!(in >> ends)) return false;
    if (ends > time(nullptr)) return true;
    unlink(file.c_str());
    return false;
}

// Sessions past their end, removed when a new one opens.
void sweep_sessions() {
    const std::string dir = sessions_dir();
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return;
    const time_t now = time(nullptr);
    while (struct dirent *e = readdir(d.get())) {
        if (strlen(e->d_name) != 64) continue;
        const std::string file = dir + "/" + e->d_name;
        std::ifstream in(file);
        long long ends = 0;
        if (!(in >> ends) || ends <= now) unlink(file.c_str());
    }
}

std::string cookie(const std::string &value, long max_age) {
    // Secure where the server says the request came over TLS (CGI's HTTPS).
    const std::string https = env_or("HTTPS", "");
    return std::string(kCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(max_age) +
           "; HttpOnly; SameSite=Strict" + (https == "on" || https == "1" ? "; Secure" : "");
}

std::string stored_hash() {
    std::ifstream in(password_file());
    std::string hash;
    std::getline(in, hash);
    return hash;
}

bool password_matches(const std::string &password, const std::string &hash) {
    if (hash.empty() || hash[0] != '$') return false;
    auto data = std::make_unique<struct crypt_data>();
    const char *got = crypt_r(password.c_str(), hash.c_str(), data.get());
    return got && got[0] == '$' && same_text(got, hash);
}

} // namespace

std::string g_set_cookie;

std::string password_file() {
    return env_or("ISOPROFILE_WEB_PASSWD", kDefaultPasswordFile);
}

std::string hash_password(const std::string &password) {
    auto data = std::make_unique<struct crypt_data>();
    // yescrypt where libcrypt has it, SHA-512 crypt otherwise; both salted and slow.
    for (const char *prefix : {"$y$", "$6$"}) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) continue;
        const char *hash = crypt_r(password.c_str(), salt, data.get());
        if (hash && hash[0] == '$') return hash;
    }
    return "";
}

bool from_loopback() {
    return loopback_address(env_or("REMOTE_ADDR", ""));
}

Json session_state() {
    const bool loopback = from_loopback();
    return {{"signInNeeded", !loopback},
            {"passwordSet", !stored_hash().empty()},
            {"signedIn", loopback || session_open(cookie_token())}};
}

void check_access() {
    if (from_loopback()) return;
    if (stored_hash().empty())
        throw HttpError{403, "this page answers other addresses than the appliance's own only once "
                             "a password is set (isoprofile-web passwd)"};
    if (!session_open(cookie_token())) throw HttpError{401, "sign in first"};
}

Json sign_in(const Json &params) {
    const std::string password = param_string(params, "password");
    const std::string hash = stored_hash();
    if (hash.empty())
        throw HttpError{403, "no password is set for this page (isoprofile-web passwd)"};
    // One attempt at a time, each wrong one slowed: guesses cannot be made in parallel.
    mkdir(sessions_dir().c_str(), 0700);
    const int lock = open((sessions_dir() + "/.sign-in").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    const bool ok = password_matches(password, hash);
    if (!ok) {
        sleep(kFailedSignInDelay);
        if (lock >= 0) close(lock);
        throw HttpError{401, "wrong password"};
    }
    if (lock >= 0) close(lock);
    sweep_sessions();
    const std::string token = random_hex(32);
    const std::string file = session_file(token);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw HttpError{500, "the session could not be stored in " + sessions_dir()};
    const std::string ends =
        std::to_string(static_cast<long long>(time(nullptr)) + kSessionSeconds);
    const bool written = write(fd, ends.data(), ends.size()) == static_cast<ssize_t>(ends.size());
    close(fd);
    if (!written) {
        unlink(file.c_str());
        throw HttpError{500, "the session could not be stored in " + sessions_dir()};
    }
    g_set_cookie = cookie(token, kSessionSeconds);
    return {{"signedIn", true}};
}

Json sign_out(const Json &) {
    const std::string token = cookie_token();
    if (!token.empty()) unlink(session_file(token).c_str());
    g_set_cookie = cookie("", 0);
    return {{"signedIn", from_loopback()}};
}

} // namespace web
