#!/usr/bin/python3
"""Writes hostile Office documents into the folder given as the only argument: small files whose parts
expand into floods of elements, for the preview's tests and benchmark.

- entity-flood.docx: word/document.xml declares one entity of 45 empty paragraphs and names it
  900,000 times (3.6 MB of XML; about 3 KB on disk).
- entity-flood-nested.docx: the same references inside one outer paragraph.
- element-flood.docx: 20 MB of empty paragraphs, no document type.
- nested-flood.docx: 1,800,000 paragraphs each opened inside the one before.
- long-token.docx: one start tag with a 16 MB attribute.
- string-flood.xlsx: 4,000,000 empty shared strings and a sheet that names the last one.
"""
import os
import sys
import zipfile

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
S = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
PARAGRAPHS = "<w:p></w:p>" * 45
REFERENCES = "&e;\n" * 900000

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def save(name, parts):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for part, body in parts.items():
            z.writestr(part, body)


def word(body, doctype=""):
    return {"word/document.xml": '<?xml version="1.0"?>' + doctype + "<w:document " + W + "><w:body>" + body
            + "</w:body></w:document>"}


declaration = '<!DOCTYPE w:document [<!ENTITY e "' + PARAGRAPHS + '">]>'
save("entity-flood.docx", word(REFERENCES, declaration))
save("entity-flood-nested.docx", word("<w:p>" + REFERENCES + "</w:p>", declaration))
save("element-flood.docx", word("<w:p></w:p>" * 1900000))
save("nested-flood.docx", word("<w:p>" * 1800000 + "</w:p>" * 1800000))
save("long-token.docx", word('<w:p w:x="' + "a" * (16 * 1024 * 1024) + '"/>'))
save("string-flood.xlsx", {
    "xl/sharedStrings.xml": '<sst xmlns="' + S + '">' + "<si/>" * 4000000 + "</sst>",
    "xl/worksheets/sheet1.xml": '<worksheet xmlns="' + S + '"><sheetData><row><c t="s"><v>3999999</v></c></row>'
                                "</sheetData></worksheet>",
})
