"""Projects end to end: the built host with the real desktop app server on the shared desktop.sock, the
test relay and the phone simulator. The test plays the desktop app's part of writing its global state
file; the host's open command is a stand-in xdg-open that records what it was asked to open."""
import json
import os
import stat
import time

import pytest

from conftest import CODEX, DesktopClient, DesktopServer, start_relay_service, wait_until
from test_relay_pairing import Host, pair_device, start_session, stop_cleanly


@pytest.fixture
def shared_desktop(home):
    """The shared desktop app server on desktop.sock in the base folder: the phone sessions' endpoint and
    the one the folder trust conversation talks to."""
    if not CODEX.exists():
        pytest.skip("desktop app server not installed (scripts/setup installs it)")
    home.base.mkdir(parents=True, exist_ok=True)
    d = DesktopServer(home, home.base / "desktop.sock")
    try:
        yield d
    finally:
        d.stop()


@pytest.fixture
def opener(home):
    """A stand-in xdg-open first on the service's PATH: appends its arguments as a JSON line to a file."""
    folder = home.path / "fake-bin"
    folder.mkdir()
    calls = home.path / "opened.jsonl"
    script = folder / "xdg-open"
    script.write_text("#!/usr/bin/python3\nimport json, sys\n"
                      "with open(%r, 'a') as f:\n    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" % str(calls))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    home.extra_env["PATH"] = str(folder) + os.pathsep + os.environ.get("PATH", "")

    def opened():
        if not calls.exists():
            return []
        return [json.loads(line) for line in calls.read_text().splitlines()]
    return opened


@pytest.fixture
def host(home, secrets, relay, shared_desktop, opener):
    p, console, host_id = start_relay_service(home, relay)
    h = Host(p, console, host_id)
    yield h
    assert h.process.poll() is None, h.process.communicate()
    stop_cleanly(h.process)


def write_state(home, state):
    codex = home.path / ".codex"
    codex.mkdir(exist_ok=True)
    path = codex / ".codex-global-state.json"
    tmp = codex / "state.tmp"
    tmp.write_text(json.dumps(state, ensure_ascii=False))
    tmp.replace(path)


def server_project(home, root):
    """Registers a project with the real desktop app server, as the desktop app does, and returns its id."""
    client = DesktopClient(home.base / "desktop.sock")
    try:
        client.call("initialize", {"clientInfo": {"name": "velmora-test", "version": "1"},
                                   "capabilities": {"experimentalApi": True}})
        client.notify("initialized")
        reply = client.call("project/create", {"idempotencyKey": "test-" + root.name, "name": root.name,
                                               "roots": [{"path": str(root)}]})
        return reply["result"]["project"]["id"]
    finally:
        client.close()


def paired_device(home, relay, host, phone):
    offer, device_id, credential = pair_device(home, relay, host.console, phone)
    device = phone.device(offer, device_id, credential)
    start_session(device)
    return device


