#!/usr/bin/env python3
"""bench_idle: what the program costs at rest, after its first indexing.

Starts each given program without a window (web shell on 127.0.0.1) on a fresh
data folder of its own, adds one folder of small text files, waits until the
library's queue is empty, lets it settle, then reads the processor time of
every program at once (utime + stime of /proc/PID/stat) over the same span,
side by side, with no request made meanwhile. Goal: under 0.5 % of one
processor.

    bench_idle.py [--seconds N] [--files N] LABEL=PROGRAM [LABEL=PROGRAM ...]

N seconds default 120; N files default 400. Exit code 0 when every program
named "after" (or the only one) met the goal, 1 otherwise, 2 on a usage error.
Nothing leaves 127.0.0.1.
"""
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

GOAL_PERCENT = 0.5
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command's name: utime and stime are the 12th and 13th fields.
    return (int(fields[11]) + int(fields[12])) / TICK


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Program:
    def __init__(self, label, path, root):
        self.label = label
        self.data = os.path.join(root, label, "data")
        env = dict(os.environ, QV_WEB_SHELL="0", QV_DATA_DIR=self.data)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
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

    def queue_left(self):
        db = sqlite3.connect(f"file:{os.path.join(self.data, 'library.db')}?mode=ro", uri=True, timeout=5)
        try:
            return db.execute("SELECT COUNT(*) FROM job WHERE status IN ('queued','running')").fetchone()[0], \
                db.execute("SELECT COUNT(*) FROM file").fetchone()[0]
        finally:
            db.close()

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main(argv):
    seconds, files, named = 120, 400, []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--seconds", "--files") and i + 1 < len(argv):
            if a == "--seconds":
                seconds = int(argv[i + 1])
            else:
                files = int(argv[i + 1])
            i += 2
            continue
        if "=" not in a:
            print(__doc__, file=sys.stderr)
            return 2
        named.append(tuple(a.split("=", 1)))
        i += 1
    if not named:
        print(__doc__, file=sys.stderr)
        return 2

    root = tempfile.mkdtemp(prefix="bench-idle-")
    docs = os.path.join(root, "docs")
    for n in range(files):
        folder = os.path.join(docs, f"d{n // 50}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"note{n}.txt"), "w") as f:
            f.write(f"note {n} about idle costs w{n * 7919 + 13}q\n")

    programs = []
    try:
        for label, path in named:
            p = Program(label, path, root)
            programs.append(p)
            p.call("fs.add_folder", {"path": docs})
        until = time.monotonic() + 600
        for p in programs:
            while time.monotonic() < until:
                left, known = p.queue_left()
                if left == 0 and known >= files:
                    break
                time.sleep(1)
            else:
                print(f"{p.label}: indexing did not finish", file=sys.stderr)
                return 1
        time.sleep(15)  # the last pushes, checkpoints and the like
        start = {p.label: cpu_seconds(p.proc.pid) for p in programs}
        time.sleep(seconds)
        met = True
        print(f"at rest after indexing {files} files, over {seconds} s, side by side:")
        for p in programs:
            used = cpu_seconds(p.proc.pid) - start[p.label]
            percent = 100 * used / seconds
            ok = percent < GOAL_PERCENT
            if p.label == "after" or len(programs) == 1:
                met = met and ok
            print(f"  {p.label:8s} {used:6.2f} s of processor time = {percent:5.2f} % of one processor, "
                  f"{threads(p.proc.pid)} threads ({'goal met' if ok else 'goal missed'})")
        return 0 if met else 1
    finally:
        for p in programs:
            p.end()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
