// SPDX-License-Identifier: MIT
// What the tool says and how it ends: an exit status per meaning, names shown
// as they are without fooling the terminal, reasons for failures, completion in
// a real bash, and the man page, --help and the README naming the same words.
#include "cli_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace testsupport;

namespace {

// The exit statuses the README's table names, in its order.
std::vector<int> readme_exit_statuses() {
    const std::string readme = read_file(ISOPROFILE_README);
    const size_t at = readme.find("Exit statuses: ");
    const std::string table = readme.substr(at, readme.find("\n\n", at) - at);
    std::vector<int> statuses;
    const std::regex row("[ ,(\n]([0-9]+) [a-z`]");
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        statuses.push_back(std::stoi((*it)[1]));
    return statuses;
}

// One case per row of the README's table: what makes the status, and what is
// said. Rows run in order on one volume; a row's setup prepares its command.
TEST_F(Cli, EveryExitStatusOfTheTable) {
    ASSERT_NO_FATAL_FAILURE(saved_profile("Img"));
    const std::string dest = quote(vol + "/out dir");
    // The build of a later row follows the gated genisoimage: PATH as it was after.
    const FakeCommands fakes;
    const std::string &path = fakes.path();
    const std::string fake = "PATH=/tmp/fakebin:$PATH";
    struct Row {
        int status;
        std::function<void()> setup;
        std::string args, env, said; // said: a part of the standard error
    };
    auto none = [] {};
    const std::vector<Row> rows = {
        {0, none, "list", "", ""},
        {1, none, "stop Img", "", "no build of Img("},
        {2, none, "create a/b --dest " + dest, "", "\"a/b\" cannot name an image"},
        {2, none, "create '' --dest " + dest, "", "An image name is one folder name of 1 to 245"},
        {3, none, "save Nobody", "", "no profile named \"Nobody\""},
        {4, none, "create X --dest /tmp", "", "is not on a mounted data volume"},
        {5, none, "create X --dest " + dest + " --size dvd-dl", "", "not enough free space"},
        {7,
         [&] {
             fake_command("genisoimage", "case \"$*\" in *-print-size*) echo 10;; *) echo "
                                         "'genisoimage: No space left' >&2; exit 5;; esac\n");
         },
         "build Img --wait", fake, "genisoimage said (status 5):\n  genisoimage: No space left"},
        {12,
         [&] {
             fake_command("genisoimage", "echo 'genisoimage: File /x is not readable - "
                                         "ignoring' >&2\nexec /usr/bin/genisoimage \"$@\"\n");
         },
         "build Img --wait", fake, "was built without files genisoimage could not read"},
        // The image is there now: a refused build must not say it replaces it.
        {6,
         [&] {
             gated_genisoimage(path);
             ASSERT_EQ(0, tool("build Img -q").status);
         },
         "build Img", "", "is already running"},
        {16, [&] { ASSERT_EQ(0, tool("stop Img -q").status); }, "status Img --wait", "", ""},
        {130,
         [&] {
             ASSERT_EQ(0, tool("build Img -q").status);
             sh("(" + std::string(ISOPROFILE_CLI) +
                " status Img --wait >/tmp/follow.out 2>/tmp/follow.err & echo $! >/tmp/follow.pid;"
                " wait $!; echo $? >/tmp/follow.rc) >/dev/null 2>&1 &");
             ASSERT_TRUE(wait_until([] { return exists("/tmp/follow.pid"); }));
             ASSERT_TRUE(wait_until(
                 [] { return read_file("/tmp/follow.out").find('%') != std::string::npos; }));
             kill(std::stoi(read_file("/tmp/follow.pid")), SIGINT);
             ASSERT_TRUE(wait_until([] { return exists("/tmp/follow.rc"); }));
             write_file("/tmp/fakebin/go", "");
             ASSERT_TRUE(wait_until(
                 [&] { return tool("status Img").out.find("\tbuilt\t") != std::string::npos; },
                 std::chrono::seconds(60)));
             unlink("/tmp/fakebin/genisoimage");
         },
         "", "", "stopped following"}, // the status of the follow above
        {10,
         [&] {
             // A copy whose file is not what its checksum list says.
             make_dirs("/tmp/copy");
             write_file("/tmp/copy/a.txt", "damaged");
             write_file("/tmp/copy/SHA256SUMS", std::string(64, '0') + "  a.txt\n");
         },
         "verify --disc /tmp/copy", "", ""},
        {8, none, "count " + quote(vol + "/none"), "", "cannot be counted"},
        {9,
         [&] {
             ASSERT_EQ(0, tool("create Broken --dest " + dest + " -q").status);
             ASSERT_EQ(0, symlink((vol + "/gone").c_str(),
                                  (profile_dir_of("Broken") + "/Broken/gone").c_str()));
         },
         "check Broken", "", ""},
        {14, [&] { ASSERT_EQ(0, tool("create Empty --dest " + dest + " -q").status); },
         "build Empty", "", "nothing selected"},
        {13,
         [&] {
             make_dirs(vol + "/Odd");
             ASSERT_EQ(0, symlink("/nowhere", (vol + "/Odd/dangling").c_str()));
         },
         "add Empty " + quote(vol + "/Odd"), "", ""},
        {11,
         [&] {
             ASSERT_EQ(0, tool("create Same --dest " + dest + " -q").status);
             ASSERT_EQ(0, tool("create Same --dest " + dest + " -q").status);
         },
         "status Same", "", "names 2 profiles"},
        {15,
         [&] {
             ASSERT_EQ(0, tool("create Big --dest " + dest + " -q").status);
             const int fd = open((vol + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
             ASSERT_EQ(0, ftruncate(fd, 5LL << 30));
             close(fd);
             ASSERT_EQ(0, tool("add Big " + quote(vol + "/big") + " -q").status);
         },
         "build Big", "", "split it into discs (isoprofile split "},
        {4,
         [&] {
             make_dirs(vol + "/later");
             ASSERT_EQ(0, tool("set Img --dest " + quote(vol + "/later")).status);
             ASSERT_EQ(0, rmdir((vol + "/later").c_str()));
         },
         "build Img --wait", "", "is not a folder on a mounted volume (it is gone"},
    };
    std::set<int> covered;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + ": " + row.args);
        ASSERT_NO_FATAL_FAILURE(row.setup());
        const ToolRun r = row.args.empty() ? ToolRun{std::stoi(read_file("/tmp/follow.rc")), "",
                                                     read_file("/tmp/follow.err")}
                                           : tool(row.args, row.env);
        EXPECT_EQ(row.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(row.said)) << r.err;
        // A refusal comes without a warning of what the command would have done.
        if (row.status != 0 && row.status != 12 && row.status != 13) {
            EXPECT_EQ(std::string::npos, r.err.find("warning:")) << r.err;
        }
        covered.insert(row.status);
    }
    const std::vector<int> table = readme_exit_statuses();
    EXPECT_EQ(std::set<int>(table.begin(), table.end()), covered);
    EXPECT_EQ(18u, table.size());
}

// Names from disk as a terminal may show them, in every human-readable output;
// --json keeps them exact, and its errors are JSON too.
TEST_F(Cli, NamesAreShownAsThePageShowsThem) {
    struct Name {
        std::string raw, shown;
        bool utf8; // JSON gives it as its text
    } names[] = {
        {"line\nbreak.txt",
         "line\xe2\x90\x8a"
         "break.txt",
         true},
        {"rtl\xe2\x80\xaegpj.exe", "rtl[U+202E]gpj.exe", true},
        {"bad\xff.txt", "bad\\xFF.txt", false},
        {"c1\xc2\x9b.txt", "c1[U+009B].txt", true},
        {"esc\x1b[31m.txt", "esc\xe2\x90\x9b[31m.txt", true},
    };
    make_dirs(vol + "/odd");
    for (const Name &n : names)
        write_file(vol + "/odd/" + n.raw, "x");
    const std::string img = "Img\xe2\x80\xae";
    ASSERT_EQ(0,
              tool("create " + quote(img) + " --dest " + quote(vol + "/out dir") + " -q").status);
    ASSERT_EQ(0, tool("add " + quote(img) + " " + quote(vol + "/odd") + " -q").status);
    const ToolRun shown = tool("show " + quote(img));
    ASSERT_EQ(0, shown.status) << shown.err;
    const ToolRun json = tool("show " + quote(img) + " --json");
    ASSERT_EQ(0, json.status) << json.err;
    const nlohmann::json entries = nlohmann::json::parse(json.out)["entries"];
    for (const Name &n : names) {
        SCOPED_TRACE(n.shown);
        EXPECT_NE(std::string::npos, shown.out.find("\n  " + n.shown + "  1 B")) << shown.out;
        EXPECT_EQ(std::string::npos, shown.out.find(n.raw)) << shown.out;
        if (!n.utf8) continue; // its bytes come in hex beside the text
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json &e) {
            return e["path"] == "odd/" + n.raw;
        })) << json.out;
    }
    EXPECT_EQ(std::string::npos, shown.out.find('\x1b')) << shown.out;
    // The profile's own name, in the list, the status and messages.
    EXPECT_NE(std::string::npos, tool("list").out.find("Img[U+202E](")) << tool("list").out;
    EXPECT_EQ(0u, tool("status " + quote(img)).out.find("Img[U+202E]("));
    ToolRun r = tool("save " + quote("x\xe2\x80\xaey"));
    EXPECT_NE(std::string::npos, r.err.find("no profile named \"x[U+202E]y\"")) << r.err;
    r = tool("show " + quote("x\xe2\x80\xaey") + " --json");
    EXPECT_EQ(3, r.status);
    const nlohmann::json error = nlohmann::json::parse(r.err);
    EXPECT_EQ("no profile named \"x\xe2\x80\xaey\" (see: isoprofile list)", error["error"]);
    EXPECT_EQ(3, error["exit"]);
    r = tool("create Y --dest /tmp --json");
    EXPECT_EQ(4, nlohmann::json::parse(r.err)["exit"]) << r.err;
    // A finding stays on its line; a step it names pastes as bash reads it.
    r = tool("check " + quote(img));
    EXPECT_NE(std::string::npos, r.out.find("$'odd/bad\\xff.txt' 'bad_.txt'")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("warning: odd/line\xe2\x90\x8a"
                                            "break.txt: Joliet"))
        << r.out;
}