def test_projects_threads_folders_and_creation(home, relay, host, phone, opener):
    work = home.path / "work"
    (work / "alpha").mkdir(parents=True)
    (work / "Beta").mkdir()
    (work / "gamma").mkdir()
    (work / ".hidden").mkdir()
    (work / "notes.txt").write_text("x")
    existing = work / "alpha"
    host_key = "local:" + str(home.path / ".codex")
    server_a = server_project(home, existing)
    state = {
        "local-projects": {
            "la": {"id": "a", "rootPaths": [str(existing)], "name": "alpha"},
            "lb": {"id": "b", "rootPaths": [str(work / "Beta")]},
            "lc": {"id": "c", "rootPaths": []},
        },
        "project-order": ["b", "a"],
        "thread-project-assignments": {"t-1": "a"},
        "pinned-project-ids": ["a"],
        "app-server-project-id-by-legacy-project-id-by-host": {host_key: {"a": server_a}},
    }
    write_state(home, state)
    device = paired_device(home, relay, host, phone)

    listed = device.call("mobile/projects/list")["result"]
    assert [p["id"] for p in listed["projects"]] == ["b", "a", "c"]
    assert listed["projects"][1] == state["local-projects"]["la"]
    assert listed["order"] == ["b", "a"] and listed["assignments"] == {"t-1": "a"}
    assert listed["threadOrder"] == {} and listed["pinnedProjects"] == ["a"] and listed["pinnedThreads"] == []
    assert listed["serverProjectIds"] == {"a": server_a}

    # A thread in a project: the real server starts it in the project's folder.
    started = device.call("mobile/thread/start", {"projectId": "la", "cwd": "/elsewhere"})
    assert started["result"]["thread"]["cwd"] == str(existing), started
    assert started["result"]["thread"].get("projectId", server_a) == server_a, started
    refused = device.call("mobile/thread/start", {"projectId": "lb"})
    assert refused["error"] == {"code": -32602, "message": "桌面项目尚未同步完成，请稍后重试"}

    folders = device.call("mobile/folders/list", {"path": str(work)})["result"]
    assert folders["path"] == str(work) and folders["parent"] == str(home.path)
    assert [f["name"] for f in folders["folders"]] == ["alpha", "Beta", "gamma"]
    assert folders["folders"][1]["path"] == str(work / "Beta")
    assert device.call("mobile/folders/list", {"path": "work"})["result"] == {
        "status": "error", "message": "请选择 Mac 的绝对文件夹路径"}

    # Creating a project for a new folder: recorded, opened, then ready once the desktop lists it.
    new = work / "gamma"
    created = device.call("mobile/projects/create", {"path": str(new), "requestId": "phone-create-0001"})["result"]
    assert created["status"] == "pending" and created["folderTrusted"] is False, created
    assert created["name"] == "gamma" and created["path"] == str(new)
    assert opener() == [[str(new)]]
    again = device.call("mobile/projects/create", {"path": str(new), "requestId": "phone-create-0001"})["result"]
    assert again["status"] == "pending" and opener() == [[str(new)]]
    assert device.call("mobile/projects/create", {"path": str(work / "notes.txt"), "requestId": "phone-create-0002"})[
        "result"] == {"status": "error", "message": "所选路径不是文件夹"}

    state["local-projects"]["lg"] = {"id": "g", "rootPaths": [str(new)]}
    write_state(home, state)

    def ready():
        status = device.call("mobile/projects/status", {"requestId": "phone-create-0001"})["result"]
        return status if status["status"] == "ready" else None
    status = wait_until(ready, timeout=30, interval=0.2)
    assert status["project"] == {"id": "g", "rootPaths": [str(new)]}

    operations = json.loads((home.base / "project-operations.json").read_text())
    assert list(operations) == ["phone-create-0001"]
    assert list(operations["phone-create-0001"]) == ["requestId", "path", "name", "createdAt", "status",
                                                     "folderTrusted"]
    assert abs(operations["phone-create-0001"]["createdAt"] - time.time()) < 300
    assert stat.S_IMODE((home.base / "project-operations.json").stat().st_mode) == 0o600
    assert device.call("mobile/projects/removals")["result"] == {"operations": []}


def test_creation_with_folder_trust_writes_the_desktop_configuration(home, relay, host, phone, opener):
    (home.base / "folder-trust-policy.json").write_text(json.dumps({"trustSelectedFolders": True}))
    write_state(home, {})
    folder = home.path / "trusted project"
    folder.mkdir()
    device = paired_device(home, relay, host, phone)
    created = device.call("mobile/projects/create", {"path": str(folder), "requestId": "trust-request-1"})["result"]
    assert created["status"] == "pending" and created["folderTrusted"] is True, created
    assert created["message"] == "文件夹已信任，等待 Mac 完成创建并同步。"
    config = (home.path / ".codex" / "config.toml").read_text()
    assert '[projects."%s"]' % folder in config and 'trust_level = "trusted"' in config, config
    assert opener() == [[str(folder)]]


def test_bad_state_file_ends_only_the_session(home, relay, host, phone):
    write_state(home, {})
    device = paired_device(home, relay, host, phone)
    (home.path / ".codex" / ".codex-global-state.json").write_text("{not json")
    device.request("mobile/projects/list")
    device.wait_closed()
    # The service goes on.
    assert home.control("status")["connected"] is True
