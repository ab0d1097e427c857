#!/usr/bin/env python3
"""Generates a benchmark corpus for tools/qv-parse: text PDFs (compressed content
streams, several pages each), large DOCX documents and large XLSX workbooks.
Deterministic for a given seed.

    make_corpus.py OUT_DIR [--pdfs N] [--pages N] [--docx N] [--xlsx N]
"""
import argparse
import io
import os
import random
import zipfile
import zlib

WORDS = ("budget review quarterly report meeting project schedule customer contract invoice supplier "
         "delivery quality analysis summary revenue forecast design software release testing team "
         "planning document archive storage network service policy update training office notes").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def pdf_bytes(rng, pages, lines_per_page=45):
    objects = []
    objects.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    kids = " ".join("%d 0 R" % (4 + 2 * i) for i in range(pages))
    objects.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages)).encode())
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    for i in range(pages):
        objects.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>"
                        " /Contents %d 0 R >>" % (5 + 2 * i)).encode())
        body = ["BT /F1 10 Tf 50 750 Td 14 TL"]
        for _ in range(lines_per_page):
            body.append("(%s) '" % sentence(rng, 12))
        body.append("ET")
        data = zlib.compress("\n".join(body).encode("latin-1"))
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")
    out = io.BytesIO()
    out.write(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % n + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for off in offsets:
        out.write(b"%010d 00000 n \n" % off)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
    return out.getvalue()


def docx_bytes(rng, paragraphs):
    body = []
    for i in range(paragraphs):
        if i % 50 == 49:
            body.append("<w:tbl>" + "".join(
                "<w:tr>" + "".join("<w:tc><w:p><w:r><w:t>%s</w:t></w:r></w:p></w:tc>" % sentence(rng, 2)
                                   for _ in range(4)) + "</w:tr>" for _ in range(5)) + "</w:tbl>")
        body.append('<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>%s</w:t></w:r>'
                    '<w:r><w:t xml:space="preserve"> %s</w:t></w:r></w:p>' % (sentence(rng, 4), sentence(rng, 30)))
    doc = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document '
           'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>%s</w:body></w:document>'
           % "".join(body))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("word/document.xml", doc)
        z.writestr("docProps/core.xml", '<cp:coreProperties xmlns:cp="c" xmlns:dc="d"><dc:title>Report</dc:title>'
                                        '<dc:creator>Bench</dc:creator></cp:coreProperties>')
    return buf.getvalue()


def xlsx_bytes(rng, rows, cols=6):
    strings = [sentence(rng, 3) for _ in range(2000)]
    sst = "<sst>%s</sst>" % "".join("<si><t>%s</t></si>" % s for s in strings)
    out = []
    for r in range(1, rows + 1):
        cells = []
        for c in range(cols):
            ref = "%s%d" % (chr(65 + c), r)
            if c % 3 == 0:
                cells.append('<c r="%s" t="s"><v>%d</v></c>' % (ref, rng.randrange(len(strings))))
            elif c % 3 == 1:
                cells.append('<c r="%s"><v>%.4f</v></c>' % (ref, rng.random() * 10000))
            else:
                cells.append('<c r="%s"><v>%d</v></c>' % (ref, rng.randrange(100000)))
        out.append('<row r="%d">%s</row>' % (r, "".join(cells)))
    sheet = "<worksheet><sheetData>%s</sheetData></worksheet>" % "".join(out)
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/workbook.xml", '<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/>'
                                      '</sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships xmlns="x"><Relationship Id="rId1" Type="%s/worksheet" '
                   'Target="worksheets/sheet1.xml"/></Relationships>' % rel)
        z.writestr("xl/sharedStrings.xml", sst)
        z.writestr("xl/worksheets/sheet1.xml", sheet)
    return buf.getvalue()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--pdfs", type=int, default=40)
    ap.add_argument("--pages", type=int, default=25)
    ap.add_argument("--docx", type=int, default=10)
    ap.add_argument("--xlsx", type=int, default=10)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    for kind in ("pdf", "docx", "xlsx"):
        os.makedirs(os.path.join(a.out, kind), exist_ok=True)
    for i in range(a.pdfs):
        with open(os.path.join(a.out, "pdf", "doc%03d.pdf" % i), "wb") as f:
            f.write(pdf_bytes(rng, a.pages))
    for i in range(a.docx):
        with open(os.path.join(a.out, "docx", "doc%03d.docx" % i), "wb") as f:
            f.write(docx_bytes(rng, 4000))
    for i in range(a.xlsx):
        with open(os.path.join(a.out, "xlsx", "book%03d.xlsx" % i), "wb") as f:
            f.write(xlsx_bytes(rng, 20000))


if __name__ == "__main__":
    main()
