// SPDX-License-Identifier: MIT
// The CGI entry: reads one request from the web server, checks where it comes
// from and what it carries, runs it and writes one JSON response.
//
//   GET  isoprofile.cgi?op=list|changes|status|browse|estimate|check|selection&...
//        changes nothing (also as a POST, for paths too long for a query)
//   POST isoprofile.cgi?op=create|copy|add|save|revert|build|stop|clean|delete|remove|
//        rename|settings|mkdir|login|logout
//        (from another address than loopback, with a session: op=session says)
//        with a JSON object body, Content-Type application/json, and an Origin
//        of this server (a page of another site cannot send it)
//
// Every response is {"ok": true, ...} or {"ok": false, "error": {"result",
// "message"}} with an HTTP status that fits; a HEAD gets the headers alone.
#include "failure.hpp"
#include "output.hpp"
#include "page_words.hpp"
#include "paths.hpp"
#include "utf8.hpp"
#include "web.hpp"
#include "words.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <strings.h>
#include <unistd.h>

namespace {

using web::HttpError;
using web::Json;

std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

const char *reason_of(int http) {
    switch (http) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 507:
        return "Insufficient Storage";
    default:
        return "Internal Server Error";
    }
}

// The response goes to a private copy of the standard output: the library's
// commands inherit a standard output of /dev/null and cannot write into it.
int g_response_fd = -1;
bool g_head = false;
const char *g_allow = nullptr;

