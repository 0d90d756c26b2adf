# SPDX-License-Identifier: MIT
"""The web back end over HTTP, as the page and other clients reach it: paths
confined to the volumes, changes only by POST from the page's origin, hostile
names, limits, and 20 clients at once. Run inside the sandbox:
    python3 tests/web/api_test.py BUILD_DIR"""
import http.client
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import tarfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support as w  # noqa: E402

VOL = "/mnt/HD/HD_a2"
SRC = VOL + "/Photos"
DEST = VOL + "/ISO images"
BODY_SECONDS = 2  # how long the CGI waits for a request's body


def setUpModule():
    w.in_sandbox()
    w.make_volume("HD_a2", "6g")
    w.make_volume("HD_small", "64m")
    w.write(SRC + "/summer/beach.jpg", b"beach" * 1000)
    w.write(SRC + "/" + w.HOSTILE + "/\"quoted\" 'name'\nwith a newline.txt", "q")
    os.makedirs(DEST, exist_ok=True)
    os.makedirs("/mnt/HD/HD_unmounted", exist_ok=True)
    os.makedirs(VOL + "/.systemfile/secret", exist_ok=True)
    os.symlink("/etc", VOL + "/escape")
    os.symlink(VOL + "/.systemfile", VOL + "/into-profiles")
    os.makedirs(os.fsencode(SRC) + b"/bad\xffname", exist_ok=True)
    # Links off the volumes: to a file that exists, to one that does not, by a relative way.
    os.symlink("/etc/passwd", VOL + "/to-passwd")
    os.symlink("/no/such/file", VOL + "/to-nothing")
    os.symlink("../../../../etc/passwd", VOL + "/climbing")
    os.symlink("missing here", VOL + "/broken")
    # A folder of /mnt/HD with no volume mounted on it.
    w.write("/mnt/HD/HD_gone/Old/file.txt", "left behind")
    w.hold_genisoimage()
    os.environ["ISOPROFILE_WEB_BODY_SECONDS"] = str(BODY_SECONDS)
    w.start_server(sys.argv[1])


def profiles():
    return w.ok("list")["profiles"]


def new_profile(name, dest=DEST, **opts):
    return w.post("create", dict({"name": name, "dest": dest, "size": "cd"}, **opts))


def staging_entries(p):
    return sorted(os.listdir(os.fsencode(p["directory"] + "/" + p["name"])))


class Confinement(unittest.TestCase):
    BAD = [  # (path, HTTP status)
        (VOL + "/../../etc", 400),
        ("/etc", 403),
        ("/mnt/HD", 403),
        ("photos/relative", 400),
        (VOL + "/escape", 403),
        (VOL + "/escape/passwd", 403),
        (VOL + "/.systemfile", 403),
        (VOL + "/.systemfile/secret", 403),
        (VOL + "/into-profiles", 403),
        (VOL + "/no such folder", 404),
        ("/mnt/HD/HD_unmounted", 403),  # a folder of /mnt/HD that is no volume
    ]

    def test_every_path_is_resolved_under_a_volume(self):
        p = new_profile("Confined")
        try:
            for path, status in self.BAD:
                with self.subTest(path=path):
                    self.assertEqual(status, w.request("browse", {"path": path}).status)
                    r = w.request("add", w.ref(p, sources=[{"path": SRC}, {"path": path}]), post=True)
                    self.assertEqual(status, r.status, r)
                    self.assertEqual(status, w.request("create", {"name": "X", "dest": path}, post=True).status)
            for hexpath, what in [("2f6d6e742f48442f48445f61322f00", "NUL"), ("2f6g", "not hex")]:
                with self.subTest(what=what):
                    r = w.request("add", w.ref(p, sources=[{"pathHex": hexpath}]), post=True)
                    self.assertEqual(400, r.status, r)
            # A refused path adds nothing, not even the good source before it.
            self.assertEqual([], staging_entries(p))
            self.assertEqual(["Confined"], [q["name"] for q in profiles()])
        finally:
            w.post("delete", w.ref(p))

    def test_browsing_shows_volumes_and_never_profile_folders(self):
        top = w.ok("browse")
        self.assertEqual(["HD_a2", "HD_small"], [e["name"] for e in top["entries"]])
        names = [e["name"] for e in w.ok("browse", {"path": VOL})["entries"]]
        self.assertNotIn(".systemfile", names)
        self.assertIn("escape", names)
        escape = [e for e in w.ok("browse", {"path": VOL})["entries"] if e["name"] == "escape"][0]
        self.assertEqual(("link-outside", False), (escape["kind"], escape["selectable"]))

    def test_a_folder_of_ten_thousand_entries_comes_in_pages(self):
        big = VOL + "/many"
        os.makedirs(big, exist_ok=True)
        for i in range(10000):
            open("%s/f%05d" % (big, i), "w").close()
        first = w.ok("browse", {"path": big})
        self.assertEqual((10000, 200), (first["total"], len(first["entries"])))
        self.assertEqual("f00000", first["entries"][0]["name"])
        last = w.ok("browse", {"path": big, "offset": 9900, "limit": 200})
        self.assertEqual(["f%05d" % i for i in range(9900, 10000)], [e["name"] for e in last["entries"]])
        for params in [{"limit": 5000}, {"limit": 0}, {"offset": -1}]:
            with self.subTest(**params):
                self.assertEqual(400, w.request("browse", dict({"path": big}, **params)).status)

    def test_pages_of_every_size_follow_one_order_folders_and_links_to_them_first(self):
        mixed = VOL + "/mixed"
        for name in ["b-dir", "D-dir", "a-dir"]:
            os.makedirs(mixed + "/" + name)
        for name, size in [("c.txt", 3), ("B.bin", 0), ("z", 7)]:
            w.write(mixed + "/" + name, b"x" * size)
        os.symlink(mixed + "/a-dir", mixed + "/y-link-dir")
        os.symlink(mixed + "/c.txt", mixed + "/0-link-file")
        os.symlink(mixed + "/gone", mixed + "/m-broken")
        os.symlink("/etc", mixed + "/e-outside")
        os.mkfifo(mixed + "/p-fifo")
        expected = [("D-dir", "folder", None), ("a-dir", "folder", None), ("b-dir", "folder", None),
                    ("y-link-dir", "link-folder", None), ("0-link-file", "link-file", 3),
                    ("B.bin", "file", 0), ("c.txt", "file", 3), ("e-outside", "link-outside", None),
                    ("m-broken", "link-broken", None), ("p-fifo", "other", None), ("z", "file", 7)]
        whole = w.ok("browse", {"path": mixed})
        self.assertEqual(len(expected), whole["total"])
        self.assertEqual(expected, [(e["name"], e["kind"], e.get("size")) for e in whole["entries"]])
        for limit in range(1, 5):
            with self.subTest(limit=limit):
                pages = []
                for offset in range(0, len(expected) + limit, limit):
                    page = w.ok("browse", {"path": mixed, "offset": offset, "limit": limit})
                    self.assertEqual(len(expected), page["total"])
                    pages += page["entries"]
                self.assertEqual(whole["entries"], pages)


class HostileNames(unittest.TestCase):
    def test_names_come_back_as_text_and_invalid_utf8_is_said_and_sendable(self):
        listing = w.request("browse", {"path": SRC})
        self.assertEqual(200, listing.status)
        by_name = {e["name"]: e for e in listing.body["entries"]}
        self.assertIn(w.HOSTILE, by_name)  # exactly as on disk, for the page to set as text
        inner = w.ok("browse", {"path": by_name[w.HOSTILE]["path"]})["entries"]
        self.assertEqual(["\"quoted\" 'name'\nwith a newline.txt"], [e["name"] for e in inner])
        bad = by_name["bad\ufffdname"]
        self.assertTrue(bad["invalidUtf8"])
        self.assertTrue(listing.body["invalidUtf8Replaced"])
        self.assertEqual(os.fsencode(SRC) + b"/bad\xffname", bytes.fromhex(bad["pathHex"]))
        p = new_profile("Hostile")
        try:
            w.post("add", w.ref(p, sources=[{"pathHex": bad["pathHex"]}, {"path": by_name[w.HOSTILE]["path"]}]))
            self.assertEqual(sorted([b"bad\xffname", os.fsencode(w.HOSTILE)]), staging_entries(p))
        finally:
            w.post("delete", w.ref(p))


