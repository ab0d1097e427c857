#!/usr/bin/python3
"""Convert the jieba word list and HMM tables into the segmenter's data file.

Run at build time: convert_jieba.py JIEBA_PACKAGE_DIR OUTPUT_FILE

The word frequencies are computed by jieba's own dictionary loader so that the
word set, the repeated-entry rule and the total match the reference segmenter
exactly. Floats are written with repr(), which reads back to the same double.

Output (UTF-8 text, one record per line, fields separated by one space):
  qvjieba 1
  total T
  words N            then N lines "word freq", sorted by code point
  start pB pE pM pS
  trans B E p / ... eight lines "from to p"
  emit S N           four times, then N lines "char p"
"""
import importlib
import os
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: convert_jieba.py JIEBA_DIR OUTPUT")
    pkg_dir, out_path = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.dirname(os.path.abspath(pkg_dir)))
    jieba = importlib.import_module(os.path.basename(os.path.abspath(pkg_dir)))
    finalseg = importlib.import_module(jieba.__name__ + ".finalseg")

    with open(os.path.join(pkg_dir, "dict.txt"), "rb") as f:
        freq, total = jieba.Tokenizer.gen_pfdict(f)

    # Entries with a frequency are words; entries of frequency 0 are only
    # needed when they are not already a prefix of some word.
    prefixes = set()
    for w, n in freq.items():
        if n:
            for i in range(1, len(w)):
                prefixes.add(w[:i])
    entries = sorted((w, n) for w, n in freq.items() if n or w not in prefixes)
    for w, _ in entries:
        if not w or any(c in " \n\r\t" for c in w):
            sys.exit("unexpected dictionary word %r" % w)

    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as out:
        out.write("qvjieba 1\n")
        out.write("total %d\n" % total)
        out.write("words %d\n" % len(entries))
        for w, n in entries:
            out.write("%s %d\n" % (w, n))
        sp = finalseg.start_P
        out.write("start %s %s %s %s\n" % tuple(repr(float(sp[s])) for s in "BEMS"))
        tp = finalseg.trans_P
        for a in "BEMS":
            for b in sorted(tp[a]):
                out.write("trans %s %s %s\n" % (a, b, repr(float(tp[a][b]))))
        ep = finalseg.emit_P
        for s in "BEMS":
            items = sorted(ep[s].items())
            out.write("emit %s %d\n" % (s, len(items)))
            for ch, p in items:
                if len(ch) != 1 or ch in " \n\r\t":
                    sys.exit("unexpected emission key %r" % ch)
                out.write("%s %s\n" % (ch, repr(float(p))))
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
