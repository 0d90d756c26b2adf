# SPDX-License-Identifier: MIT
"""What the page waits for, side by side: a list of 200 profiles through BusyBox
httpd and the CGI program against the tool's `list --json` and against `cat` of
the configuration files; a page of a folder of 10,000 and of 100,000 entries
against `ls -f`; a 5,000-entry folder of a selection against the picker's first
page of the same folder.
Medians of 7 alternating runs. Run inside the sandbox:
    python3 bench/web_bench.py BUILD_DIR"""
import glob
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "web"))
import support as w  # noqa: E402

VOL = "/mnt/HD/HD_a2"


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def side_by_side(label, ours, base, base_label, runs=7, target=None):
    a, b = [], []
    for _ in range(runs):
        a.append(timed(ours))
        b.append(timed(base))
    ma, mb = statistics.median(a), statistics.median(b)
    print("%-34s %8.1f ms   %-22s %8.1f ms   ratio %5.1f%s" % (
        label, ma * 1e3, base_label, mb * 1e3, ma / mb,
        "" if target is None else " (target %s; spread %.1f-%.1f ms / %.1f-%.1f ms)" % (
            target, min(a) * 1e3, max(a) * 1e3, min(b) * 1e3, max(b) * 1e3)))


def main():
    w.in_sandbox()
    build = sys.argv[1]
    w.make_volume("HD_a2", "6g")
    os.makedirs(VOL + "/ISO images", exist_ok=True)
    os.makedirs(VOL + "/many", exist_ok=True)
    for i in range(10000):
        open("%s/many/f%05d" % (VOL, i), "w").close()
    os.makedirs(VOL + "/huge", exist_ok=True)
    for i in range(100000):
        open("%s/huge/f%06d" % (VOL, i), "w").close()
    w.start_server(build)
    for i in range(200):
        w.post("create", {"name": "P%03d" % i, "dest": VOL + "/ISO images", "size": "cd"})
    configs = glob.glob(VOL + "/.systemfile/isodata/*/*.xml")
    tool = os.path.join(build, "isoprofile")
    run = lambda *cmd: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)  # noqa: E731
    print("%d profiles, %d configuration files" % (len(w.ok("list")["profiles"]), len(configs)))
    side_by_side("list of 200 (page's request)", lambda: w.ok("list"),
                 lambda: run(tool, "list", "--json"), "isoprofile list --json")
    side_by_side("list of 200 (page's request)", lambda: w.ok("list"),
                 lambda: run("cat", *configs), "cat of the configs")
    side_by_side("a page of a 10,000-entry folder", lambda: w.ok("browse", {"path": VOL + "/many"}),
                 lambda: run("ls", "-f", VOL + "/many"), "ls -f")
    # A page from the middle: the entries before it are passed over, not shown.
    side_by_side("a page of a 100,000-entry folder",
                 lambda: w.ok("browse", {"path": VOL + "/huge", "offset": 50000}),
                 lambda: run("ls", "-f", VOL + "/huge"), "ls -f", target="2")
    # A selection's folder of 5,000 files opens as the picker shows the folder.
    os.makedirs(VOL + "/five", exist_ok=True)
    for i in range(5000):
        open("%s/five/f%04d" % (VOL, i), "w").close()
    big = w.post("create", {"name": "Five thousand", "dest": VOL + "/ISO images", "size": "cd"})
    w.post("add", w.ref(big, sources=[{"path": VOL + "/five"}]))
    side_by_side("a 5,000-entry folder of a selection",
                 lambda: w.ok("selection", {"profile": big["directory"], "path": "five"}),
                 lambda: w.ok("browse", {"path": VOL + "/five"}), "the picker's first page")
    # What the page shows first: the entries, before genisoimage's estimate and names.
    side_by_side("the same, its entries first (quick)",
                 lambda: w.ok("selection", {"profile": big["directory"], "path": "five", "quick": "true"}),
                 lambda: w.ok("browse", {"path": VOL + "/five"}), "the picker's first page", target="about 1")
    side_by_side("status of one profile", lambda: w.ok("status", {"profile": "P100"}),
                 lambda: run(tool, "status", "P100"), "isoprofile status")


if __name__ == "__main__":
    main()
