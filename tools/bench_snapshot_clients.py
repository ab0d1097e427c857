#!/usr/bin/env python3
"""bench_snapshot_clients: what a "snapshot.get" costs the program, beside "autostart.get".

Starts each given program without a window (web shell on 127.0.0.1) on a fresh
data folder of its own, adds one folder of text files (or the folder given),
waits until the library's queue is empty and lets it settle. Then, program by
program and in turns so that a busy machine weighs on each alike:

  - processor time per call (utime + stime of the program over a run of calls
    on one client), for "autostart.get" (a command that reads one setting) and
    for "snapshot.get"; goal for the snapshot: at most 1 ms;
  - "snapshot.get" from 50 clients at once for the given seconds: calls a
    second and the 99th percentile; goal: over 1,000 a second.

    bench_snapshot_clients.py [--calls N] [--seconds S] [--files N | --folder DIR] LABEL=PROGRAM ...

N calls default 2,000; S seconds default 10; N files default 2,400. Exit code
0 when every program named "after" (or the only one) met both goals, 1
otherwise, 2 on a usage error. Nothing leaves 127.0.0.1.
"""
import http.client
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

GOAL_CPU_MS = 1.0
GOAL_RATE = 1000
CLIENTS = 50
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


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

    def client(self):
        return Client(self.port, self.token)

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


class Client:
    """One kept-alive connection, as a page's is."""

    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.token = token

    def call(self, cmd, args=None):
        body = json.dumps({"cmd": cmd, "args": args or {}})
        self.conn.request("POST", "/qv_call", body, {"X-QV-Token": self.token, "Content-Type": "application/json"})
        r = self.conn.getresponse()
        data = r.read()
        return json.loads(data)


def cpu_per_call(p, cmd, calls):
    c = p.client()
    c.call(cmd)
    before = cpu_seconds(p.proc.pid)
    for _ in range(calls):
        c.call(cmd)
    return (cpu_seconds(p.proc.pid) - before) * 1000 / calls


def crowd(p, seconds):
    times, lock = [], threading.Lock()
    until = time.monotonic() + seconds

    def run():
        c = p.client()
        mine = []
        while time.monotonic() < until:
            t0 = time.monotonic()
            c.call("snapshot.get")
            mine.append(time.monotonic() - t0)
        with lock:
            times.extend(mine)

    threads = [threading.Thread(target=run) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000 if times else float("nan")
    return len(times) / seconds, p99


def main(argv):
    calls, seconds, files, folder, named = 2000, 10, 2400, None, []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--calls", "--seconds", "--files", "--folder") and i + 1 < len(argv):
            v = argv[i + 1]
            if a == "--calls":
                calls = int(v)
            elif a == "--seconds":
                seconds = int(v)
            elif a == "--files":
                files = int(v)
            else:
                folder = v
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

    root = tempfile.mkdtemp(prefix="bench-snapshot-")
    docs = folder
    if not docs:
        docs = os.path.join(root, "docs")
        words = "contract penalty budget report quarterly meeting invoice project plan summary 合同 预算 会议".split()
        for n in range(files):
            sub = os.path.join(docs, f"d{n // 100}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, f"note{n}.txt"), "w") as f:
                f.write(" ".join(words[(n * 7 + k) % len(words)] for k in range(120)) + f" w{n}\n")
        files_known = files
    else:
        files_known = 1

    programs = []
    try:
        for label, path in named:
            p = Program(label, path, root)
            programs.append(p)
            p.client().call("fs.add_folder", {"path": docs})
        until = time.monotonic() + 1200
        for p in programs:
            while time.monotonic() < until:
                left, known = p.queue_left()
                if left == 0 and known >= files_known:
                    break
                time.sleep(1)
            else:
                print(f"{p.label}: indexing did not finish", file=sys.stderr)
                return 1
        time.sleep(10)
        results = {p.label: {"auto": [], "snap": [], "rate": [], "p99": []} for p in programs}
        for _ in range(2):
            for p in programs:
                r = results[p.label]
                r["auto"].append(cpu_per_call(p, "autostart.get", calls))
                r["snap"].append(cpu_per_call(p, "snapshot.get", calls))
                rate, p99 = crowd(p, seconds)
                r["rate"].append(rate)
                r["p99"].append(p99)
        met = True
        print(f"snapshot.get beside autostart.get, {calls} calls each on one client, then {CLIENTS} clients "
              f"for {seconds} s; two turns, side by side:")
        for p in programs:
            r = results[p.label]
            snap = min(r["snap"])
            rate = max(r["rate"])
            ok = snap <= GOAL_CPU_MS and rate > GOAL_RATE
            if p.label == "after" or len(programs) == 1:
                met = met and ok
            print(f"  {p.label:8s} autostart.get {', '.join(f'{x:.3f}' for x in r['auto'])} ms, "
                  f"snapshot.get {', '.join(f'{x:.3f}' for x in r['snap'])} ms of processor time a call "
                  f"({snap / max(min(r['auto']), 1e-9):.1f}x); {CLIENTS} clients "
                  f"{', '.join(f'{x:.0f}' for x in r['rate'])} a second, p99 "
                  f"{', '.join(f'{x:.1f}' for x in r['p99'])} ms ({'goals met' if ok else 'goals missed'})")
        return 0 if met else 1
    finally:
        for p in programs:
            p.end()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
