"""Files through a paired phone, end to end: the built host with the real desktop app server, the test
relay and the phone simulator. The phone uploads a file in 256 KiB pieces, links it in a turn whose
user message comes back from the desktop as a thread item, previews it and what that message linked,
browses the upload folder and picks a file there."""
import base64
import hashlib
import json
import os
import subprocess
import uuid
import zipfile

from conftest import wait_until
from test_relay_pairing import host, pair_device, start_session  # noqa: F401  (host is a fixture)

PIECE = 262144


def upload(device, name, content, upload_id=None):
    upload_id = upload_id or str(uuid.uuid4()).upper()
    started = device.call("mobile/files/uploadStart", {
        "id": upload_id, "name": name, "size": len(content), "sha256": hashlib.sha256(content).hexdigest()})
    assert started["result"] == {"id": upload_id.lower(), "offset": 0}, started
    offset, result = 0, None
    while True:
        piece = content[offset:offset + PIECE]
        reply = device.call("mobile/files/uploadChunk", {
            "id": upload_id.lower(), "offset": offset, "data": base64.b64encode(piece).decode("ascii")})
        result = reply["result"]
        offset += len(piece)
        if offset >= len(content):
            return upload_id.lower(), result
        assert result == {"offset": offset}, reply


def desktop_item_with(device, needle):
    """Waits for a desktop notification whose item holds `needle` (the user message of a turn)."""
    return device.wait_notification(
        lambda m: m.get("method", "").startswith("item/") and needle in json.dumps(m, ensure_ascii=False),
        timeout=120)


def test_upload_link_preview_browse_and_select(home, relay, host, phone):  # noqa: F811
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)

    # An upload of 600 kB in 256 KiB pieces lands in the staging folder.
    content = ("第一行 upload\n" + "x" * 80 + "\n").encode() * 6000
    upload_id, done = upload(device, "笔记 notes.md", content)
    staging = home.path / "Library" / "Application Support" / "Orrinvale" / "mobile-attachments"
    stored = staging.resolve() / upload_id / "笔记 notes.md"
    assert done == {"path": str(stored), "complete": True}
    assert stored.read_bytes() == content
    assert oct(stored.stat().st_mode & 0o777) == "0o600"
    assert sorted(p.name for p in stored.parent.iterdir()) == ["笔记 notes.md"]

    # A finished upload may be read at once; the reply is chunked past 700000 bytes.
    preview = device.call("mobile/files/read", {"path": str(stored)})["result"]
    assert preview["name"] == "笔记 notes.md" and preview["mime"] == "text/markdown"
    assert preview["size"] == len(content) and base64.b64decode(preview["data"]) == content
    assert preview["text"] == content.decode()
    assert device.chunk_pieces > 0

    # A file next to it is linked only by the conversation: a turn whose text links it, echoed by the
    # desktop as the thread's user message item.
    sheet = stored.parent / "表格.xlsx"
    subprocess.run(["/usr/bin/python3", "-c",
                    "import openpyxl,sys\nwb=openpyxl.Workbook()\nwb.active.append(['名称','数量'])\n"
                    "wb.active.append(['苹果',3])\nwb.save(sys.argv[1])", str(sheet)], check=True)
    before = device.call("mobile/files/read", {"path": str(sheet)})["result"]
    assert before == {"error": "此文件没有出现在当前会话链接中，请重新打开所属会话"}
    thread = device.call("thread/start", {"cwd": str(home.path)})["result"]["thread"]
    link = "[表格](<%s>)" % sheet
    device.request("turn/start", {"threadId": thread["id"],
                                  "input": [{"type": "text", "text": "请看 %s 和 [笔记](%s)" % (link, stored)}]})
    desktop_item_with(device, str(sheet))
    office = device.call("mobile/files/read", {"path": "file://" + str(sheet).replace(" ", "%20")})["result"]
    assert office["mime"] == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
    assert office["html"] == ("<h3>sheet1.xml</h3><table><tr><td>名称</td><td>数量</td></tr>"
                              "<tr><td>苹果</td><td>3</td></tr></table>")
    assert office["note"] == "内容预览；复杂排版、图表和公式请使用原文件查看"

    # Browsing the upload folder lists what is there; a listed file may be picked, and then read.
    with zipfile.ZipFile(stored.parent / "包.zip", "w") as z:
        z.writestr("说明.txt", "hello")
    listing = device.call("mobile/files/browse", {"path": str(stored.parent)})["result"]
    assert listing["path"] == str(stored.parent) and listing["parent"] == str(staging.resolve())
    assert [e["name"] for e in listing["folders"]] == ["包.zip", "笔记 notes.md", "表格.xlsx"]
    assert all(not e["directory"] for e in listing["folders"])
    archive = stored.parent / "包.zip"
    picked = device.call("mobile/files/select", {"path": str(archive)})["result"]
    assert picked["remote"] == str(archive) and picked["local"] == "" and picked["mime"] == "application/zip"
    assert device.call("mobile/files/read", {"path": str(archive)})["result"]["text"] == "         5  说明.txt"
    # A file never shown by browse is not picked.
    refused = device.call("mobile/files/select", {"path": str(home.path / "Library")})["result"]
    assert refused == {"status": "error", "message": "请先浏览并选择此文件"}


def test_upload_refusals_and_unfinished_uploads_end_with_the_session(home, relay, host, phone):  # noqa: F811
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)
    upload_id = str(uuid.uuid4())
    content = os.urandom(PIECE + 100)
    good = {"id": upload_id, "name": "a.bin", "size": len(content), "sha256": hashlib.sha256(b"other").hexdigest()}
    for params, message in [
            (dict(good, name="../a.bin"), "文件名无效"),
            (dict(good, size=20971521), "文件超过 20 MB 或校验信息无效"),
            (dict(good, sha256=good["sha256"].upper()), "文件超过 20 MB 或校验信息无效")]:
        reply = device.call("mobile/files/uploadStart", params)
        assert reply["error"] == {"code": -32602, "message": message}, reply
    # No id: the error reply carries null.
    device.send_json({"method": "mobile/files/uploadStart", "params": good})
    assert device.next_message() == {"id": None, "error": {"code": -32602, "message": "'id'"}}
    assert device.call("mobile/files/uploadStart", good)["result"]["offset"] == 0
    folder = (home.path / "Library" / "Application Support" / "Orrinvale" / "mobile-attachments").resolve() / upload_id
    url_safe = base64.urlsafe_b64encode(b"\xfb\xff" * 10).decode()
    reply = device.call("mobile/files/uploadChunk", {"id": upload_id, "offset": 0, "data": url_safe})
    assert reply["error"]["code"] == -32602
    reply = device.call("mobile/files/uploadChunk", {"id": upload_id, "offset": 0,
                                                     "data": base64.b64encode(content[:PIECE]).decode()})
    assert reply["result"] == {"offset": PIECE}
    reply = device.call("mobile/files/uploadChunk", {"id": upload_id, "offset": 0,
                                                     "data": base64.b64encode(content[:10]).decode()})
    assert reply["error"] == {"code": -32602, "message": "附件分片顺序或大小无效"}
    reply = device.call("mobile/files/uploadChunk", {"id": upload_id, "offset": PIECE,
                                                     "data": base64.b64encode(content[PIECE:]).decode()})
    assert reply["error"] == {"code": -32602, "message": "附件校验失败"}
    assert (folder / ".upload.part").exists() and not (folder / "a.bin").exists()
    # The session ends: its unfinished upload is removed, the folder stays.
    device.close()
    wait_until(lambda: not (folder / ".upload.part").exists(), timeout=30)
    assert folder.is_dir()
