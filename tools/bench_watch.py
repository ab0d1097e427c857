#!/usr/bin/env python3
"""bench_watch: what live watching costs while a source keeps changing.

Starts each given program without a window (web shell on 127.0.0.1) on a fresh
data folder of its own, all watching one folder of small text files, and waits
until each has read it. Then, side by side, over the same spans:

  1. for each log interval (none, then each given): a file the rules leave out
     (`app.log`) appended to at that interval inside the source; the scans
     the watching queued, each program's processor time, and how long the
     file list's first page (`files.list`, as the page asks every few seconds)
     took, asked every half second through the span;
  2. N new folders with one file each, then N new files in one new folder:
     the processor time of each program's watching thread (qv-live).

    bench_watch.py [--files N] [--seconds S] [--intervals 3,0.5] [--folders N]
                   LABEL=PROGRAM [LABEL=PROGRAM ...]

Defaults: 30000 files, 60 s a span, intervals 3 and 0.5 s, 2000 folders. The
spans begin at the earliest 150 s after the start, past the automatic backup
two minutes in, whose copy would be counted in a span otherwise.
Nothing leaves 127.0.0.1.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

import bench_program
from bench_program import cpu_of, parse_args, start_watching, wait_settled, write_notes


class Program(bench_program.Program):
    """The program, with what the watching's spans read of it."""

    def scans_since(self, ms):
        return self.query("SELECT COUNT(*) FROM batch WHERE kind='scan' AND created_at>=?", (ms,))

    def threads_cpu(self):
        out = {}
        for t in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{t}/comm") as f:
                    name = f.read().strip()
                out[name] = out.get(name, 0.0) + cpu_of(f"/proc/{self.proc.pid}/task/{t}/stat")
            except OSError:
                pass
        return out

    def live_cpu(self):
        for t in os.listdir(f"/proc/{self.proc.pid}/task"):
            with open(f"/proc/{self.proc.pid}/task/{t}/comm") as f:
                if f.read().strip() == "qv-live":
                    return cpu_of(f"/proc/{self.proc.pid}/task/{t}/stat")
        return float("nan")


def time_file_list(program, until, took):
    """Asks for the file list's first page every half second until `until`
    (monotonic), noting each answer's time in ms in `took`."""
    while time.monotonic() < until:
        t = time.monotonic()
        program.call("files.list", {"limit": 100, "offset": 0, "q": "", "stateFilter": "all"})
        took.append(1000 * (time.monotonic() - t))
        time.sleep(max(0.0, 0.5 - (time.monotonic() - t)))


def spread(took):
    if not took:
        return "no answer"
    s = sorted(took)
    return (f"files.list p50 {s[len(s) // 2]:6.1f} ms  worst {s[-1]:7.1f} ms  "
            f"over 200 ms {sum(1 for x in s if x > 200)}/{len(s)}")


def main(argv):
    parsed = parse_args(argv, {"files": 30000, "seconds": 60, "intervals": [3.0, 0.5], "folders": 2000})
    if parsed is None:
        print(__doc__, file=sys.stderr)
        return 2
    (opts, named) = parsed
    files, seconds, intervals, folders = opts["files"], opts["seconds"], opts["intervals"], opts["folders"]

    root = tempfile.mkdtemp(prefix="bench-watch-")
    docs = os.path.join(root, "docs")
    write_notes(docs, files, 100, "watching")

    programs = []
    try:
        programs = start_watching(named, root, docs, Program)
        wait_settled(programs, files)
        time.sleep(max(10.0, max(p.started for p in programs) + 150 - time.monotonic()))
        print(f"a source of {files} files, side by side, {seconds} s a span:")
        log = os.path.join(docs, "app.log")
        for interval in [None] + intervals:
            start_ms = int(time.time() * 1000)
            cpu0 = {p.label: p.cpu() for p in programs}
            threads0 = {p.label: p.threads_cpu() for p in programs}
            t0 = time.monotonic()
            took = {p.label: [] for p in programs}
            timers = [threading.Thread(target=time_file_list, args=(p, t0 + seconds, took[p.label]))
                      for p in programs]
            for t in timers:
                t.start()
            n = 0
            while time.monotonic() - t0 < seconds:
                if interval is None:
                    time.sleep(min(1.0, seconds - (time.monotonic() - t0)))
                    continue
                with open(log, "a") as f:
                    f.write(f"line {n}\n")
                n += 1
                time.sleep(interval)
            for t in timers:
                t.join()
            what = "no log" if interval is None else f"log every {interval:g} s"
            for p in programs:
                used = p.cpu() - cpu0[p.label]
                now = p.threads_cpu()
                top = sorted(((now[k] - threads0[p.label].get(k, 0.0), k) for k in now), reverse=True)[:3]
                print(f"  {what:18s} {p.label:8s} scans {p.scans_since(start_ms):3d}  "
                      f"processor {used:6.2f} s ({100 * used / seconds:5.1f} %)  busiest: "
                      + ", ".join(f"{k} {v:.2f}" for v, k in top))
                print(f"  {'':18s} {p.label:8s} {spread(took[p.label])}")
            wait_settled(programs, files)
            time.sleep(3)

        for kind in ("folders", "files"):
            live0 = {p.label: p.live_cpu() for p in programs}
            base = os.path.join(docs, f"new-{kind}")
            os.makedirs(base)
            for k in range(folders):
                if kind == "folders":
                    os.makedirs(os.path.join(base, f"f{k}"))
                    path = os.path.join(base, f"f{k}", "a.txt")
                else:
                    path = os.path.join(base, f"a{k}.txt")
                with open(path, "w") as f:
                    f.write(f"new {kind} {k}\n")
            wait_settled(programs, files + folders * (2 if kind == "files" else 1))
            time.sleep(3)
            for p in programs:
                print(f"  {folders} new {kind:7s} {p.label:8s} qv-live processor "
                      f"{p.live_cpu() - live0[p.label]:6.3f} s")
        return 0
    finally:
        for p in programs:
            p.end()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