void write_all(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(g_response_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// The headers; length: the body's, or none for a body written in pieces (it
// ends with the response).
void write_headers(int http, const size_t *length) {
    std::ostringstream out;
    out << "Status: " << http << " " << reason_of(http) << "\r\n"
        << "Content-Type: application/json; charset=utf-8\r\n"
        << "Cache-Control: no-store\r\n"
        << "X-Content-Type-Options: nosniff\r\n"
        // No other site frames or reads a reply, as for the page itself.
        << "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
        << "X-Frame-Options: DENY\r\n"
        << "Referrer-Policy: no-referrer\r\n";
    if (http == 405 && g_allow) out << "Allow: " << g_allow << "\r\n";
    if (!web::g_set_cookie.empty()) out << "Set-Cookie: " << web::g_set_cookie << "\r\n";
    if (length) out << "Content-Length: " << *length << "\r\n";
    out << "\r\n";
    write_all(out.str());
}

void respond(int http, Json body) {
    body = web::said(std::move(body));
    body["ok"] = http == 200;
    std::string text;
    try {
        text = body.dump();
    } catch (const Json::type_error &) {
        // A name from disk that is not UTF-8: replaced, and said so.
        body["invalidUtf8Replaced"] = true;
        text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    const size_t length = text.size();
    write_headers(http, &length);
    if (!g_head) write_all(text);
}

void fail(int http, const std::string &message, int result = ISOPROFILE_ERR_MISSING) {
    respond(http, {{"error", {{"result", result}, {"message", message}}}});
}

// The library's result and an HTTP status for each kind of failure.
void fail(const frontend::Failure &f) {
    int http = 500, result = ISOPROFILE_ERR_MISSING;
    switch (f.status) {
    case frontend::kUsage:
        http = 400;
        break;
    case frontend::kNoSuchProfile:
        http = 404;
        break;
    case frontend::kAmbiguous:
        http = 409;
        break;
    case frontend::kDestination:
        http = 422;
        result = ISOPROFILE_ERR_DESTINATION;
        break;
    case frontend::kNoSpace:
        http = 507;
        result = ISOPROFILE_ERR_NO_SPACE;
        break;
    case frontend::kBuildRunning:
        http = 409;
        result = ISOPROFILE_ERR_BUILD_RUNNING;
        break;
    case frontend::kMissing:
    case frontend::kNothingSelected:
    case frontend::kTooBig:
        http = 409;
        break;
    default:
        break;
    }
    fail(http, f.message, result);
}

std::string url_decode(const std::string &s) {
    using web::hex_digit;
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                   hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else if (s[i] == '%') {
            throw HttpError{400, "the query has a broken %-escape"};
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

Json parse_query(const std::string &query) {
    Json params = Json::object();
    size_t i = 0;
    while (i < query.size()) {
        size_t j = query.find('&', i);
        if (j == std::string::npos) j = query.size();
        const std::string pair = query.substr(i, j - i);
        const size_t eq = pair.find('=');
        if (!pair.empty()) {
            const std::string key = url_decode(pair.substr(0, eq));
            const std::string value =
                eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
            if (!isoprofile::valid_utf8(key) || !isoprofile::valid_utf8(value))
                throw HttpError{400, "query parameters must be UTF-8 (send a path's bytes as "
                                     "pathHex)"};
            params[key] = value;
        }
        i = j + 1;
    }
    return params;
}

// A Host header split into its name and port ("" when it gives none), or false
// when it is not exactly a name, an IPv4 address or a bracketed IPv6 address
// followed by an optional ":" and digits.
bool split_host(const std::string &host_port, std::string &name, std::string &port) {
    size_t end = 0;
    if (!host_port.empty() && host_port[0] == '[') {
        end = host_port.find(']');
        if (end == std::string::npos) return false;
        ++end;
        if (host_port.find_first_not_of("0123456789abcdefABCDEF:.", 1) != end - 1) return false;
    } else {
        end = host_port.find(':');
        if (end == std::string::npos) end = host_port.size();
        if (host_port.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-.") < end)
            return false;
    }
    name = host_port.substr(0, end);
    if (name.empty() || name == "[]") return false;
    if (end == host_port.size()) {
        port.clear();
        return true;
    }
    port = host_port.substr(end + 1);
    return host_port[end] == ':' && !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string::npos;
}

// The hosts this server answers for: loopback names by default, and those named in
// ISOPROFILE_WEB_HOSTS (space-separated, NAME for this server's port or NAME:PORT),
// each exactly; the port must be this server's (ISOPROFILE_WEB_PORT, as the web
// server is started). A request under any other name, even one that resolves
// here, is refused.
bool allowed_host(const std::string &host_port) {
    std::string name, port;
    if (!split_host(host_port, name, port)) return false;
    std::string server_port = env("ISOPROFILE_WEB_PORT");
    if (server_port.empty()) server_port = env("SERVER_PORT");
    const bool our_port = server_port.empty() || (port.empty() ? "80" : port) == server_port;
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return our_port;
    std::istringstream names(env("ISOPROFILE_WEB_HOSTS"));
    std::string allowed;
    while (names >> allowed) {
        if (allowed == host_port && allowed.find(':') != std::string::npos && allowed.back() != ']')
            return true;
        if (allowed == name && our_port) return true;
    }
    return false;
}

// Every request names this server by one of its own names: a page of another
// site that had its name rebound to this address can read nothing.
void check_host() {
    const std::string host = env("HTTP_HOST");
    if (host.empty() || !allowed_host(host))
        throw HttpError{403, "this server answers only under its own names (see "
                             "ISOPROFILE_WEB_HOSTS)"};
}

// Where a request that changes something comes from: the page of this server.
void check_origin() {
    const std::string origin = env("HTTP_ORIGIN"), host = env("HTTP_HOST");
    if (origin.empty())
        throw HttpError{403, "a request that changes something must carry the Origin of this "
                             "server's page"};
    if (origin != "http://" + host && origin != "https://" + host)
        throw HttpError{403, "requests that change something are accepted only from this "
                             "server's own page"};
    const std::string site = env("HTTP_SEC_FETCH_SITE");
    if (!site.empty() && site != "same-origin")
        throw HttpError{403, "requests that change something are accepted only from this "
                             "server's own page"};
}

// A client gets this long to send its whole body; a stalled one holds no
// process longer (ISOPROFILE_WEB_BODY_SECONDS in the web server's environment).
int body_deadline_ms() {
    const int seconds = atoi(env("ISOPROFILE_WEB_BODY_SECONDS").c_str());
    return (seconds > 0 && seconds <= 600 ? seconds : 10) * 1000;
}

std::string read_body() {
    const std::string length = env("CONTENT_LENGTH");
    if (length.empty()) throw HttpError{400, "the request has no body"};
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(length.c_str(), &end, 10);
    if (errno || !end || *end || length[0] == '-')
        throw HttpError{400, "Content-Length is not a number"};
    if (n > web::kMaxBody)
        throw HttpError{413, "the request body is larger than " +
                                 std::to_string(web::kMaxBody / 1024) + " KiB"};
    std::string body(static_cast<size_t>(n), '\0');
    size_t got = 0;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(body_deadline_ms());
    while (got < body.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        const int ready = left > 0 ? poll(&in, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0)
            throw HttpError{408, "the request body did not arrive in time (" +
                                     std::to_string(body_deadline_ms() / 1000) + " s)"};
        if (ready < 0) break;
        const ssize_t r = read(STDIN_FILENO, &body[got], body.size() - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got != body.size()) throw HttpError{400, "the request body ended early"};
    return body;
}

// "application/json" exactly, in any case, optionally followed by parameters
// (charset=utf-8 ...).
bool json_media_type(const std::string &type) {
    static const std::string kJson = "application/json";
    if (type.size() < kJson.size() || strncasecmp(type.c_str(), kJson.c_str(), kJson.size()) != 0)
        return false;
    const size_t rest = type.find_first_not_of(" \t", kJson.size());
    return rest == std::string::npos || type[rest] == ';';
}

web::Request read_request() {
    web::Request req;
    req.method = env("REQUEST_METHOD");
    g_head = req.method == "HEAD";
    check_host();
    const std::string query = env("QUERY_STRING");
    if (query.size() > web::kMaxQuery) throw HttpError{400, "the query is too long"};
    Json q = parse_query(query);
    req.op = q.contains("op") ? q["op"].get<std::string>() : "";
    if (!web::is_known(req.op))
        throw HttpError{404, req.op.empty() ? "the request names no operation (op=...)"
                                            : "no operation \"" + req.op + "\""};
    const bool read_only = web::is_read_only(req.op);
    const char *allow = read_only ? "GET, HEAD, POST" : "POST";
    if (req.method == "GET" || req.method == "HEAD") {
        if (!read_only)
            throw HttpError{405, "\"" + req.op + "\" changes something: send it as a POST",
                            ISOPROFILE_ERR_MISSING, allow};
        q.erase("op");
        req.params = q;
        return req;
    }
    if (req.method != "POST")
        throw HttpError{405, "\"" + req.op + "\" is answered to " + allow + " only",
                        ISOPROFILE_ERR_MISSING, allow};
    if (q.size() > 1) throw HttpError{400, "a POST carries its fields in the body, not the query"};
    check_origin();
    const std::string type = env("CONTENT_TYPE");
    if (!json_media_type(type))
        throw HttpError{415, "the body must be JSON (Content-Type: application/json)"};
    const std::string body = read_body();
    Json params = Json::parse(body, nullptr, false);
    if (params.is_discarded() || !params.is_object())
        throw HttpError{400, "the body is not a JSON object"};
    req.params = params;
    return req;
}

} // namespace

int main() {
    // The response is written to a private descriptor; the library and the
    // commands it runs see /dev/null as their standard streams.
    g_response_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_response_fd < 0) return 1;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    frontend::silence_library_messages();
    try {
        const web::Request req = read_request();
        if (null >= 0) dup2(null, STDIN_FILENO);
        if (!web::is_open_to_all(req.op)) web::check_access();
        if (req.op == "list") {
            web::check_fields(req.op, req.params);
            const web::ListReply reply; // a failure to read is answered as any other
            if (g_head) {               // the length the body would have, counted as it is made
                size_t length = 0;
                reply.write([&](const std::string &piece) { length += piece.size(); });
                write_headers(200, &length);
                return 0;
            }
            write_headers(200, nullptr);
            // Once the headers are out, a reply cut short is one that does not parse.
            try {
                reply.write(write_all);
            } catch (...) {
            }
            return 0;
        }
        respond(200, web::handle(req));
    } catch (const HttpError &e) {
        g_allow = e.allow;
        fail(e.http, e.message, e.result);
    } catch (const frontend::Failure &f) {
        fail(f);
    } catch (const std::bad_alloc &) {
        fail(500, "out of memory");
    } catch (const std::exception &e) {
        fail(500, std::string("internal error: ") + e.what());
    }
    return 0;
}
