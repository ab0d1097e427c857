#!/usr/bin/env python3
"""Writes small seed inputs for the parser's fuzz targets: XML texts for the XML
target and Office packages (whole archives, and member lists for the packing
mode) for the Office target."""
import io
import os
import sys
import zipfile

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'

DOCUMENT = ('<?xml version="1.0" encoding="UTF-8"?><w:document %s><w:body>'
            '<w:p><w:r><w:t>Hello &amp; world</w:t><w:tab/><w:br w:type="page"/></w:r></w:p>'
            '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>'
            '<w:p><w:r><w:lastRenderedPageBreak/><w:t><![CDATA[x<y]]></w:t></w:r></w:p>'
            '</w:body></w:document>' % W)
CORE = ('<cp:coreProperties xmlns:cp="c" xmlns:dc="d"><dc:title> T </dc:title>'
        '<dc:creator>A</dc:creator></cp:coreProperties>')
PRESENTATION = ('<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="rId1"/>'
                '<p:sldId id="257" r:id="rId2"/></p:sldIdLst></p:presentation>')
PRES_RELS = ('<Relationships xmlns="x"><Relationship Id="rId1" Type="%s/slide" Target="slides/slide1.xml"/>'
             '<Relationship Id="rId2" Type="%s/slide" Target="/ppt/slides/slide2.xml"/></Relationships>' % (REL, REL))
SLIDE = ('<p:sld xmlns:a="a" xmlns:p="p"><a:p><a:r><a:t>Title</a:t></a:r><a:br/><a:r><a:t>x</a:t></a:r></a:p>'
         '<a:tbl><a:tr><a:tc><a:p><a:r><a:t>c1</a:t></a:r></a:p></a:tc><a:tc/></a:tr></a:tbl></p:sld>')
SLIDE_RELS = ('<Relationships xmlns="x"><Relationship Id="rId1" Type="%s/notesSlide" '
              'Target="../notesSlides/notesSlide1.xml"/></Relationships>' % REL)
NOTES = ('<p:notes xmlns:a="a" xmlns:p="p"><a:p><a:fld type="slidenum"><a:t>1</a:t></a:fld></a:p>'
         '<a:p><a:r><a:t>note</a:t></a:r></a:p></p:notes>')
WORKBOOK = ('<workbook xmlns:r="r"><sheets><sheet name="One" sheetId="1" r:id="rId1"/>'
            '<sheet name="Two" sheetId="2" r:id="rId2"/></sheets></workbook>')
WB_RELS = ('<Relationships xmlns="x"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/>'
           '<Relationship Id="rId2" Type="%s/chartsheet" Target="charts/c.xml"/></Relationships>' % (REL, REL))
SHARED = '<sst><si><t>s0</t></si><si><r><t>r</t></r><rPh><t>p</t></rPh></si><si/></sst>'
SHEET = ('<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c t="n"><v>3.50</v></c>'
         '<c t="b"><v>1</v></c><c t="inlineStr"><is><t>in</t></is></c><c t="e"><v>#N/A</v></c></row>'
         '<row><c/><c t="str"><v>a\r\nb</v></c></row></sheetData></worksheet>')

NAMES = ["word/document.xml", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
         "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/notesSlides/notesSlide1.xml",
         "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
         "xl/worksheets/sheet1.xml", "docProps/core.xml", "ppt/slides/slide2.xml"]

PACKAGES = {
    "docx": {"word/document.xml": DOCUMENT, "docProps/core.xml": CORE},
    "pptx": {"ppt/presentation.xml": PRESENTATION, "ppt/_rels/presentation.xml.rels": PRES_RELS,
             "ppt/slides/slide1.xml": SLIDE, "ppt/slides/_rels/slide1.xml.rels": SLIDE_RELS,
             "ppt/notesSlides/notesSlide1.xml": NOTES, "ppt/slides/slide2.xml": SLIDE},
    "xlsx": {"xl/workbook.xml": WORKBOOK, "xl/_rels/workbook.xml.rels": WB_RELS, "xl/sharedStrings.xml": SHARED,
             "xl/worksheets/sheet1.xml": SHEET, "docProps/core.xml": CORE},
}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_seeds.py XML_SEED_DIR OOXML_SEED_DIR")
    xml_dir, ooxml_dir = sys.argv[1], sys.argv[2]
    os.makedirs(xml_dir, exist_ok=True)
    os.makedirs(ooxml_dir, exist_ok=True)
    texts = [DOCUMENT, CORE, PRESENTATION, PRES_RELS, SLIDE, NOTES, WORKBOOK, SHARED, SHEET,
             '<?xml version="1.0"?><!-- c --><?pi x?><r a="&#x4E2D;&lt;">&#32;t</r>']
    for i, t in enumerate(texts):
        write(os.path.join(xml_dir, "seed%d.xml" % i), t.encode())
    for kind, members in PACKAGES.items():
        for method in (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED):
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", method) as z:
                for name, text in members.items():
                    z.writestr(name, text)
            write(os.path.join(ooxml_dir, "%s-%d.zip" % (kind, method)), b"\x00" + buf.getvalue())
        # Packing mode: chunks separated by NUL, each led by its name's index.
        packed = b"\x01" + b"\x00".join(bytes([NAMES.index(n)]) + t.encode() for n, t in members.items())
        write(os.path.join(ooxml_dir, "%s-members" % kind), packed)


if __name__ == "__main__":
    main()