// A build that fails says why in genisoimage's words and what finds the cause;
// a refusal's figures tell its two sides apart; the small promises of the tool.
TEST_F(Cli, FailuresGiveTheirReasons) {
    ASSERT_EQ(0, tool("create Img --dest " + quote(vol + "/out dir") + " -q").status);
    make_dirs(vol + "/odd");
    write_file(vol + "/odd/bad\xff.txt", "4"); // genisoimage aborts on this name
    ToolRun r = tool("add Img " + quote(vol + "/odd"));
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("added 1 source: 1 file, 1 B (unsaved: isoprofile save " +
                  profile_dir().substr(profile_dir().rfind('_') + 1) + ")\n",
              r.out);
    const std::string display = tool("status Img").out.substr(0, tool("status Img").out.find('\t'));
    // Unsaved changes are said by show and status until saved.
    EXPECT_NE(std::string::npos,
              tool("show Img").out.find("unsaved: the selection was never saved"));
    EXPECT_NE(std::string::npos, tool("status Img").out.find("unsaved: the selection was never"));
    r = tool("build Img --wait");
    EXPECT_EQ(7, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Possibly creating an invalid Joliet extension"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("stops genisoimage; isoprofile check ")) << r.err;
    r = tool("split Img --preview --size cd");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("genisoimage stops at the name \"bad\\xFF.txt\": it cannot write it "
                         "for Joliet readers"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Aborting")) << r.err;
    // 4.37 GiB free, a DVD's 4.38 GiB needed: one digit would say 4.4 of both.
    Volume &tight = volume("HD_c3", 4580000);
    make_dirs(tight / "out");
    r = tool("create X --dest " + quote(tight / "out") + " --size dvd");
    EXPECT_EQ(5, r.status);
    EXPECT_NE(std::string::npos, r.err.find("4.37 GiB free, 4.38 GiB needed")) << r.err;
    r = tool("copy Img X --dest " + quote(tight / "out") + " --size dvd");
    EXPECT_NE(std::string::npos, r.err.find("4.37 GiB free, 4.38 GiB needed")) << r.err;
    // size FOLDER counts what the folder holds.
    write_file(vol + "/Photos/sub/more", std::string(4096, 'm'));
    EXPECT_EQ("4 KiB\n", tool("size " + quote(vol + "/Photos")).out);
    // A profile's directory relative to the current folder.
    const std::string entry = profile_dir().substr(profile_dir().rfind('/') + 1);
    r = tool("status ./" + entry, "cd " + quote(vol + "/.systemfile/isodata") + " &&");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("Img(")) << r.out;
    // The build saved the selection first; -q says nothing.
    r = tool("save Img");
    EXPECT_EQ("saved the selection of " + display + ": 1 file, 1 B\n", r.out);
    EXPECT_EQ(std::string::npos, tool("status Img").out.find("unsaved")) << tool("status Img").out;
    r = tool("add Img " + quote(vol + "/Photos") + " -q");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, tool("status Img").out.find("unsaved: the selection has changes"));
    EXPECT_NE(std::string::npos, tool("show Img").out.find("unsaved: the selection has changes"));
    EXPECT_TRUE(nlohmann::json::parse(tool("status Img --json").out)["unsavedChanges"]);
    r = tool("revert Img");
    EXPECT_EQ("restored the saved selection of " + display + ": 1 file, 1 B\n", r.out);
    EXPECT_EQ("", tool("revert Img -q").out);
    EXPECT_EQ("", tool("save -q Img").out);
}