class Spoofing(unittest.TestCase):
    def test_the_tool_shows_direction_and_control_characters(self):
        spoof = "rtl\u202e" + "exe.doc"
        p = new_profile(spoof)
        try:
            tool = w.tool_argv(sys.argv[1])
            listed = subprocess.run(tool + ["list"], capture_output=True, text=True, check=True).stdout
            self.assertIn("rtl[U+202E]exe.doc", listed)
            self.assertNotIn("\u202e", listed)
            failed = subprocess.run(tool + ["status", "no\u202esuch\nname"], capture_output=True, text=True)
            self.assertIn("no[U+202E]such\u240aname", failed.stderr)
            self.assertNotIn("\u202e", failed.stderr)
        finally:
            w.post("delete", w.ref(p))


class Selection(unittest.TestCase):
    def test_the_selection_seen_removed_renamed_and_its_settings_changed(self):
        w.write(VOL + "/Shaped/Birthday \U0001f382.jpg", b"cake")
        w.write(VOL + "/Shaped/keep.txt", b"keep")
        w.write(VOL + "/Shaped/.DS_Store", b"x")
        w.write(os.fsencode(VOL) + b"/Shaped/bad\xffname.txt", b"b")
        p = new_profile("Shaped")
        try:
            added = w.post("add", {**w.ref(p), "sources": [{"path": VOL + "/Shaped"}]})
            self.assertEqual(["Shaped/.DS_Store"], added["litter"])
            top = w.ok("selection", {"profile": p["directory"]})
            self.assertEqual(["Shaped"], [e["name"] for e in top["entries"]])
            self.assertEqual(3, top["files"])
            self.assertIn("estimateFailed", top)  # genisoimage refuses the name that is not UTF-8
            self.assertEqual("cd", top["settings"]["size"])
            inner = w.ok("selection", {"profile": p["directory"], "path": "Shaped"})
            by_name = {e["name"]: e for e in inner["entries"]}
            cake = by_name["Birthday \U0001f382.jpg"]
            self.assertEqual("Birthday ", cake["views"]["Joliet"]["name"])
            bad = by_name["bad\ufffdname.txt"]
            self.assertEqual(os.fsencode("Shaped/bad") + b"\xffname.txt", bytes.fromhex(bad["pathHex"]))
            w.post("remove", {**w.ref(p), "entries": [{"pathHex": bad["pathHex"]}]})
            w.post("rename", {**w.ref(p), "path": cake["path"], "name": "Birthday.jpg"})
            after = w.ok("selection", {"profile": p["directory"], "path": "Shaped"})
            self.assertEqual(["Birthday.jpg", "keep.txt"], sorted(e["name"] for e in after["entries"]))
            self.assertIn("imageBytes", after["estimate"])
            self.assertTrue(os.path.exists(VOL + "/Shaped/Birthday \U0001f382.jpg"))  # the source stays
            for params, status in [({"path": "Shaped/../x"}, 400), ({"path": "Shaped/none"}, 409)]:
                with self.subTest(**params):
                    r = w.request("rename", w.ref(p, name="y", **params), post=True)
                    self.assertEqual(status, r.status, r)
            changed = w.post("settings", {**w.ref(p), "size": "dvd", "udf": False})
            self.assertEqual("dvd", changed["sizeClass"])
            self.assertFalse(w.ok("selection", {"profile": p["directory"]})["settings"]["udf"])
            self.assertEqual(403, w.request("settings", w.ref(p, dest="/etc"), post=True).status)
            # The checks name the entry and the rename that mends it.
            w.write(VOL + "/Shaped2/\U0001f4c0 disc.txt", b"d")
            w.post("add", {**w.ref(p), "sources": [{"path": VOL + "/Shaped2"}]})
            found = w.ok("check", {"profile": p["directory"]})["findings"]
            mend = [f for f in found if f.get("path") == "Shaped2/\U0001f4c0 disc.txt"]
            self.assertTrue(mend and mend[0]["renameTo"], found)
            # A replacing add names what gives way and keeps the rest of the folder.
            w.write(VOL + "/other/Shaped/keep.txt", b"other")
            replaced = w.post("add", {**w.ref(p), "sources": [{"path": VOL + "/other/Shaped"}], "replace": True})
            self.assertEqual(["Shaped/keep.txt: replaced by " + VOL + "/other/Shaped/keep.txt (it was from "
                              + VOL + "/Shaped/keep.txt)"], replaced["replaced"])
            kept = w.ok("selection", {"profile": p["directory"], "path": "Shaped"})
            self.assertEqual(["Birthday.jpg", "keep.txt"], sorted(e["name"] for e in kept["entries"]))
        finally:
            w.post("delete", w.ref(p))


    def test_a_folder_of_the_selection_comes_in_pages_and_filtered_as_the_picker(self):
        os.makedirs(VOL + "/Paged", exist_ok=True)
        for i in range(450):
            open("%s/Paged/%s%03d.txt" % (VOL, "Photo" if i % 2 else "clip", i), "w").close()
        p = new_profile("Paged")
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Paged"}]))
            cases = [  # (fields, total, names on the page: first, last, count)
                ({}, 450, ("Photo001.txt", "Photo399.txt", 200)),  # by name, as bytes
                ({"offset": "400"}, 450, ("clip350.txt", "clip448.txt", 50)),
                ({"filter": "PHOTO44"}, 5, ("Photo441.txt", "Photo449.txt", 5)),
                ({"filter": "clip", "offset": 200, "limit": 30}, 225, ("clip400.txt", "clip448.txt", 25)),
                ({"filter": "none such"}, 0, (None, None, 0)),
            ]
            for fields, total, (first, last, n) in cases:
                with self.subTest(**fields):
                    r = w.ok("selection", dict({"profile": p["directory"], "path": "Paged"}, **fields))
                    names = [e["name"] for e in r["entries"]]
                    self.assertEqual((total, n), (r["total"], len(names)))
                    if n:
                        self.assertEqual((first, last), (names[0], names[-1]))
                    self.assertEqual(450, r["files"])  # the totals are the whole selection's
            self.assertEqual(400, w.request("selection", {"profile": p["directory"], "limit": "0"}).status)
            # The last removal undone; a name taken again meanwhile refuses it whole.
            gone = [{"path": "Paged/clip000.txt"}, {"path": "Paged"}, {"path": "Paged/clip002.txt"}]
            w.post("remove", w.ref(p, entries=gone))
            self.assertEqual(0, w.ok("selection", {"profile": p["directory"]})["files"])
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Paged"}]))
            r = w.request("undo", w.ref(p), post=True)
            self.assertEqual((409, "Paged is in the selection again"), (r.status, r.body["error"]["message"][:31]))
            w.post("remove", w.ref(p, entries=[{"path": "Paged"}]))
            self.assertEqual(["Paged"], [e["path"] for e in w.post("undo", w.ref(p))["restored"]])
            self.assertEqual(450, w.ok("selection", {"profile": p["directory"]})["files"])
            self.assertEqual(409, w.request("undo", w.ref(p), post=True).status)  # nothing left to undo
            w.post("remove", w.ref(p, entries=[{"path": "Paged/clip000.txt"}]))
            w.post("save", w.ref(p))
            self.assertEqual(409, w.request("undo", w.ref(p), post=True).status)  # saved: no longer undone
            found = w.ok("browse", {"path": VOL + "/Paged", "filter": "photo44"})
            self.assertEqual((5, "Photo441.txt"), (found["total"], found["entries"][0]["name"]))
        finally:
            w.post("delete", w.ref(p))


