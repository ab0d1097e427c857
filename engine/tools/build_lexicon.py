#!/usr/bin/python3
"""Build the embedding model's word table from python3-jieba and the English table.

Run at build time: build_lexicon.py JIEBA_DIR EN_TABLE OUTPUT

The Chinese words and their frequencies come from jieba's own dictionary
loader (the same word set the keyword index segments with); their weights are
jieba's inverse document frequencies (analyse/idf.txt), words without one
taking the table's median as jieba itself does. The English table (stems and
their weights, built from English manual pages) is copied in unchanged.

Output: gzip-compressed UTF-8 text, written to a temporary name and renamed:
  qvlex 1
  zh TOTAL N        then N lines "word<TAB>freq<TAB>idf"
  en N              then N lines "stem<TAB>idf"
"""
import gzip
import importlib
import os
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: build_lexicon.py JIEBA_DIR EN_TABLE OUTPUT")
    pkg_dir, en_path, out_path = sys.argv[1:]
    sys.path.insert(0, os.path.dirname(os.path.abspath(pkg_dir)))
    jieba = importlib.import_module(os.path.basename(os.path.abspath(pkg_dir)))
    with open(os.path.join(pkg_dir, "dict.txt"), "rb") as f:
        freq, total = jieba.Tokenizer.gen_pfdict(f)
    idf = {}
    with open(os.path.join(pkg_dir, "analyse", "idf.txt"), encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                idf[parts[0]] = float(parts[1])
    values = sorted(idf.values())
    median = values[len(values) // 2]
    # The model reads lower-cased text: entries that differ only in case merge.
    merged = {}
    for w, n in freq.items():
        if n > 0 and not any(c in " \t\r\n" for c in w):
            key = w.lower()
            f0, i0 = merged.get(key, (0, None))
            weight = idf.get(w, median)
            merged[key] = (f0 + n, weight if i0 is None else min(i0, weight))
    words = sorted(merged.items())
    en = []
    with open(en_path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                en.append(line)
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    tmp = out_path + ".tmp%d" % os.getpid()
    with gzip.open(tmp, "wt", encoding="utf-8", newline="\n", compresslevel=9) as out:
        out.write("qvlex 1\n")
        out.write("zh %d %d\n" % (total, len(words)))
        for w, (n, weight) in words:
            out.write("%s\t%d\t%.2f\n" % (w, n, weight))
        out.write("en %d\n" % len(en))
        for line in en:
            out.write(line + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
