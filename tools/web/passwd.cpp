// SPDX-License-Identifier: MIT
// isoprofile-web passwd: sets the password that opens the ISO images page to
// other addresses than the appliance's own. Only its salted slow hash is kept,
// in a file that root alone reads (ISOPROFILE_WEB_PASSWD, or
// /etc/isoprofile-web/passwd). The password comes from the terminal, asked
// twice without echo, or as the first line of the standard input.
#include "web.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kMinLength = 8;

int usage() {
    std::cerr << "usage: isoprofile-web passwd    (the password from the terminal, or the first "
                 "line of the standard input)\n";
    return 2;
}

bool read_line(const char *prompt, std::string &line) {
    const bool tty = isatty(STDIN_FILENO);
    struct termios before {};
    if (tty) {
        std::cerr << prompt << std::flush;
        tcgetattr(STDIN_FILENO, &before);
        struct termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        std::cerr << "\n";
    }
    return got;
}

// Written beside, synced, then renamed over: never half a hash.
bool store(const std::string &path, const std::string &hash) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
    const std::string part = path + ".part";
    unlink(part.c_str());
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = hash + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "passwd") != 0) return usage();
    std::string password, again;
    if (!read_line("New password for the ISO images page: ", password)) return usage();
    if (isatty(STDIN_FILENO) && (!read_line("The same again: ", again) || again != password)) {
        std::cerr << "isoprofile-web: the two passwords differ; nothing was changed\n";
        return 1;
    }
    if (password.size() < kMinLength) {
        std::cerr << "isoprofile-web: a password has at least " << kMinLength
                  << " characters; nothing was changed\n";
        return 1;
    }
    const std::string hash = web::hash_password(password);
    if (hash.empty()) {
        std::cerr << "isoprofile-web: libcrypt made no hash; nothing was changed\n";
        return 1;
    }
    const std::string path = web::password_file();
    if (!store(path, hash)) {
        std::cerr << "isoprofile-web: " << path << " could not be written (" << strerror(errno)
                  << "); nothing was changed\n";
        return 1;
    }
    std::cout << "isoprofile-web: the password is set (its hash is in " << path
              << "); the page now answers other addresses after a sign-in\n";
    return 0;
}