class Requests(unittest.TestCase):
    def test_changes_only_by_post_with_json_from_the_pages_origin(self):
        body = {"name": "Sneaky", "dest": DEST, "size": "cd"}
        evil = {"Origin": "http://evil.example"}
        rebound = {"Origin": "http://evil.example:8080", "Host": "evil.example:8080"}
        cases = [
            ("GET", lambda: w.request("create", body), 405),
            ("read by a rebound name", lambda: w.request("browse", {"path": VOL},
                                                         headers={"Host": "evil.example:8080"}), 403),
            ("deeply nested", lambda: w.request("create", post=True, data=b"[" * 30000 + b"]" * 30000), 400),
            ("no Origin", lambda: w.request("create", body, post=True, headers={"Origin": None}), 403),
            ("other origin", lambda: w.request("create", body, post=True, headers=evil), 403),
            ("DNS rebinding", lambda: w.request("create", body, post=True, headers=rebound), 403),
            ("cross-site fetch", lambda: w.request("create", body, post=True,
                                                   headers={"Sec-Fetch-Site": "cross-site"}), 403),
            ("form post", lambda: w.request("create", post=True, data=b"name=Sneaky",
                                            headers={"Content-Type": "application/x-www-form-urlencoded"}), 415),
            ("too large", lambda: w.request("create", post=True, data=b"{\"name\": \"" + b"a" * 70000 + b"\"}"), 413),
            ("malformed JSON", lambda: w.request("create", post=True, data=b"{\"name\": \"Sneaky\", "), 400),
            ("not an object", lambda: w.request("create", post=True, data=b"[1, 2]"), 400),
            ("wrong type", lambda: w.request("create", dict(body, name=7.5), post=True), 400),
            ("query too long", lambda: w.request("list", query="op=list&x=" + "a" * 7000), 400),
            ("broken escape", lambda: w.request("list", query="op=list&x=%zz"), 400),
            ("unknown op", lambda: w.request("format-volume", post=True), 404),
            ("PUT", lambda: w.request("create", body, post=True, method="PUT"), 405),
        ]
        for what, call, status in cases:
            with self.subTest(what):
                self.assertEqual(status, call().status)
        self.assertEqual([], [p for p in profiles() if p["name"] == "Sneaky"])

    def test_failures_carry_the_librarys_result(self):
        r = w.request("status", {"profile": "no such profile"})
        self.assertEqual(404, r.status)
        self.assertIn("see: the list of profiles", r.body["error"]["message"])  # the page's words
        r = w.request("create", {"name": "Big", "dest": "/mnt/HD/HD_small", "size": "dvd"}, post=True)
        self.assertEqual((507, -2), (r.status, r.body["error"]["result"]), r)
        p = new_profile("Held")
        try:
            w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
            w.post("save", w.ref(p))
            open("/tmp/fake-bin/hold", "w").close()
            self.assertEqual("building", w.post("build", w.ref(p))["status"])
            r = w.request("build", w.ref(p), post=True)
            self.assertEqual((409, -5), (r.status, r.body["error"]["result"]), r)
            self.assertIn("already running", r.body["error"]["message"])
            # Reading the status of a running build changes nothing.
            self.assertEqual("building", w.ok("status", w.ref(p))["status"])
        finally:
            os.unlink("/tmp/fake-bin/hold")
            wait_built(p)
            w.post("delete", w.ref(p))

    def test_messages_name_the_pages_fields_not_the_tools_options(self):
        r = w.request("create", {"name": "Sets", "dest": DEST, "charset": "no-such-set"}, post=True)
        self.assertEqual(400, r.status, r)
        message = r.body["error"]["message"]
        self.assertIn("the Joliet character set no-such-set", message)
        self.assertNotIn("--", message)
        self.assertNotIn("iconv", message)
        p = new_profile("NoLinks", followLinks=False)
        try:
            # The same refusal when the settings of a profile change.
            r = w.request("settings", w.ref(p, charset="no-such-set"), post=True)
            self.assertEqual(400, r.status, r)
            self.assertIn("the Joliet character set no-such-set", r.body["error"]["message"])
            self.assertNotIn("iconv", r.body["error"]["message"])
            w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
            texts = [f["text"] for f in w.ok("check", {"profile": p["directory"]})["findings"]]
            self.assertTrue(any("does not follow links" in t for t in texts), texts)
            self.assertEqual([], [t for t in texts if "--" in t])
            # A profile whose configuration names no destination, copied without one.
            conf = p["directory"] + "/isoimgconf.xml"
            with open(conf) as f:
                text = f.read()
            with open(conf, "w") as f:
                f.write(re.sub(r"<pIsoImgFilePath>[^<]*</pIsoImgFilePath>", "<pIsoImgFilePath/>", text))
            r = w.request("copy", w.ref(p, name="Copy"), post=True)
            message = r.body["error"]["message"]
            self.assertIn("give a destination folder", message)
            self.assertNotIn("--", message)
        finally:
            w.post("delete", w.ref(p))


def wait_built(p, seconds=90):
    end = time.time() + seconds
    while time.time() < end:
        s = w.ok("status", w.ref(p))
        if s["status"] != "building":
            return s
        time.sleep(0.2)
    raise AssertionError("the build of %s did not end" % p["displayName"])


