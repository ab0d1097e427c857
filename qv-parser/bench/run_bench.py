#!/usr/bin/env python3
"""Benchmarks the document parser with tools/qv-parse on a generated corpus.

PDF: the time to extract the text of every PDF with qv-parse, against pdftotext
(poppler-utils) on the same files, one process per file for both, in one run;
rounds are interleaved and the best round of each counts. DOCX and XLSX: the
throughput qv-parse reports, in MB of file per second (best round).

    run_bench.py BUILD_DIR [--rounds N] [--corpus DIR]

BUILD_DIR should be an optimised build without sanitizers."""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run_each(cmd_for, files):
    start = time.perf_counter()
    for f in files:
        subprocess.run(cmd_for(f), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def throughput(qv_parse, folder):
    out = subprocess.run([qv_parse, folder], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) == 6 and parts[0] in ("docx", "xlsx", "pdf"):
            return float(parts[3]), float(parts[4])
    raise RuntimeError("no throughput line in qv-parse output")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--corpus")
    a = ap.parse_args()
    qv_parse = os.path.join(a.build, "tools", "qv-parse")
    if not os.path.exists(qv_parse):
        sys.exit("qv-parse not built in %s" % a.build)
    pdftotext = shutil.which("pdftotext")
    corpus = a.corpus or os.path.join(a.build, "bench-corpus")
    if not os.path.isdir(corpus):
        subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), corpus], check=True)
    pdfs = sorted(glob.glob(os.path.join(corpus, "pdf", "*.pdf")))
    out_txt = os.path.join(corpus, "pdftotext.out")

    best_qv = best_pt = best_folder = float("inf")
    for _ in range(a.rounds):
        best_qv = min(best_qv, run_each(lambda f: [qv_parse, f], pdfs))
        if pdftotext:
            best_pt = min(best_pt, run_each(lambda f: [pdftotext, f, out_txt], pdfs))
        start = time.perf_counter()
        subprocess.run([qv_parse, os.path.join(corpus, "pdf")], check=True, stdout=subprocess.DEVNULL)
        best_folder = min(best_folder, time.perf_counter() - start)
    pages = sum(1 for _ in pdfs)
    print("PDF: %d files" % pages)
    print("  qv-parse, one process per file: %.3f s" % best_qv)
    print("  qv-parse, one process for all:  %.3f s" % best_folder)
    if pdftotext:
        print("  pdftotext, one process per file: %.3f s" % best_pt)
        print("  ratio qv-parse / pdftotext: %.2f (goal: at most 1.30)" % (best_qv / best_pt))
    else:
        print("  pdftotext not installed (package poppler-utils): no comparison")
    for kind in ("docx", "xlsx"):
        best = 0.0
        for _ in range(a.rounds):
            mb, secs = throughput(qv_parse, os.path.join(corpus, kind))
            best = max(best, mb / secs if secs else 0.0)
        print("%s: %.2f MB in files, best %.1f MB/s" % (kind.upper(), mb, best))


if __name__ == "__main__":
    main()
