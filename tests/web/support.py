# SPDX-License-Identifier: MIT
"""What the web tests share: sample volumes in the sandbox, the page and its CGI
program behind BusyBox httpd, and a client that checks every response is JSON."""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 8080
BASE = "http://127.0.0.1:%d" % PORT
ORIGIN = BASE
CGI = BASE + "/cgi-bin/isoprofile.cgi"
HOSTILE = "<img src=x onerror=alert(1)>"


def sh(cmd):
    subprocess.run(["sh", "-c", cmd], check=True)


def tool_argv(build_dir):
    """The command-line tool of the build under test as the start of an argument
    list: a cross-built one through the emulator that runs the CGI program."""
    return os.environ.get("ISOPROFILE_CGI_EMULATOR", "").split() + [os.path.join(build_dir, "isoprofile")]


def tool(build_dir, args):
    """The command-line tool of the build under test; a cross-built one through
    the emulator that runs the CGI program."""
    emulator = os.environ.get("ISOPROFILE_CGI_EMULATOR", "")
    sh(("%s %s/isoprofile %s" % (emulator, build_dir, args)).strip())


def in_sandbox():
    if os.environ.get("ISOPROFILE_SANDBOX") != "inside":
        sys.exit("run this inside tests/support/sandbox.sh")


def make_volume(name, size="2g"):
    path = "/mnt/HD/" + name
    os.makedirs(path, exist_ok=True)
    sh("mountpoint -q %s || mount -t tmpfs -o size=%s vol-%s %s" % (path, size, name, path))
    return path


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def hold_genisoimage():
    """genisoimage waits while /tmp/fake-bin/hold exists: a build that is still
    running; it fails at once while /tmp/fake-bin/fail exists. The server started
    afterwards inherits the PATH."""
    os.makedirs("/tmp/fake-bin", exist_ok=True)
    with open("/tmp/fake-bin/genisoimage", "w") as f:
        f.write("#!/bin/sh\ncase \"$*\" in *-print-size*) ;; *)\n"
                "if [ -e /tmp/fake-bin/fail ]; then echo 'genisoimage: cannot write the image: simulated' >&2; exit 1; fi\n"
                "while [ -e /tmp/fake-bin/hold ]; do sleep 0.05; done;; esac\n"
                "exec /usr/bin/genisoimage \"$@\"\n")
    os.chmod("/tmp/fake-bin/genisoimage", 0o755)
    os.environ["PATH"] = "/tmp/fake-bin:" + os.environ["PATH"]


# The page's password and sessions in the sandbox's own /tmp, never the host's.
PASSWORD_FILE = "/tmp/isoprofile-web/passwd"
os.environ["ISOPROFILE_WEB_PASSWD"] = PASSWORD_FILE
os.environ["ISOPROFILE_WEB_SESSIONS"] = "/tmp/isoprofile-web/sessions"


def start_server(build_dir, port=PORT, listen="127.0.0.1", docroot="/tmp/www"):
    """BusyBox httpd with the page on port of each address of listen; fails
    (CalledProcessError) where web-server.sh refuses to serve."""
    env = dict(os.environ, ISOPROFILE_WEB_LISTEN=listen)
    subprocess.run(["sh", REPO + "/scripts/web-server.sh", build_dir, docroot, str(port)], check=True, env=env)


def set_password(build_dir, password):
    """isoprofile-web passwd, the password on its standard input."""
    argv = os.environ.get("ISOPROFILE_CGI_EMULATOR", "").split() + [os.path.join(build_dir, "isoprofile-web"), "passwd"]
    subprocess.run(argv, input=password + "\n", text=True, check=True, capture_output=True)


class Reply:
    def __init__(self, status, body, raw):
        self.status, self.body, self.raw = status, body, raw

    def __repr__(self):
        return "%d %s" % (self.status, self.raw[:400])


def request(op, params=None, post=False, headers=None, data=None, query=None, method=None):
    """One request; the reply must be JSON whatever happened."""
    if post:
        url = CGI + "?op=" + urllib.parse.quote(op)
        h = {"Content-Type": "application/json", "Origin": ORIGIN}
        body = data if data is not None else json.dumps(params or {}).encode()
    else:
        q = query if query is not None else urllib.parse.urlencode(dict({"op": op}, **(params or {})))
        url = CGI + "?" + q
        h, body = {}, None
    h.update(headers or {})
    h = {k: v for k, v in h.items() if v is not None}
    req = urllib.request.Request(url, data=body, headers=h, method=method)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            status, raw = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    text = raw.decode("utf-8")  # raises on invalid UTF-8: the reply must be valid
    parsed = json.loads(text)
    assert isinstance(parsed, dict) and "ok" in parsed, text
    assert parsed["ok"] == (status == 200), text
    return Reply(status, parsed, text)


def ref(p, **more):
    """How a change names a profile: its directory and its identity."""
    return dict({"profile": p["directory"], "identity": p["identity"]}, **more)


def fetch(path, method="GET"):
    """A file of the page (or any URL of the server): status, headers, body."""
    req = urllib.request.Request(BASE + path, method=method)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def ok(op, params=None, post=False):
    r = request(op, params, post)
    assert r.status == 200, r
    return r.body


def post(op, params=None):
    return ok(op, params, post=True)