def wait_for(condition, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


def age(p):
    """The profile and its entries look untouched for an hour."""
    old = time.time() - 3600
    for e in os.listdir(p["directory"]):
        os.utime(p["directory"] + "/" + e, (old, old), follow_symlinks=False)
    os.utime(p["directory"], (old, old))


class ProfileLife(unittest.TestCase):
    """A profile's life through the back end, step by step: what each request
    answers, the status, the selection the profile holds and the image."""

    def test_a_profile_is_a_document_the_user_keeps(self):
        image = DEST + "/Doc.iso"
        made = {}
        conf = lambda: made["p"]["directory"] + "/isoimgconf.xml"  # noqa: E731

        def held_build():
            open("/tmp/fake-bin/hold", "w").close()
            self.assertEqual("building", w.post("build", w.ref(made["p"]))["status"])

        def release():
            if os.path.exists("/tmp/fake-bin/hold"):
                os.unlink("/tmp/fake-bin/hold")

        def built(reply):
            release()
            self.assertEqual("built", wait_built(made["p"])["status"])

        def refresh(reply):
            for p in profiles():
                if p["name"] in ("Doc", "Doc copy"):
                    age(p)
            w.tool(sys.argv[1], "refresh")

        steps = [  # what, op, params, HTTP, text in the reply, then, status, selection, image
            ("create", "create", {"name": "Doc", "dest": DEST, "size": "cd"}, 200, "", None,
             "new", [], False),
            ("build at once: nothing selected", "build", {}, 409,
             "nothing selected: add folders or files first", None, "new", [], False),
            ("check: an empty selection is an error", "check", {}, 200, "nothing selected", None,
             "new", [], False),
            ("add", "add", {"sources": [{"path": SRC + "/summer"}]}, 200, "", None, "new",
             [b"summer"], False),
            ("build: saved first", "build", {}, 200, '"savedFirst":true', built, "built",
             [b"summer"], True),
            ("add again after the build", "add", {"sources": [{"path": SRC + "/" + w.HOSTILE}]},
             200, "", None, "built", sorted([b"summer", os.fsencode(w.HOSTILE)]), True),
            ("build again: saved first", "build", {}, 200, '"savedFirst":true', built, "built",
             sorted([b"summer", os.fsencode(w.HOSTILE)]), True),
            ("copy: saved at once", "copy", {"name": "Doc copy"}, 200, "", None, "built", None,
             True),
            ("refresh after the grace period keeps both", "list", {}, 200, "", refresh, "built",
             None, True),
            ("a refused build keeps the outcome", "build", {}, 409, "options", None, "built", None,
             True),
            ("stop a running build", "stop", {}, 200, '"stoppedNow":true', None, "no image",
             sorted([b"summer", os.fsencode(w.HOSTILE)]), True),
            ("delete while building stops it first", "delete", {}, 200, '"stoppedBuild":true',
             None, None, None, True),
        ]
        before = {
            "a refused build keeps the outcome":
                lambda: w.sh("sed -i 's|<udf>-udf<|<udf>-o /x<|' '%s'" % conf()),
            "stop a running build":
                lambda: (w.sh("sed -i 's|<udf>-o /x<|<udf>-udf<|' '%s'" % conf()), held_build()),
            "delete while building stops it first": held_build,
        }
        try:
            for what, op, params, http, says, then, status, selection, has_image in steps:
                with self.subTest(what):
                    if what in before:
                        before[what]()
                    if op == "check":
                        params = dict({"profile": made["p"]["directory"]}, **params)
                    elif op not in ("create", "list"):  # list takes no fields
                        params = w.ref(made["p"], **params)
                    r = w.request(op, params, post=op not in ("check", "list"))
                    self.assertEqual(http, r.status, r)
                    self.assertIn(says.replace(" ", ""), r.raw.replace(" ", ""))
                    if op == "create":
                        made["p"] = r.body
                    if then:
                        then(r)
                    if status is None:
                        self.assertEqual([], [p for p in profiles() if p["name"] == "Doc"])
                    else:
                        self.assertEqual(status, w.ok("status", {"profile": made["p"]["directory"]})["status"])
                    if selection is not None:
                        self.assertEqual(selection, staging_entries(made["p"]))
                    self.assertEqual(has_image, os.path.isfile(image))
        finally:
            release()
        copy = [p for p in profiles() if p["name"] == "Doc copy"]
        self.assertEqual(1, len(copy))
        self.assertTrue(os.path.isfile(copy[0]["directory"] + "/Doc copy.tar"))
        w.post("delete", w.ref(copy[0]))


class TooBig(unittest.TestCase):
    def test_an_image_larger_than_its_disc_is_refused_in_the_pages_words(self):
        os.makedirs(VOL + "/Big", exist_ok=True)
        with open(VOL + "/Big/film.mkv", "wb") as f:
            f.truncate(800 << 20)
        p = new_profile("Huge")
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Big"}]))
            r = w.request("build", w.ref(p), post=True)
            self.assertEqual(409, r.status, r)
            self.assertIn("larger than a cd (619.9 MiB): it does not fit the disc",
                          r.body["error"]["message"])
            self.assertIn("\u201cBuild even if it does not fit the disc\u201d",
                          r.body["error"]["message"])
            self.assertEqual("new", w.ok("status", {"profile": p["directory"]})["status"])
            check = w.ok("check", {"profile": p["directory"]})
            self.assertTrue(check["errors"])
        finally:
            w.post("delete", w.ref(p))
            os.unlink(VOL + "/Big/film.mkv")


def sparse(path, mib):
    """A file of that size that takes no room: genisoimage's dry run sizes it
    without reading it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(mib << 20)


def image_file(image, path):
    """A file of an image as Rock Ridge shows it, or None."""
    r = subprocess.run(["isoinfo", "-R", "-i", image, "-x", "/" + path], capture_output=True)
    listing = subprocess.run(["isoinfo", "-R", "-f", "-i", image], capture_output=True, text=True).stdout
    return r.stdout if "/" + path in listing.splitlines() else None


class Split(unittest.TestCase):
    def test_a_preview_makes_nothing_and_the_split_makes_parts_of_one_disc_each(self):
        for name in ["a.bin", "b.bin", "c.bin"]:
            sparse(VOL + "/Split/Films/" + name, 280)
        w.write(VOL + "/Split/notes.txt", "notes")
        p = new_profile("Films")
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Split/Films"}, {"path": VOL + "/Split/notes.txt"}]))
            w.post("settings", w.ref(p, checksums=True))
            before = sorted(q["directory"] for q in profiles())
            plan = w.post("split", w.ref(p, preview=True))
            self.assertTrue(plan["preview"])
            self.assertEqual(before, sorted(q["directory"] for q in profiles()))  # nothing made, nothing left
            self.assertEqual(["Films 1 of 2", "Films 2 of 2"], [d["name"] for d in plan["discs"]])
            for d in plan["discs"]:
                self.assertLessEqual(d["imageBytes"], plan["sizeClassBytes"])
                self.assertNotIn("profile", d)
            planned = sorted(i["path"] for d in plan["discs"] for i in d["items"])
            self.assertEqual(["Films/a.bin", "Films/b.bin", "Films/c.bin", "notes.txt"], planned)

            made = w.post("split", w.ref(p))
            self.assertFalse(made["preview"])
            self.assertEqual([[i["path"] for i in d["items"]] for d in plan["discs"]],
                             [[i["path"] for i in d["items"]] for d in made["discs"]])
            listed = {q["directory"]: q for q in profiles()}
            for d, want in zip(made["discs"], plan["discs"]):
                with self.subTest(part=d["name"]):
                    part = d["profile"]
                    self.assertEqual(listed[part["directory"]]["identity"], part["identity"])
                    self.assertEqual((DEST, "cd"), (part["destination"], part["sizeClass"]))
                    self.assertLessEqual(d["imageBytes"], want["imageBytes"])  # the preview never says less
                    sel = w.ok("selection", {"profile": part["directory"]})
                    self.assertTrue(sel["settings"]["checksums"])  # the parts take the setting over
                    self.assertIn("DISCSET.TXT", [e["name"] for e in sel["entries"]])
            # The source stays as it was; a second split finds its parts' names taken.
            self.assertEqual(4, w.ok("selection", {"profile": p["directory"], "path": "Films"})["files"])
            again = w.request("split", w.ref(p, preview=True), post=True)
            self.assertNotEqual(200, again.status, again)
            self.assertIn('"Films 1 of 2" exists already', again.body["error"]["message"])
        finally:
            for q in profiles():
                if q["name"].startswith("Films"):
                    w.post("delete", w.ref(q))

    def test_refusals_say_why_in_the_pages_words(self):
        sparse(VOL + "/Split/Huge/film.mkv", 700)
        w.write(VOL + "/Split/Small/a.txt", "a")
        small, huge = new_profile("Small"), new_profile("Huge film")
        try:
            w.post("add", w.ref(small, sources=[{"path": VOL + "/Split/Small"}]))
            w.post("add", w.ref(huge, sources=[{"path": VOL + "/Split/Huge"}]))
            count = len(profiles())
            cases = [  # (profile, extra fields, HTTP status, text of the refusal)
                (small, {"preview": True}, 409, "fits one cd"),
                (small, {}, 409, "nothing to split"),
                (huge, {"preview": True}, 409, "Huge/film.mkv (700.0 MiB) is larger than a cd"),
                (huge, {}, 409, "(\u201cRemove\u201d) or choose a larger disc in the settings"),
                (huge, {"size": "dvd"}, 409, "fits one dvd"),
                (huge, {"size": "bluray"}, 400, "size must be cd, dvd or dvd-dl"),
                (huge, {"preview": "yes"}, 400, '"preview" must be true or false'),
            ]
            for q, extra, status, text in cases:
                with self.subTest(profile=q["name"], **extra):
                    r = w.request("split", w.ref(q, **extra), post=True)
                    self.assertEqual(status, r.status, r)
                    self.assertIn(text, r.body["error"]["message"])
                    # The page's own words: no command or option of the tool.
                    self.assertNotRegex(r.body["error"]["message"], r"isoprofile [a-z]|--[a-z]")
            self.assertEqual(count, len(profiles()))
        finally:
            w.post("delete", w.ref(small))
            w.post("delete", w.ref(huge))


class FindOnDiscs(unittest.TestCase):
    def test_a_files_disc_is_found_from_the_sets_index_on_the_volume(self):
        # The index a split with recovery data keeps on its destination's volume.
        index = VOL + "/.systemfile/discsets/20270101000000-1/DISCSET.TXT"
        w.write(index, "Disc set: Old\nThis is disc 1 of 2.\n\n"
                "name of disc 1: Old 1 of 2\nname of disc 2: Old 2 of 2\n\n"
                "file 1 5  Notes/caf\u00e9 list.txt\nfile 2 7  " + w.HOSTILE + "/a b.txt\n")
        try:
            found = w.ok("find", {"name": "caf\u00e9*"})["files"]
            self.assertEqual([("Notes/caf\u00e9 list.txt", 1, 2, "Old 1 of 2", "Old")],
                             [(f["path"], f["disc"], f["discs"], f["discName"], f["set"]) for f in found])
            found = w.ok("find", {"name": "*/a b.txt"})["files"]
            self.assertEqual([w.HOSTILE + "/a b.txt"], [f["path"] for f in found])
            self.assertEqual([], w.ok("find", {"name": "nothing*"})["files"])
            self.assertEqual(400, w.request("find", {}).status)
        finally:
            os.remove(index)


class Checksums(unittest.TestCase):
    def test_the_setting_is_kept_and_every_build_honours_it(self):
        w.write(VOL + "/Sums/a b.txt", b"alpha\n")
        w.write(VOL + "/Sums/sub/c.txt", b"gamma" * 100)
        p = new_profile("Sums")
        image = DEST + "/Sums.iso"
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Sums"}]))
            self.assertFalse(w.ok("selection", {"profile": p["directory"]})["settings"]["checksums"])
            w.post("settings", w.ref(p, checksums=True))
            self.assertTrue(w.ok("selection", {"profile": p["directory"]})["settings"]["checksums"])
            w.post("build", w.ref(p))
            self.assertNotIn("checksumsChanged", wait_built(p))
            sums = image_file(image, "SHA256SUMS").decode()
            self.assertIn(hashlib.sha256(b"gamma" * 100).hexdigest() + "  Sums/sub/c.txt\n", sums)
            self.assertIn("  Sums/a b.txt\n", sums)
            # A source written while genisoimage waits, its size kept: the list would
            # not match the image, so the build fails and names it.
            open("/tmp/fake-bin/hold", "w").close()
            try:
                w.post("build", w.ref(p))
                # While genisoimage is held, the status says which pass runs.
                end = time.time() + 20
                while w.ok("status", w.ref(p)).get("phase") != "image" and time.time() < end:
                    time.sleep(0.1)
                self.assertEqual("image", w.ok("status", w.ref(p)).get("phase"))
                w.write(VOL + "/Sums/a b.txt", b"ALPHA\n")
            finally:
                os.unlink("/tmp/fake-bin/hold")
            s = wait_built(p)
            self.assertEqual("no image", s["status"])
            self.assertIn("Sums/a b.txt: its source", s.get("failure", ""))
            self.assertIn("was written to after the build started", s.get("failure", ""))
            # Off again: the next image carries no list.
            w.post("settings", w.ref(p, checksums=False))
            w.post("build", w.ref(p))
            self.assertEqual("built", wait_built(p)["status"])
            self.assertIsNone(image_file(image, "SHA256SUMS"))
            self.assertIsNotNone(image_file(image, "Sums/sub/c.txt"))
        finally:
            w.post("delete", w.ref(p))


class Concurrency(unittest.TestCase):
    def test_twenty_clients_create_add_build_poll_delete(self):
        seconds = float(os.environ.get("ISOPROFILE_WEB_SECONDS", "20"))
        end = time.time() + seconds
        errors, built = [], []

        def client(k):
            n = 0
            try:
                while time.time() < end:
                    n += 1
                    p = new_profile("c%02d-%d" % (k, n))
                    w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
                    w.post("save", w.ref(p))
                    w.post("build", w.ref(p))
                    s = wait_built(p)
                    if s["status"] != "built" or not os.path.isfile(s.get("image", "")):
                        errors.append("client %d: %r" % (k, s))
                    else:
                        with open(s["image"], "rb") as f:
                            f.seek(32769)
                            if f.read(5) != b"CD001":
                                errors.append("client %d: %s is not an ISO image" % (k, s["image"]))
                        built.append(s["image"])
                    w.post("delete", w.ref(p))
            except Exception as e:  # noqa: BLE001 - every failure is reported
                errors.append("client %d: %r" % (k, e))

        def lister():
            try:
                while time.time() < end:
                    # A profile being deleted or made meanwhile is not listed as unreadable.
                    bad = [p for p in profiles() if p["status"] == "unreadable"]
                    if bad:
                        errors.append("lister: %d unreadable, e.g. %r" % (len(bad), bad[0]))
            except Exception as e:  # noqa: BLE001
                errors.append("lister: %r" % e)

        threads = [threading.Thread(target=client, args=(k,)) for k in range(20)]
        threads.append(threading.Thread(target=lister))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([], errors, "\n".join(errors))
        sys.stderr.write("\n%d images built by 20 clients in %.0f s\n" % (len(built), seconds))
        self.assertGreaterEqual(len(built), 20)
        for image in built:  # every image stays where its build put it
            self.assertTrue(os.path.isfile(image), image)
        self.assertEqual([], [p["name"] for p in profiles() if p["name"].startswith("c")])


class Framing(unittest.TestCase):
    def test_the_page_its_files_and_replies_may_not_be_framed(self):
        for path in ["/", "/page.html", "/app.js", "/style.css", "/favicon.svg", "/cgi-bin/isoprofile.cgi?op=list"]:
            with self.subTest(path=path):
                status, headers, _ = w.fetch(path)
                self.assertEqual(200, status)
                self.assertEqual("DENY", headers["X-Frame-Options"])
                self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
                self.assertEqual("no-referrer", headers["Referrer-Policy"])

    def test_head_has_no_body_and_405_says_what_is_allowed(self):
        for path in ["/", "/cgi-bin/isoprofile.cgi?op=list"]:
            status, headers, body = w.fetch(path, "HEAD")
            self.assertEqual((200, b""), (status, body), path)
            self.assertGreater(int(headers["Content-Length"]), 0)
        status, headers, body = w.fetch("/cgi-bin/isoprofile.cgi?op=delete")
        self.assertEqual((405, "POST"), (status, headers["Allow"]))
        r = w.request("list", post=True, method="PUT")
        self.assertEqual(405, r.status)
        status, headers, _ = w.fetch("/cgi-bin/isoprofile.cgi?op=list", "DELETE")
        self.assertEqual((405, "GET, HEAD, POST"), (status, headers["Allow"]))


class OffTheVolumes(unittest.TestCase):
    def test_every_path_off_the_volumes_gets_one_answer_naming_nothing_there(self):
        answers = {}
        for link in ["to-passwd", "to-nothing", "climbing", "escape", "escape/passwd", "escape/no such file"]:
            r = w.request("browse", {"path": VOL + "/" + link})
            answers[link] = (r.status, r.body["error"]["message"].replace(VOL + "/" + link, "PATH"))
            self.assertNotIn("/etc", r.body["error"]["message"].replace(VOL + "/" + link, ""), link)
        self.assertEqual(1, len(set(answers.values())), answers)
        self.assertEqual(403, answers["to-passwd"][0])
        self.assertEqual(404, w.request("browse", {"path": VOL + "/broken"}).status)  # on the volume: said
        kinds = {e["name"]: e["kind"] for e in w.ok("browse", {"path": VOL})["entries"]}
        self.assertEqual(("link-outside", "link-outside", "link-broken"),
                         (kinds["to-passwd"], kinds["to-nothing"], kinds["broken"]))

    def test_a_folder_without_its_volume_is_no_volume(self):
        self.assertNotIn("HD_gone", [e["name"] for e in w.ok("browse")["entries"]])
        p = new_profile("Unmounted")
        try:
            for r in [w.request("browse", {"path": "/mnt/HD/HD_gone/Old"}),
                      w.request("add", w.ref(p, sources=[{"path": "/mnt/HD/HD_gone/Old"}]), post=True),
                      w.request("create", {"name": "Gone", "dest": "/mnt/HD/HD_gone/Old"}, post=True)]:
                self.assertEqual(403, r.status, r)
                self.assertIn("HD_gone is not a mounted volume", r.body["error"]["message"])
        finally:
            w.post("delete", w.ref(p))


class TheRightProfile(unittest.TestCase):
    def test_a_change_meant_for_a_replaced_profile_is_refused(self):
        a, b = new_profile("Meant"), new_profile("Newcomer")
        try:
            # A is deleted elsewhere and B takes its directory.
            os.system("rm -rf '%s' && mv '%s' '%s'" % (a["directory"], b["directory"], a["directory"]))
            for op in ["delete", "save", "build", "add", "copy"]:
                with self.subTest(op=op):
                    params = w.ref(a)
                    if op == "add":
                        params["sources"] = [{"path": SRC}]
                    if op == "copy":
                        params["name"] = "Copy"
                    r = w.request(op, params, post=True)
                    self.assertEqual(409, r.status, r)
                    self.assertIn("this profile was replaced: reload", r.body["error"]["message"])
            self.assertEqual(["Newcomer"], [q["name"] for q in profiles()])
            now = profiles()[0]
            self.assertNotEqual(a["identity"], now["identity"])
            r = w.request("delete", {"profile": now["directory"]}, post=True)
            self.assertEqual(400, r.status, r)  # a change names the identity too
            self.assertIn('"identity"', r.body["error"]["message"])
            w.post("delete", w.ref(now))
            self.assertEqual([], profiles())
        finally:
            for q in profiles():
                w.post("delete", w.ref(q))

    def test_a_second_identical_creation_at_once_is_refused(self):
        body = {"name": "Twice", "dest": DEST, "size": "cd"}
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(w.request("create", body, post=True)))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        try:
            self.assertEqual([200, 409], sorted(r.status for r in replies), replies)
            self.assertIn("created a moment ago", [r for r in replies if r.status == 409][0].body["error"]["message"])
            self.assertEqual(200, w.request("create", dict(body, size="dvd"), post=True).status)  # not identical
            self.assertEqual(2, len([q for q in profiles() if q["name"] == "Twice"]))
        finally:
            for q in profiles():
                w.post("delete", w.ref(q))

    def test_the_stamp_follows_changes_made_elsewhere(self):
        stamp = lambda: w.ok("changes")["stamp"]  # noqa: E731
        first = stamp()
        self.assertEqual(first, stamp())
        p = new_profile("Watched")
        after_create = stamp()
        self.assertNotEqual(first, after_create)
        self.assertEqual(after_create, w.ok("list")["stamp"])
        w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
        w.post("save", w.ref(p))
        w.post("build", w.ref(p))
        wait_built(p)
        after_build = stamp()
        self.assertNotEqual(after_create, after_build)
        w.post("delete", w.ref(p))
        self.assertNotEqual(after_build, stamp())


class Replies(unittest.TestCase):
    def test_a_full_volume_is_507_with_its_reason(self):
        w.make_volume("HD_f2", "2g")
        dest = "/mnt/HD/HD_f2/images"
        os.makedirs(dest, exist_ok=True)
        p = new_profile("Full", dest)
        try:
            # No room and no file entries left: a tmpfs holds folders and short links without blocks.
            v = os.statvfs("/mnt/HD/HD_f2")
            w.sh("mount -o remount,size=8m,nr_inodes=%d /mnt/HD/HD_f2" % (v.f_files - v.f_ffree + 1))
            w.sh("head -c 8m /dev/zero > /mnt/HD/HD_f2/filler 2>/dev/null || true")
            for op, params in [("add", w.ref(p, sources=[{"path": SRC}])), ("save", w.ref(p)),
                               ("mkdir", {"path": dest, "name": "more"})]:
                with self.subTest(op=op):
                    r = w.request(op, params, post=True)
                    self.assertEqual((507, -2), (r.status, r.body["error"]["result"]), r)
                    self.assertRegex(r.body["error"]["message"], "HD_f2 is full|no space left on /mnt/HD/HD_f2")
        finally:
            os.unlink("/mnt/HD/HD_f2/filler")
            w.post("delete", w.ref(p))

    def test_estimate_after_a_build_and_page_words(self):
        p = new_profile("Measured")
        try:
            w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
            w.post("save", w.ref(p))
            w.post("build", w.ref(p))
            self.assertEqual("built", wait_built(p)["status"])
            self.assertGreater(w.ok("estimate", {"profile": p["directory"]})["imageBytes"], 0)
            # With the staging tree gone there is nothing to measure: said so, in the page's words.
            w.sh("rm -rf '%s/%s'" % (p["directory"], p["name"]))
            r = w.request("estimate", {"profile": p["directory"]})
            self.assertEqual(409, r.status, r)
            self.assertIn("no staging tree", r.body["error"]["message"])
            self.assertIn("Revert to saved", r.body["error"]["message"])
            self.assertNotIn("Invalid node", r.raw)
            r = w.request("create", {"name": "Charset", "dest": DEST, "charset": "klingon"}, post=True)
            self.assertEqual(400, r.status, r)
            for cli in ["--charset", "iconv", "--dest", "isoprofile "]:
                self.assertNotIn(cli, r.body["error"]["message"])
        finally:
            w.post("delete", w.ref(p))


class Fields(unittest.TestCase):
    def test_fields_are_taken_as_given_or_refused_by_name(self):
        p = new_profile("Given")
        try:
            cases = [  # (op, body, field the refusal names)
                ("create", {"name": "RBn\u0000tail", "dest": DEST}, '"name"'),
                ("create", {"name": 18446744073709551615, "dest": DEST}, '"name"'),
                ("create", {"name": -1, "dest": DEST}, '"name"'),
                ("create", {"name": "X", "dest": DEST, "colour": "red"}, '"colour"'),
                ("create", {"name": "X", "dest": DEST + "\u0000/etc"}, '"dest"'),
                ("copy", w.ref(p, name=["a"]), '"name"'),
                ("add", w.ref(p, sources=[{"path": SRC, "mode": 1}]), '"mode"'),
                ("delete", w.ref(p, force=True), '"force"'),
                ("browse", {"path": VOL, "offset": "x"}, '"offset"'),
                ("mkdir", {"path": DEST, "name": "a\u0000b"}, '"name"'),
            ]
            for op, body, field in cases:
                with self.subTest(op=op, field=field, body=repr(body)[:60]):
                    r = w.request(op, body, post=True)
                    self.assertEqual(400, r.status, r)
                    self.assertIn(field, r.body["error"]["message"])
            r = w.request("list", query="op=list&colour=red")
            self.assertEqual(400, r.status)
            self.assertIn('"colour"', r.body["error"]["message"])
            self.assertEqual(["Given"], [q["name"] for q in profiles()])
            # destHex wherever dest: a copy goes into the folder it names.
            other = VOL + "/Copies"
            os.makedirs(other, exist_ok=True)
            c = w.post("copy", w.ref(p, name="Given copy", destHex=os.fsencode(other).hex()))
            self.assertEqual(other, c["destination"])
            d = w.post("create", {"name": "By hex", "destHex": os.fsencode(other).hex(), "size": "cd"})
            self.assertEqual(other, d["destination"])
        finally:
            for q in profiles():
                w.post("delete", w.ref(q))


class LongPaths(unittest.TestCase):
    def test_a_path_the_volume_holds_is_browsed_and_added(self):
        deep = VOL + "/deep"
        for _ in range(11):
            deep += "/" + "é" * 100
        w.write(deep + "/leaf.txt", "leaf")
        r = w.request("browse", {"path": deep}, post=True)
        self.assertEqual(200, r.status, r)
        self.assertEqual(["leaf.txt"], [e["name"] for e in r.body["entries"]])
        # Near 4,096 bytes, by path and by pathHex.
        longest = VOL + "/long"
        while len(os.fsencode(longest)) < 4000:
            longest += "/" + "d" * 200
        os.makedirs(longest, exist_ok=True)
        self.assertEqual(200, w.request("browse", {"pathHex": os.fsencode(longest).hex()}, post=True).status)
        p = new_profile("Long")
        try:
            w.post("add", w.ref(p, sources=[{"path": longest}, {"path": deep}]))
            self.assertEqual([b"d" * 200, "é".encode() * 100], staging_entries(p))
        finally:
            w.post("delete", w.ref(p))

    def test_new_folders_in_the_picker_and_free_space(self):
        r = w.ok("browse", {"path": DEST})
        self.assertEqual("/mnt/HD/HD_a2", r["volume"])
        v = os.statvfs(VOL)
        self.assertAlmostEqual(v.f_bavail * v.f_frsize, r["freeBytes"], delta=64 << 20)
        made = w.post("mkdir", {"path": DEST, "name": "New " + w.HOSTILE})
        self.assertEqual(DEST + "/New " + w.HOSTILE, made["path"])
        self.assertTrue(os.path.isdir(made["path"]))
        for name, status in [("New " + w.HOSTILE, 409), ("a/b", 400), ("..", 400), (".systemfile", 403)]:
            with self.subTest(name=name):
                self.assertEqual(status, w.request("mkdir", {"path": DEST, "name": name}, post=True).status)
        self.assertEqual(403, w.request("mkdir", {"path": VOL + "/escape", "name": "x"}, post=True).status)


# A client on another host: a second network namespace joined to the sandbox's
# by a veth pair, the server at 10.77.0.1, the client at 10.77.0.2.
CLIENT_SCRIPT = r"""
import json, sys, time, urllib.error, urllib.request
base, steps = sys.argv[1], json.loads(sys.argv[2])
cookie, out = None, []
for op, body, headers in steps:
    url = base + "/cgi-bin/isoprofile.cgi?op=" + op
    h = dict(headers)
    if cookie:
        h["Cookie"] = cookie
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h.setdefault("Content-Type", "application/json")
    req = urllib.request.Request(url, data=data, headers=h)
    t = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            status, raw, got = r.status, r.read(), r.headers.get("Set-Cookie")
    except urllib.error.HTTPError as e:
        status, raw, got = e.code, e.read(), e.headers.get("Set-Cookie")
    if got:
        cookie = got.split(";")[0]
    out.append({"op": op, "status": status, "reply": json.loads(raw), "setCookie": got,
                "seconds": time.monotonic() - t})
print(json.dumps(out))
"""


class SignIn(unittest.TestCase):
    SERVER, CLIENT, PORT = "10.77.0.1", "10.77.0.2", 8081

    @classmethod
    def setUpClass(cls):
        cls.netns = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        pid = str(cls.netns.pid)
        w.sh("ip link add web-srv type veth peer name web-cli && ip link set web-cli netns %s && "
             "ip addr add %s/24 dev web-srv && ip link set web-srv up" % (pid, cls.SERVER))
        w.sh("nsenter -t %s -n sh -c 'ip link set lo up && ip addr add %s/24 dev web-cli && ip link set web-cli up'"
             % (pid, cls.CLIENT))

    @classmethod
    def tearDownClass(cls):
        cls.netns.kill()
        cls.netns.wait()
        subprocess.run(["ip", "link", "del", "web-srv"], check=False, capture_output=True)
        if os.path.exists(w.PASSWORD_FILE):
            os.unlink(w.PASSWORD_FILE)

    def client(self, steps):
        """Requests in order from the other host, each with the cookie the last
        reply set."""
        base = "http://%s:%d" % (self.SERVER, self.PORT)
        r = subprocess.run(["nsenter", "-t", str(self.netns.pid), "-n", sys.executable, "-c", CLIENT_SCRIPT, base,
                            json.dumps(steps)], capture_output=True, text=True, check=True)
        return json.loads(r.stdout)

    def test_another_address_is_served_only_with_a_password_and_must_sign_in(self):
        # No password: the server refuses to listen there, and says how to set one.
        if os.path.exists(w.PASSWORD_FILE):
            os.unlink(w.PASSWORD_FILE)
        with self.assertRaises(subprocess.CalledProcessError):
            w.start_server(sys.argv[1], self.PORT, self.SERVER, "/tmp/www-net")
        w.set_password(sys.argv[1], "correct horse battery")
        st = os.stat(w.PASSWORD_FILE)
        self.assertEqual(0o600, st.st_mode & 0o777)
        with open(w.PASSWORD_FILE) as f:
            stored = f.read()
        self.assertNotIn("correct horse", stored)
        self.assertRegex(stored, r"^\$(y|6)\$")  # a salted slow hash of libcrypt's
        w.start_server(sys.argv[1], self.PORT, self.SERVER, "/tmp/www-net")
        origin = {"Origin": "http://%s:%d" % (self.SERVER, self.PORT)}
        r = self.client([
            ["list", None, {}],
            ["session", None, {}],
            ["login", {"password": "wrong guess"}, origin],
            ["login", {"password": "correct horse battery"}, {}],  # no Origin: refused as before
            ["login", {"password": "correct horse battery"}, origin],
            ["list", None, {}],
            ["logout", {}, origin],
            ["list", None, {}],
        ])
        by = [(x["op"], x["status"]) for x in r]
        self.assertEqual([("list", 401), ("session", 200), ("login", 401), ("login", 403), ("login", 200),
                          ("list", 200), ("logout", 200), ("list", 401)], by)
        self.assertEqual({"signInNeeded": True, "signedIn": False, "passwordSet": True, "ok": True}, r[1]["reply"])
        self.assertGreaterEqual(r[2]["seconds"], 1.5)  # a wrong password is slowed
        cookie = r[4]["setCookie"]
        for part in ["HttpOnly", "SameSite=Strict", "Path=/"]:
            self.assertIn(part, cookie)
        self.assertNotIn("Secure", cookie)  # plain HTTP: a Secure cookie would never come back
        self.assertIn("Max-Age=0", r[6]["setCookie"])
        # The same request from this machine itself needs no sign-in.
        self.assertEqual(200, w.request("list").status)
        # A session past its end opens nothing.
        sessions = os.environ["ISOPROFILE_WEB_SESSIONS"]
        for name in os.listdir(sessions):
            if len(name) == 64:
                with open(os.path.join(sessions, name), "w") as f:
                    f.write("1")
        r = self.client([["login", {"password": "correct horse battery"}, origin], ["list", None, {}]])
        self.assertEqual(200, r[1]["status"])
        token = r[0]["setCookie"].split(";")[0].split("=")[1]
        self.assertNotIn(token, os.listdir(sessions))  # kept by its hash only
        for name in os.listdir(sessions):
            if len(name) == 64:
                with open(os.path.join(sessions, name), "w") as f:
                    f.write("1")
        self.assertEqual(401, self.client([["list", None, {"Cookie": r[0]["setCookie"].split(";")[0]}]])[0]["status"])


class HostileClients(unittest.TestCase):
    def raw(self, head, body=b"", timeout=30):
        """One request written as given (a body that may stop short); the reply's
        status and the seconds it took."""
        start = time.time()
        with socket.create_connection(("127.0.0.1", w.PORT), timeout=timeout) as s:
            s.sendall(head.encode() + b"\r\n\r\n" + body)
            reply = b""
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return int(reply.split(b" ")[1]), time.time() - start

    def test_a_stalled_body_is_408_and_holds_no_process(self):
        head = ("POST /cgi-bin/isoprofile.cgi?op=create HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Origin: %s\r\nContent-Type: application/json\r\nContent-Length: 100" % (w.PORT, w.ORIGIN))
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.raw(head, b'{"name": "Sta')))
                   for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([408] * 10, [status for status, _ in results])
        self.assertLess(max(took for _, took in results), BODY_SECONDS + 10)
        cgi = lambda: "".join(line for line in subprocess.run(["ps", "-eo", "stat=,args="], capture_output=True,
                                                              text=True).stdout.splitlines(True)
                              if "isoprofile.cgi" in line and not line.startswith("Z"))
        self.assertTrue(wait_for(lambda: cgi() == ""), cgi())
        self.assertEqual([], [p for p in profiles() if p["name"].startswith("Sta")])

    def test_host_and_content_type_are_taken_exactly(self):
        hosts = [("127.0.0.1:%d" % w.PORT, 200), ("localhost:%d" % w.PORT, 200), ("[::1]:%d" % w.PORT, 200),
                 ("[::1]evil.example", 403), ("[::1]evil.example:%d" % w.PORT, 403),
                 ("127.0.0.1:%devil" % w.PORT, 403), ("127.0.0.1:9", 403), ("127.0.0.1", 403),
                 ("127.0.0.1:%d:1" % w.PORT, 403), ("localhost.evil.example:%d" % w.PORT, 403), ("", 403)]
        for host, status in hosts:
            with self.subTest(host=host):
                self.assertEqual(status, w.request("list", headers={"Host": host}).status)
        types = [("application/json", 200), ("application/json; charset=utf-8", 200),
                 ("Application/JSON;charset=UTF-8", 200), ("application/jsonfoo", 415),
                 ("application/json-patch+json", 415), ("application/json foo", 415), ("text/json", 415)]
        for content_type, status in types:
            with self.subTest(content_type=content_type):
                r = w.request("list", {}, post=True, headers={"Content-Type": content_type})
                self.assertEqual(status, r.status, r)

    def test_two_hundred_requests_at_once_give_no_false_reason(self):
        p = new_profile("Busy")
        try:
            w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
            w.post("save", w.ref(p))
            false_reasons = ["volume is full", "no permission", "has no staging tree", "its job did not start"]
            calls = [lambda: w.request("revert", w.ref(p), post=True),
                     lambda: w.request("selection", {"profile": p["directory"]}),
                     lambda: w.request("build", w.ref(p), post=True),
                     lambda: w.request("estimate", {"profile": p["directory"]}),
                     lambda: w.request("save", w.ref(p), post=True),
                     lambda: w.request("add", w.ref(p, sources=[{"path": SRC + "/summer"}]), post=True),
                     lambda: w.request("status", {"profile": p["directory"]}),
                     lambda: w.request("revert", w.ref(p), post=True)]
            replies = []

            def one(k):
                # BusyBox httpd listens with a backlog of 9: on a loaded machine
                # some of 200 connections made at once are reset before it takes
                # them, or lose the reply to that reset. That is the server's
                # transport, not a reason the back end gave: such a request is
                # made again (each of these calls may be made twice).
                for attempt in range(5):
                    try:
                        replies.append(calls[k % len(calls)]())
                        return
                    except (ConnectionResetError, http.client.RemoteDisconnected):
                        time.sleep(0.2 * (attempt + 1))
                replies.append(calls[k % len(calls)]())

            threads = [threading.Thread(target=one, args=(k,)) for k in range(200)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(200, len(replies))
            false = [r for r in replies if r.status != 200 and any(f in r.body["error"]["message"] for f in false_reasons)]
            self.assertEqual([], false, "\n".join(map(repr, false)))
            wait_built(p)
            self.assertEqual(["summer"], os.listdir(p["directory"] + "/Busy"))
        finally:
            w.post("delete", w.ref(p))

    def test_changes_racing_restores_give_no_false_reason(self):
        p = new_profile("Racing")
        deep = VOL + "/Deep"
        for i in range(30):
            for j in range(15):
                w.write("%s/d%02d/e%02d/f.txt" % (deep, i, j), "x")
        try:
            w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
            w.post("save", w.ref(p))
            replies = []

            # Each change of the selection beside a restore: it is made before or
            # after it, whole. A removal may find its entry gone (a restore did
            # not bring it back yet), said as such, never a false reason.
            changes = [lambda: w.request("add", w.ref(p, sources=[{"path": deep}]), post=True),
                       lambda: w.request("remove", w.ref(p, entries=[{"path": "summer"}]), post=True)]
            false_reasons = ["could not be", "was deleted", "volume is full", "no permission"]

            def one(k):
                if k % 2:
                    replies.append(w.request("revert", w.ref(p), post=True))
                else:
                    replies.append(changes[(k // 2) % 2]())

            for _ in range(6):
                threads = [threading.Thread(target=one, args=(k,)) for k in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            false = [r for r in replies
                     if r.status != 200 and any(f in r.body["error"]["message"] for f in false_reasons)]
            self.assertEqual([], false, "\n".join(map(repr, false)))
            self.assertTrue(any(r.status == 200 for r in replies))
        finally:
            w.post("delete", w.ref(p))

    def test_a_crafted_saved_selection_and_a_path_too_long_are_named(self):
        p = new_profile("Crafted")
        try:
            w.post("add", w.ref(p, sources=[{"path": SRC + "/summer"}]))
            w.post("save", w.ref(p))
            archive = p["directory"] + "/Crafted.tar"
            with tarfile.open(archive, "w") as t:
                d = tarfile.TarInfo("Crafted")
                d.type = tarfile.DIRTYPE
                t.addfile(d)
                e = tarfile.TarInfo("Crafted/shadow")
                e.type, e.linkname = tarfile.LNKTYPE, "/etc/shadow"
                t.addfile(e)
            for op, params in [("revert", w.ref(p)), ("copy", w.ref(p, name="Crafted copy"))]:
                with self.subTest(op=op):
                    r = w.request(op, params, post=True)
                    self.assertNotEqual(200, r.status)
                    self.assertIn("the saved selection holds entries that are not allowed: Crafted/shadow",
                                  r.body["error"]["message"])
                    self.assertNotIn("second copy", r.body["error"]["message"])
            self.assertEqual(["summer"], os.listdir(p["directory"] + "/Crafted"))
            self.assertEqual([], [q for q in profiles() if q["name"] == "Crafted copy"])

            # A source whose deepest path is longer than the system allows: named,
            # and nothing of it selected.
            deep = VOL + "/deep"
            os.makedirs(deep + "/top")
            fd = os.open(deep + "/top", os.O_RDONLY)
            for _ in range(22):
                os.mkdir("d" * 200, dir_fd=fd)
                sub = os.open("d" * 200, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = sub
            os.close(os.open("file.txt", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
            os.close(fd)
            r = w.request("add", w.ref(p, sources=[{"path": deep + "/top"}]), post=True)
            self.assertNotEqual(200, r.status)
            self.assertIn("the path is longer than the system allows: " + deep + "/top/" + "d" * 200,
                          r.body["error"]["message"])
            self.assertEqual(["summer"], os.listdir(p["directory"] + "/Crafted"))
        finally:
            w.post("delete", w.ref(p))
            subprocess.run(["rm", "-rf", VOL + "/deep"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
