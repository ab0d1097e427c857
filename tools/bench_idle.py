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
import os
import subprocess
import sys
import tempfile
import time

from bench_program import cpu_seconds, parse_args, start_watching, wait_settled, write_notes

GOAL_PERCENT = 0.5


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main(argv):
    parsed = parse_args(argv, {"seconds": 120, "files": 400})
    if parsed is None:
        print(__doc__, file=sys.stderr)
        return 2
    (opts, named) = parsed
    seconds, files = opts["seconds"], opts["files"]

    root = tempfile.mkdtemp(prefix="bench-idle-")
    docs = os.path.join(root, "docs")
    write_notes(docs, files, 50, "idle costs")

    programs = []
    try:
        programs = start_watching(named, root, docs)
        try:
            wait_settled(programs, files, limit=600)
        except RuntimeError as e:
            print(f"{e}: indexing did not finish", file=sys.stderr)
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
