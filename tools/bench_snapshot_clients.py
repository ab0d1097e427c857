#!/usr/bin/env python3
"""bench_snapshot_clients: what a "snapshot.get" costs the program, beside "autostart.get".

Starts each given program without a window (web shell on 127.0.0.1) on a fresh
data folder of its own, adds one folder of text files (or the folder given),
waits until the library's queue is empty and lets it settle. Then, program by
program and in turns so that a busy machine weighs on each alike:

  - processor time per call (utime + stime of the program over a run of calls
    on one client), for "autostart.get" (a command that reads one setting) and
    for "snapshot.get"; goal for the snapshot: at most 1 ms;
  - "snapshot.get" from 50 clients at once (kept-alive connections spread
    over five processes) for the given seconds: calls a second and the 99th
    percentile; goal: over 1,000 a second.

    bench_snapshot_clients.py [--calls N] [--seconds S] [--files N | --folder DIR] LABEL=PROGRAM ...

N calls default 2,000; S seconds default 10; N files default 2,400. Exit code
0 when every program named "after" (or the only one) met both goals, 1
otherwise, 2 on a usage error. Nothing leaves 127.0.0.1.
"""
import http.client
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import threading
import time

import bench_program
from bench_program import cpu_seconds, parse_args, wait_settled

GOAL_CPU_MS = 1.0
GOAL_RATE = 1000
CLIENTS = 50


class Program(bench_program.Program):
    def client(self):
        return Client(self.port, self.token)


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


# The clients are spread over this many processes: one Python process's
# threads share one lock and could not ask faster than about 1,000 snapshots
# a second whatever the program answered, so one process measured itself.
CLIENT_PROCESSES = 5


def crowd_part(port, token, until, clients, out):
    times, lock = [], threading.Lock()

    def run():
        c = Client(port, token)
        mine = []
        while time.time() < until:
            t0 = time.monotonic()
            c.call("snapshot.get")
            mine.append(time.monotonic() - t0)
        with lock:
            times.extend(mine)

    threads = [threading.Thread(target=run) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(times)


def crowd(p, seconds):
    out = multiprocessing.Queue()
    until = time.time() + seconds
    share = [CLIENTS // CLIENT_PROCESSES + (1 if i < CLIENTS % CLIENT_PROCESSES else 0) for i in range(CLIENT_PROCESSES)]
    parts = [multiprocessing.Process(target=crowd_part, args=(p.port, p.token, until, n, out)) for n in share]
    for part in parts:
        part.start()
    times = []
    for _ in parts:
        times.extend(out.get())
    for part in parts:
        part.join()
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000 if times else float("nan")
    return len(times) / seconds, p99


def main(argv):
    parsed = parse_args(argv, {"calls": 2000, "seconds": 10, "files": 2400, "folder": None})
    if parsed is None:
        print(__doc__, file=sys.stderr)
        return 2
    (opts, named) = parsed
    calls, seconds, files, folder = opts["calls"], opts["seconds"], opts["files"], opts["folder"]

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
        try:
            wait_settled(programs, files_known, limit=1200)
        except RuntimeError as e:
            print(f"{e}: indexing did not finish", file=sys.stderr)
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
