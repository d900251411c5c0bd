"""What the service's children inherit: only standard input, output and error, whatever sockets the
service holds at the time (console listener and connections, control socket, relay connection). The
children are the test build's command stand-ins, which list their own open descriptors."""
import json
import os
import signal

import pytest

from conftest import Console, use_relay, wait_until

# Lists the descriptors open in the stand-in (none of its own are open yet) into <name>.fds beside it.
LISTING_STAND_IN = """#!/usr/bin/python3
import json, os, sys
limit = min(os.sysconf("SC_OPEN_MAX"), 65536)
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
found = [fd for fd in range(limit) if is_open(fd)]
with open(sys.argv[0] + ".fds", "a") as out:
    out.write(json.dumps(found) + "\\n")
"""


@pytest.fixture
def stand_ins(home):
    folder = home.path / "stand-ins"
    folder.mkdir()
    for name in ("systemctl", "xdg-open"):
        program = folder / name
        program.write_text(LISTING_STAND_IN)
        program.chmod(0o755)
    home.extra_env["VELMORA_TEST_COMMANDS"] = str(folder)
    return folder


def listings(folder, name):
    f = folder / (name + ".fds")
    return [json.loads(line) for line in f.read_text().splitlines()] if f.exists() else []


def test_the_switch_off_command_inherits_only_standard_descriptors(home, secrets, relay, stand_ins):
    """The login agent's command, run by the service while it holds its relay connection, its console
    listener and the console connection that asked for the switch-off."""
    use_relay(home, relay)
    p = home.start_service()
    wait_until(lambda: home.control("status")["relayReady"], timeout=30, interval=0.1)
    console = Console(home)
    assert console.post("/api/uninstall") == (200, {"stopping": True})
    assert p.wait(30) == 0
    found = listings(stand_ins, "systemctl")
    assert found and all(fds == [0, 1, 2] for fds in found), found


def test_the_browser_opener_inherits_only_standard_descriptors(home, stand_ins):
    if not os.access("/usr/bin/xdg-open", os.X_OK) and not os.access("/usr/local/bin/xdg-open", os.X_OK):
        pytest.skip("no xdg-open: the service prints the console link instead")
    p = home.spawn("run")
    wait_until(lambda: listings(stand_ins, "xdg-open"), timeout=30)
    assert listings(stand_ins, "xdg-open") == [[0, 1, 2]]
    p.send_signal(signal.SIGTERM)
    assert p.wait(30) == 0
