#!/usr/bin/python3
"""Build the embedding model's word table from python3-jieba and the English table.

Run at build time: build_lexicon.py JIEBA_DIR EN_TABLE CONTEXT_TABLE OPENCC_DIR OUTPUT

The Chinese words and their frequencies come from jieba's own dictionary
loader (the same word set the keyword index segments with); their weights are
jieba's inverse document frequencies (analyse/idf.txt), words without one
taking the table's median as jieba itself does. The English table (stems and
their weights, built from English manual pages) and the word-context table
(built by make_context.mjs from manual pages) are copied in unchanged.

The regional wordings come from OpenCC's phrase table of mainland and Taiwan
terms (TWPhrases: 文件 / 檔案, 硬盘 / 硬碟, 程序 / 程式), read with OpenCC's own
tools and both sides put in simplified characters: the model folds each
Taiwan term to the mainland one, so a question and a page that name one thing
in the two wordings share the word. A Taiwan term jieba's dictionary lacks is
added to the segmentation with its mainland term's frequency, so the route
finds it as one word.

Output: gzip-compressed UTF-8 text, written to a temporary name and renamed:
  qvlex 1
  zh TOTAL N        then N lines "word<TAB>freq<TAB>idf"
  en N              then N lines "stem<TAB>idf"
  ctx N             then N lines "key<TAB>context:weight ..."
  fold N            then N lines "regional<TAB>mainland"
"""
import gzip
import importlib
import os
import subprocess
import sys
import tempfile


def read_table(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                rows.append(line)
    return rows


def regional_folds(opencc_dir):
    """Taiwan term -> its mainland terms, all in simplified characters."""
    with tempfile.TemporaryDirectory() as tmp:
        text_path = os.path.join(tmp, "TWPhrases.txt")
        subprocess.run(["opencc_dict", "-i", os.path.join(opencc_dir, "TWPhrases.ocd2"), "-o", text_path,
                        "-f", "ocd2", "-t", "text"], check=True)
        with open(text_path, encoding="utf-8") as f:
            traditional = f.read()
    simplified = subprocess.run(["opencc", "-c", os.path.join(opencc_dir, "t2s.json")], input=traditional,
                                capture_output=True, text=True, check=True).stdout
    pairs = []
    for line in simplified.split("\n"):
        parts = line.split("\t")
        if len(parts) == 2:
            pairs += [(parts[0].strip().lower(), regional.lower()) for regional in parts[1].split()]
    # A word the mainland uses itself is never folded away, even where Taiwan
    # uses it for something else (文件 is a mainland word and Taiwan's 文档).
    mainland_terms = {mainland for mainland, _ in pairs}
    folds = {}
    for mainland, regional in pairs:
        # Only Chinese terms: the model cuts Latin letters into words of their own.
        if regional not in mainland_terms and all("\u4e00" <= c <= "\u9fff" for c in regional + mainland):
            folds.setdefault(regional, []).append(mainland)
    return folds


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: build_lexicon.py JIEBA_DIR EN_TABLE CONTEXT_TABLE OPENCC_DIR OUTPUT")
    pkg_dir, en_path, ctx_path, opencc_dir, out_path = sys.argv[1:]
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
    # Where several mainland terms share one Taiwan term (缺省, 默认 / 預設),
    # the most frequent one is what the pages of a mainland library say.
    folds = sorted((regional, max(terms, key=lambda t: (merged.get(t, (0, 0))[0], t)))
                   for regional, terms in regional_folds(opencc_dir).items())
    for regional, mainland in folds:
        if regional not in merged and mainland in merged:
            merged[regional] = merged[mainland]
    words = sorted(merged.items())
    en = read_table(en_path)
    ctx = read_table(ctx_path)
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
        out.write("ctx %d\n" % len(ctx))
        for line in ctx:
            out.write(line + "\n")
        out.write("fold %d\n" % len(folds))
        for regional, mainland in folds:
            out.write("%s\t%s\n" % (regional, mainland))
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
