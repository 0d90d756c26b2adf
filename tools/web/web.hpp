// SPDX-License-Identifier: MIT
// The web back end: a CGI program the appliance's web server starts once per
// request of the administration page. No state outlives a request; the
// library's own locks keep concurrent requests apart.
#pragma once

#include "catalogue.hpp"
#include "isoprofile.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace web {

using Json = nlohmann::json;

// Limits on what a request may carry.
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxQuery = 6 * 1024; // below BusyBox httpd's own 8 KiB request line
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxSources = 256;
constexpr int kMaxPage = 1000;
constexpr int kDefaultPage = 200;

// A refused request: HTTP status, the library's result and a message; a 405
// says which methods the operation takes.
struct HttpError {
    int http;
    std::string message;
    int result = ISOPROFILE_ERR_MISSING;
    const char *allow = nullptr;
};

// One request: the operation, and its parameters (the query's for a GET, the
// JSON body's for a POST).
struct Request {
    std::string method, op;
    Json params = Json::object();
};

// Runs one operation and returns what goes into the response; throws HttpError
// or frontend::Failure.
Json handle(const Request &req);
// The reply to a list, {"ok": true, "profiles": [...], "stamp": ...}: the
// catalogue is read when it is made, and written as JSON text in pieces, one
// profile at a time, so that it is never held as JSON or as one text. A name
// that is not UTF-8 is replaced, and "invalidUtf8Replaced" says so at the end.
class ListReply {
  public:
    ListReply();
    void write(const std::function<void(const std::string &)> &out) const;

  private:
    std::string stamp_;
    std::vector<frontend::Listed> profiles_;
};
// Who may ask (session.cpp). Loopback may; another address needs a session,
// opened with the password whose hash is in password_file(), or gets 401 (403
// while no password is set).
constexpr const char *kDefaultPasswordFile = "/etc/isoprofile-web/passwd";
constexpr const char *kDefaultSessionsDir = "/run/isoprofile-web";
std::string password_file(); // ISOPROFILE_WEB_PASSWD, or the default
std::string hash_password(const std::string &password);
bool from_loopback();
void check_access();
// Operations that anyone who reaches the server may ask: signing in and out,
// and whether signing in is needed.
Json session_state();
Json sign_in(const Json &params);
Json sign_out(const Json &params);
// The Set-Cookie header's value for the reply, when a session opened or closed.
extern std::string g_set_cookie;

// Whether an operation may run for a GET (it changes nothing).
bool is_read_only(const std::string &op);
// Whether the operation exists.
bool is_known(const std::string &op);
// Whether it is answered without a session (signing in and out).
bool is_open_to_all(const std::string &op);
// Refuses a field the operation does not take (400 naming it).
void check_fields(const std::string &op, const Json &params);

// A path from a request, resolved: it must lie on a data volume, under
// /mnt/HD/<volume>/, and not in a profile folder. Throws HttpError 400/403/404.
std::string confined_path(const Json &params, const char *key);
// A folder of the volumes, one page of its entries (or the volumes themselves
// for an empty path), with the free space of its volume.
Json browse(const Json &params);
// A new folder in a folder of the volumes.
Json make_folder(const Json &params);
// What the catalogue's folders look like now: a text that changes whenever a
// profile is created, deleted or rewritten on any volume.
std::string catalogue_stamp();
// Who a profile directory is: device, inode and birth time, which a profile
// created later in the same directory cannot share. Empty when it is gone.
std::string identity_of(const std::string &profile_dir);

// Text for a path that may not be UTF-8: the text (invalid bytes replaced) and,
// when it is not UTF-8, its bytes in hex so that the page can send it back.
void put_path(Json &into, const std::string &path);
// A text field as given: JSON text without NUL, at most kMaxPath bytes (a hex
// field twice that); throws HttpError 400 naming the field.
std::string param_string(const Json &params, const char *key, bool required = true);
// A count: a JSON number or, from a query, decimal digits.
long long param_count(const Json &params, const char *key, long long otherwise);

// One page of a listing (the picker's folders, a folder of the selection):
// where it starts and how many entries it holds at most ("offset", "limit").
struct Page {
    long long offset = 0, limit = kDefaultPage;
};
Page page_of(const Json &params);
// The "filter" of a listing: the names that hold its text, ASCII letters of
// either case alike. An empty filter lets every name through.
class NameFilter {
  public:
    explicit NameFilter(const Json &params);
    bool matches(const std::string &name) const;

  private:
    std::string text_;
};

// The value of a hexadecimal digit, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace web