// Every positional described, defaults shown, usage lines that can be run.
TEST_F(Cli, HelpDescribesEveryArgument) {
    const std::string top = tool("help").out;
    EXPECT_NE(std::string::npos, top.find("Usage: isoprofile [OPTIONS] SUBCOMMAND")) << top;
    EXPECT_EQ(top, tool("--help").out);
    std::istringstream subs(top.substr(top.find("Subcommands:\n") + 13));
    int seen = 0;
    for (std::string line; std::getline(subs, line) && !line.empty(); ++seen) {
        const std::string sub = line.substr(2, line.find(' ', 2) - 2);
        SCOPED_TRACE(sub);
        const std::string help = tool("help " + sub).out;
        EXPECT_NE(std::string::npos, help.find("Usage: isoprofile " + sub + " ")) << help;
        const size_t at = help.find("Positionals:\n");
        if (at == std::string::npos) continue;
        std::istringstream positionals(help.substr(at + 13));
        // The description begins at the 31st column.
        for (std::string p; std::getline(positionals, p) && !p.empty();)
            EXPECT_TRUE(p.size() > 30 && p[30] != ' ') << "undescribed: " << p;
    }
    EXPECT_GE(seen, 23);
    EXPECT_NE(std::string::npos, tool("help create").out.find("disc size class (default: dvd)"));
    EXPECT_NE(std::string::npos, tool("help create").out.find("(default: UTF-8)"));
}

