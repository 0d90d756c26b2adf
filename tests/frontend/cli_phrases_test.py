#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The command line's own words (its commands and options) appear only in its
# sources (tools/isoprofile), its man page, its completion and the README: the
# shared layer and the web back end name a next step as data, and each front
# end words it. Fails naming every text found elsewhere.
import os
import re
import sys

root = sys.argv[1]
searched = ["frontend", "src", "tools/web", "include", "platform"]
commands = ("create copy add remove rename set save revert estimate build split repair find "
            "status stop clean list refresh check show verify delete count size help").split()
options = ("size oversize replace dest charset keep-all wait checksums recovery preview into "
           "json yes quiet no-joliet-charset no-rock-ridge no-follow-links no-udf "
           "no-joliet-long no-allow-limited-size rock-ridge follow-links joliet-long "
           "allow-limited-size no-checksums no-recovery").split()
phrase = re.compile(r"isoprofile (%s)\b|(?<![\w-])--(%s)\b" %
                    ("|".join(commands), "|".join(re.escape(o) for o in options)))
# The disc set's index, written on every disc of a set, says how the set is
# repaired without the page: it names the command as the disc carries it.
allowed = {("frontend/discs/recovery.cpp", "isoprofile repair"),
           ("frontend/discs/recovery.cpp", "--into")}

literal = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|`(?:[^`\\]|\\.)*`')


def code_texts(line, js):
    """The string literals of a line, its // comment left out."""
    texts, at = [], 0
    while at < len(line):
        m = literal.search(line, at)
        comment = line.find("//", at)
        if comment >= 0 and (not m or comment < m.start()):
            break
        if not m:
            break
        quote = m.group(0)[0]
        if quote == "'" and not js and len(m.group(0)) <= 4:
            at = m.end()  # a C character literal
            continue
        texts.append(m.group(0)[1:-1])
        at = m.end()
    return texts


found = []
for top in searched:
    for folder, _, names in os.walk(os.path.join(root, top)):
        for name in names:
            if not name.endswith((".cpp", ".hpp", ".h", ".c", ".js", ".html")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            js = name.endswith((".js", ".html"))
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if line.lstrip().startswith(("//", "*", "/*", "#")):
                        continue
                    for text in code_texts(line, js):
                        for m in phrase.finditer(text):
                            if (rel, m.group(0)) not in allowed:
                                found.append("%s:%d: %s" % (rel, number, m.group(0)))
for f in found:
    print(f)
if found:
    print("command-line words outside tools/isoprofile: %d (name a next step instead)" % len(found))
    sys.exit(1)
print("no command-line words outside tools/isoprofile")
