#!/usr/bin/env python3
"""Writes the passages of a library's search by meaning as JSON lines
[document id, file name, passage], documents together in the order search by
meaning reads them, for tools/meaning_failures.mjs.

    python3 tools/dump_chunks.py LIBRARY.db OUT.jsonl
"""
import json
import sqlite3
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: dump_chunks.py LIBRARY.db OUT.jsonl")
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)
    n = 0
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        for row in db.execute(
                "SELECT v.file_id, f.name, v.content FROM vec_chunk v JOIN file f ON f.id = v.file_id "
                "WHERE v.workspace_id = 'ws_personal' AND f.deleted_at IS NULL ORDER BY v.file_id, v.id"):
            out.write(json.dumps(row, ensure_ascii=False) + "\n")
            n += 1
    print("%d passages" % n)


if __name__ == "__main__":
    main()