// The long options a text of the man page gives, "\-\-name" as "--name".
std::set<std::string> options_in(const std::string &text) {
    std::set<std::string> out;
    const std::regex option("--[a-z][a-z-]*[a-z]");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        out.insert(it->str());
    return out;
}

std::string unescaped(std::string text) {
    for (size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.replace(at, 2, "-");
    return text;
}

// The man page, --help and the README's synopsis name the same subcommands, each
// with the same options; "" holds the tool's own options.
TEST_F(Cli, TheManPageTheHelpAndTheReadmeAgree) {
    using Words = std::map<std::string, std::set<std::string>>;
    Words help, man, readme;
    const std::string top = tool("--help").out;
    auto help_options = [](const std::string &text) {
        std::set<std::string> o = options_in(text.substr(text.find("Options:\n")));
        o.erase("--help");
        return o;
    };
    help[""] = help_options(top.substr(0, top.find("Subcommands:")));
    std::istringstream subs(top.substr(top.find("Subcommands:\n") + 13));
    for (std::string line; std::getline(subs, line) && !line.empty();) {
        const std::string sub = line.substr(2, line.find(' ', 2) - 2);
        const std::string text = tool(sub + " --help").out;
        help[sub] = text.find("Options:\n") == std::string::npos ? std::set<std::string>{}
                                                                 : help_options(text);
    }
    // The man page: each item of COMMANDS names its subcommand first; OPTIONS are
    // the tool's own.
    const std::string page = unescaped(read_file(ISOPROFILE_MAN_PAGE));
    const size_t commands = page.find(".SH COMMANDS"), options = page.find(".SH OPTIONS");
    const std::string items = page.substr(commands, options - commands);
    std::string current;
    std::istringstream lines(items);
    bool head = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == ".TP" || line == ".TQ") {
            head = true;
            continue;
        }
        if (head) {
            std::smatch m;
            std::regex_search(line, m, std::regex("[a-z]+"));
            current = m.str();
            man[current];
            head = false;
        }
        if (!current.empty())
            for (const std::string &o : options_in(line))
                man[current].insert(o);
    }
    const std::string own = page.substr(options, page.find(".SH", options + 1) - options);
    for (const std::string &o : options_in(own.substr(0, own.find(".PP"))))
        man[""].insert(o);
    // The README: the synopsis of the tool, lines "    isoprofile ...".
    const std::string text = read_file(ISOPROFILE_README);
    const size_t from = text.find("## The `isoprofile` tool");
    std::istringstream synopsis(text.substr(from, text.find("`-q` prints", from) - from));
    for (std::string line; std::getline(synopsis, line);) {
        if (line.rfind("    isoprofile ", 0) == 0) {
            const std::string word = line.substr(15, line.find(' ', 15) - 15);
            current = word[0] == '[' || word[0] == '-' ? "" : word;
        } else if (line.rfind("          ", 0) != 0) {
            continue; // not a continued synopsis line
        }
        std::istringstream names(current.empty() ? "|" : current);
        for (std::string sub; std::getline(names, sub, '|');) {
            readme[sub];
            for (const std::string &o : options_in(line))
                readme[sub].insert(o);
        }
    }
    EXPECT_EQ(help, man);
    EXPECT_EQ(help, readme);
}

