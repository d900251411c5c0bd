#!/usr/bin/python3
"""Writes the files the preview tests read into the folder given as the only argument.

Office documents come from real producers (python-docx, openpyxl); archives from Python's zipfile and
Info-ZIP's `zip`. Damaged and hostile archives start from real ones and are then edited byte-wise.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import zipfile

import docx
import openpyxl

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def path(name):
    return os.path.join(out, name)


# Word: paragraphs, an empty one, markup that needs escaping, Chinese text, a table.
d = docx.Document()
d.add_paragraph("第一段 <b> & \"quotes\" 'single'")
d.add_paragraph("")
p = d.add_paragraph("Bold ")
p.add_run("run").bold = True
p.add_run(" joined")
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = "cell A"
t.cell(0, 1).text = "cell B"
d.save(path("report.docx"))

# Excel: two sheets made as sheet1 and sheet2, texts (openpyxl writes them as inline strings) and
# numbers; and a workbook with ten sheets so that sheet10.xml sorts after sheet2.xml.
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws.append(["名称", "count", "note"])
ws.append(["apple", 3, "a<b"])
ws.append(["pear", 4.5, None])
ws2 = wb.create_sheet("Other")
ws2["A1"] = "second sheet"
wb.save(path("table.xlsx"))

wb = openpyxl.Workbook()
wb.active["A1"] = "sheet one"
for i in range(2, 11):
    wb.create_sheet(f"S{i}")["A1"] = f"sheet {i}"
wb.save(path("ten.xlsx"))


def rewrite(src, dst, change):
    """Copies the archive src to dst, passing each (name, bytes) through change (None drops it)."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = change(info.filename, zin.read(info.filename))
            if data is not None:
                zout.writestr(info.filename, data)


# A workbook whose first cell refers to a shared string that does not exist.
FIRST_CELL = b'<c r="A1" t="inlineStr"><is><t>&#21517;&#31216;</t></is></c>'


def bad_index(name, data):
    if name == "xl/worksheets/sheet1.xml":
        assert FIRST_CELL in data
        return data.replace(FIRST_CELL, b'<c r="A1" t="s"><v>99</v></c>', 1)
    return data


rewrite(path("table.xlsx"), path("bad-index.xlsx"), bad_index)


def not_a_number(name, data):
    if name == "xl/worksheets/sheet1.xml":
        return data.replace(FIRST_CELL, b'<c r="A1" t="s"><v>x1</v></c>', 1)
    return data


rewrite(path("table.xlsx"), path("bad-number.xlsx"), not_a_number)


# Malformed XML in a Word document.
def broken(name, data):
    if name == "word/document.xml":
        return data.replace(b"</w:body>", b"</w:bod>", 1)
    return data


rewrite(path("report.docx"), path("broken.docx"), broken)

# Entity expansion: a billion laughs inside a Word paragraph.
laughs = ['<!ENTITY l0 "lol">'] + [f'<!ENTITY l{i} "{("&l%d;" % (i - 1)) * 10}">' for i in range(1, 10)]
bomb_doc = ('<?xml version="1.0"?><!DOCTYPE d [' + "".join(laughs) + ']>'
            '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
            '<w:body><w:p><w:r><w:t>&l9;</w:t></w:r></w:p></w:body></w:document>')
rewrite(path("report.docx"), path("laughs.docx"),
        lambda n, b: bomb_doc.encode() if n == "word/document.xml" else b)

# A workbook that is small on disk but expands past 20 MiB.
big_sheet = (b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
             + b" " * (21 * 1024 * 1024) + b"</sheetData></worksheet>")
rewrite(path("table.xlsx"), path("expands.xlsx"),
        lambda n, b: big_sheet if n == "xl/worksheets/sheet1.xml" else b)

# An encrypted entry (Info-ZIP's zip -P) inside a Word document.
work = path("encrypted-work")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
with zipfile.ZipFile(path("report.docx")) as z:
    z.extractall(work)
subprocess.run(["zip", "-q", "-r", "-P", "secret", os.path.abspath(path("encrypted.docx")), "."], cwd=work, check=True)
subprocess.run(["zip", "-q", "-r", os.path.abspath(path("encrypted.zip")), "."], cwd=work, check=True)
shutil.rmtree(work)

# Archives: names in Chinese, made by zipfile and by Info-ZIP's zip.
with zipfile.ZipFile(path("mixed.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", "hello")
    z.writestr("文件夹/说明.md", "说明" * 1000)
    z.writestr("empty/", "")
    z.writestr("big.bin", b"\0" * 12345678901 if False else b"\0" * 1234567)
work = path("zip-work")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "目录"))
with open(os.path.join(work, "目录", "中文名.txt"), "w") as f:
    f.write("内容\n")
with open(os.path.join(work, "plain.txt"), "w") as f:
    f.write("x" * 5)
subprocess.run(["zip", "-q", "-r", "-X", os.path.abspath(path("infozip.zip")), "plain.txt", "目录"], cwd=work, check=True)
shutil.rmtree(work)

with zipfile.ZipFile(path("many.zip"), "w") as z:
    for i in range(2500):
        z.writestr(f"f{i:04}.txt", str(i))

# A ZIP bomb by its directory: small archive, entries declaring huge sizes.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("word/document.xml", b"<w:document xmlns:w='x'/>")
data = bytearray(buf.getvalue())
# Local header: uncompressed size at offset 22; central header: at 24 from its signature.
struct.pack_into("<I", data, 22, 0xFFFFFFF0)
cd = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, cd + 24, 0xFFFFFFF0)
open(path("declared-huge.docx"), "wb").write(data)
open(path("declared-huge.zip"), "wb").write(data)

# An entry whose recorded size is smaller than what its data expands to.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("word/document.xml",
               b"<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'><w:body><w:p><w:r><w:t>"
               + b"A" * 500000 + b"</w:t></w:r></w:p></w:body></w:document>")
data = bytearray(buf.getvalue())
struct.pack_into("<I", data, 22, 1000)
cd = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, cd + 24, 1000)
open(path("understated.docx"), "wb").write(data)

# A truncated central directory.
good = open(path("mixed.zip"), "rb").read()
cd = good.find(b"PK\x01\x02")
open(path("truncated.zip"), "wb").write(good[: cd + 30] + good[-22:])
open(path("cut.zip"), "wb").write(good[: len(good) - 10])
