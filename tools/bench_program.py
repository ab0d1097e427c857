"""What the Python benchmarks that drive the built program share: starting it
without a window on a data folder of its own, asking it through its web shell,
reading its library beside it, its processor time, and the command line of
"--option value" pairs and LABEL=PROGRAM names.

Nothing leaves 127.0.0.1.
"""
import json
import os
import re
import signal
import sqlite3
import subprocess
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(stat_path):
    """utime + stime in seconds from a /proc/.../stat file."""
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command's name: utime and stime are the 12th and 13th fields.
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_seconds(pid):
    return cpu_of(f"/proc/{pid}/stat")


class Program:
    """The program started with its web shell on 127.0.0.1 and its own data folder."""

    def __init__(self, label, path, root):
        self.label = label
        self.data = os.path.join(root, label, "data")
        env = dict(os.environ, QV_WEB_SHELL="0", QV_DATA_DIR=self.data)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([path], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"web shell: http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]+)", line)
        if not m:
            raise RuntimeError(f"{path} did not start its web shell: {line!r}")
        self.port, self.token = int(m.group(1)), m.group(2)

    def call(self, cmd, args):
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/qv_call",
            data=json.dumps({"cmd": cmd, "args": args}).encode(),
            headers={"X-QV-Token": self.token, "Content-Type": "application/json"},
        )
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def query(self, sql, args=()):
        """One value read from the library on a read-only connection of the benchmark's own."""
        db = sqlite3.connect(f"file:{os.path.join(self.data, 'library.db')}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute(sql, args).fetchone()[0]
        finally:
            db.close()

    def settled(self, files):
        """The queue is empty and at least `files` files are known."""
        return self.query("SELECT COUNT(*) FROM job WHERE status IN ('queued','running')") == 0 and \
            self.query("SELECT COUNT(*) FROM file") >= files

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_settled(programs, files, limit=1800):
    until = time.monotonic() + limit
    for p in programs:
        while not p.settled(files):
            if time.monotonic() > until:
                raise RuntimeError(f"{p.label}: the queue did not empty")
            time.sleep(1)


def parse_args(argv, options):
    """"--name value" pairs, each read with the type of its default in `options`
    (a list default takes comma-separated values of its first element's type),
    and LABEL=PROGRAM names. None on a usage error or when no program is named."""
    values, named = dict(options), []
    i = 0
    while i < len(argv):
        a = argv[i]
        name = a[2:] if a.startswith("--") else None
        if name in options and i + 1 < len(argv):
            default = options[name]
            v = argv[i + 1]
            try:
                if isinstance(default, list):
                    values[name] = [type(default[0])(x) for x in v.split(",")]
                elif default is None:
                    values[name] = v
                else:
                    values[name] = type(default)(v)
            except ValueError:
                return None
            i += 2
            continue
        if "=" not in a:
            return None
        named.append(tuple(a.split("=", 1)))
        i += 1
    if not named:
        return None
    return values, named


def write_notes(docs, files, per_folder, about):
    """`files` small text files under `docs`, `per_folder` to a folder, each with a word of its own."""
    for n in range(files):
        folder = os.path.join(docs, f"d{n // per_folder}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"note{n}.txt"), "w") as f:
            f.write(f"note {n} about {about} w{n * 7919 + 13}q\n")


def start_watching(named, root, docs, make=Program):
    """Each named program started (as `make`, Program or a kind of it) on a data
    folder of its own under `root`, `docs` added as a source."""
    programs = []
    try:
        for label, path in named:
            p = make(label, path, root)
            programs.append(p)
            p.call("fs.add_folder", {"path": docs})
    except Exception:
        for p in programs:
            p.end()
        raise
    return programs