// Completion in an interactive bash on a terminal: each typed word completes to
// one word quoted for the shell, which then runs.
TEST_F(Cli, CompletionInARealBash) {
    for (const char *name : {"Docs Backup", "It's mine", "Caf\xc3\xa9 2024", "Trip: Rome"})
        ASSERT_EQ(
            0, tool("create " + quote(name) + " --dest " + quote(vol + "/out dir") + " -q").status);
    make_dirs(vol + "/Photos 2024");
    make_dirs(vol + "/it's");
    make_dirs(vol + "/k=v dir");               // bash's own words break at "=" and ":"
    write_file(vol + "/Photos 2024.txt", "p"); // no folder: not offered after --dest
    write_file(vol + "/a disc.iso", "");
    write_file(vol + "/a note.txt", "");
    make_dirs("/tmp/bin");
    write_file("/tmp/bin/isoprofile",
               "#!/bin/sh\nexec " + std::string(ISOPROFILE_CLI) + " \"$@\"\n");
    chmod("/tmp/bin/isoprofile", 0755);
    write_file("/tmp/bashrc", "PS1='$ '\nPATH=/tmp/bin:$PATH\n. " + quote(ISOPROFILE_COMPLETION) +
                                  "\ncd " + quote(vol) + "\n");
    struct Cleanup {
        ~Cleanup() { sh("tmux -L words kill-server 2>/dev/null; true"); }
    } cleanup;
    sh("tmux -L words new-session -d -s t -x 200 -y 50 "
       "'env LANG=C.UTF-8 bash --norc --noprofile -i'");
    auto screen = [] { return sh("tmux -L words capture-pane -p -J -t t"); };
    auto last_line = [&] {
        std::string s = screen();
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s.substr(s.rfind('\n') + 1);
    };
    sh("tmux -L words send-keys -t t '. /tmp/bashrc; clear' Enter");
    ASSERT_TRUE(wait_until([&] { return last_line() == "$"; })) << screen();
    struct Case {
        std::string typed, completed;
        bool runs;
    } cases[] = {
        {"isoprofile status Doc", "isoprofile status Docs\\ Backup", true},
        {"isoprofile status \"Doc", "isoprofile status \"Docs Backup\"", true},
        {"isoprofile status 'It", "isoprofile status 'It'\\''s mine'", true},
        {"isoprofile -q status It", "isoprofile -q status It\\'s\\ mine", true},
        {"isoprofile status Caf", "isoprofile status Caf\xc3\xa9\\ 2024", true},
        {"isoprofile size a\\ d", "isoprofile size a\\ disc.iso", true},
        {"isoprofile status Trip:", "isoprofile status Trip:\\ Rome", true},
        {"isoprofile count k=", "isoprofile count k=v\\ dir/", true},
        {"isoprofile count \"it", "isoprofile count \"it's\"/", true},
        {"isoprofile verify --image a", "isoprofile verify --image a\\ disc.iso", false},
        {"isoprofile create X --dest Photos\\ ", "isoprofile create X --dest Photos\\ 2024/",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        sh("tmux -L words send-keys -t t -l " + quote(c.typed));
        sh("tmux -L words send-keys -t t Tab");
        EXPECT_TRUE(
            wait_until([&] { return last_line() == "$ " + c.completed; }, std::chrono::seconds(20)))
            << last_line();
        if (c.runs) {
            sh("tmux -L words send-keys -t t -l ' >/dev/null; echo RC=$?'");
            sh("tmux -L words send-keys -t t Enter");
            EXPECT_TRUE(wait_until([&] { return screen().find("\nRC=0\n$") != std::string::npos; },
                                   std::chrono::seconds(20)))
                << screen();
        } else {
            sh("tmux -L words send-keys -t t C-u");
        }
        sh("tmux -L words send-keys -t t clear Enter");
        ASSERT_TRUE(wait_until([&] { return last_line() == "$"; })) << screen();
    }
}

} // namespace
