"""How the service finds and judges its relay configuration, seen through the status record and the
console's pairing routes."""
import json
import shutil
import subprocess
import time

import pytest

from conftest import BIN, wait_until
from conftest import Console

UNREADABLE = "连接服务配置无法读取，尚未连接"
UNUSABLE = "安全连接身份或配置无法读取，尚未连接；请重新启用组件并完成系统授权"
NOT_READY = "连接服务尚未就绪，未建立手机授权"


def write_relay(home, text):
    home.host.mkdir(parents=True, exist_ok=True)
    (home.host / "relay.json").write_text(text)


def test_without_configuration_no_relay_and_no_error(home, service):
    record = home.control("status")
    assert record["relayConfigured"] is False and "connectionError" not in record
    assert record["devices"] == [] and record["pairings"] == []
    assert Console(home).post("/api/pairings") == (409, {"error": NOT_READY})


@pytest.mark.parametrize("text, error", [
    ("{not json", UNREADABLE),
    ("", UNREADABLE),
    ("[]", UNUSABLE),
    ("{}", UNUSABLE),
    ('{"origin": 5}', UNUSABLE),
])
def test_unusable_configuration_is_shown_and_the_host_keeps_running(home, text, error):
    write_relay(home, text)
    home.start_service()
    record = home.control("status")
    assert record["relayConfigured"] is True and record["connectionError"] == error
    assert record["relayReady"] is False and record["devices"] == [] and record["pairings"] == []
    assert Console(home).post("/api/pairings/x/approve") == (409, {"error": NOT_READY})


@pytest.mark.parametrize("origin", ["http://relay.example", "https://relay.example/v2", "https://u@relay.example",
                                    "https://relay.example/?a=1", "https://relay.example/#f"])
def test_refused_origin_leaves_the_host_unconnected(home, secrets, origin):
    write_relay(home, json.dumps({"origin": origin}))
    home.start_service()
    record = home.control("status")
    assert record["relayConfigured"] is True and record["connectionError"] == UNUSABLE


def test_host_folder_configuration_wins_over_the_shipped_one(home, tmp_path):
    # A copy of the program with a shipped configuration beside it (the resource folder).
    folder = tmp_path / "bin"
    (folder / "web").mkdir(parents=True)
    shutil.copy2(BIN, folder / "velmora")
    shutil.copy2(BIN.parent / "web" / "index.html", folder / "web" / "index.html")
    (folder / "release_relay.json").write_text("[]")

    def status_with(program):
        p = subprocess.Popen([str(program), "run", "--no-browser"], env=home.env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        home.processes.append(p)
        record = wait_until(lambda: _status(home), timeout=30)
        home.control("stop")
        p.wait(15)
        return record

    assert status_with(folder / "velmora")["connectionError"] == UNUSABLE
    write_relay(home, "{not json")
    assert status_with(folder / "velmora")["connectionError"] == UNREADABLE


def _status(home):
    try:
        return home.control("status")
    except OSError:
        return None


def test_unreachable_relay_is_recorded_and_pairing_refused(home, secrets):
    # Nothing listens on port 9 of loopback.
    write_relay(home, json.dumps({"origin": "https://localhost:9/"}))
    home.start_service()
    record = wait_until(lambda: (lambda r: r if "relayError" in r else None)(home.control("status")), timeout=15)
    assert record["relayConfigured"] is True and record["relayReady"] is False
    assert "connectionError" not in record
    assert Console(home).post("/api/pairings") == (409, {"error": "Desktop or relay disconnected"})
