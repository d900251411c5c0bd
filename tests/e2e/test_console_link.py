"""The console link on its way to the browser: the opener is given a private page in the host folder, never
the link itself, whose capability any local user could read from the process table."""
import http.client
import json
import os
import re
import stat

import pytest

from conftest import wait_until


def opener_stand_in(home, status=0):
    """A stand-in xdg-open for the test build: records its arguments as a JSON line and ends with `status`."""
    stand_ins = home.path / "stand-ins"
    stand_ins.mkdir(exist_ok=True)
    calls = home.path / "opener-calls.jsonl"
    script = stand_ins / "xdg-open"
    script.write_text("#!/usr/bin/python3\nimport json, sys\nwith open(%r, 'a') as f:\n"
                      "    f.write(json.dumps(sys.argv[1:]) + '\\n')\nsys.exit(%d)\n" % (str(calls), status))
    script.chmod(0o755)
    home.extra_env["VELMORA_TEST_COMMANDS"] = str(stand_ins)
    return calls


def bootstrap(link):
    """POST /api/bootstrap with the link's capability: the HTTP status."""
    origin, capability = link.split("/#bootstrap=")
    port = int(origin.rsplit(":", 1)[1])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", "/api/bootstrap", body=json.dumps({"capability": capability}),
                      headers={"Host": "127.0.0.1:%d" % port, "Origin": origin, "Content-Type": "application/json"})
        return conn.getresponse().status
    finally:
        conn.close()


@pytest.mark.parametrize("command", ["open", "run"])
def test_the_browser_is_given_a_private_page_that_leads_to_the_link(home, command):
    calls = opener_stand_in(home)
    if command == "open":
        r = home.velmora("open")
        assert r.returncode == 0, r.stderr
        assert "bootstrap" not in r.stdout  # opened, so not printed
    else:
        home.spawn("run")  # in the foreground: the service opens its own first link
        # The stand-in creates the file before it writes its line: wait for the whole line.
        wait_until(lambda: calls.exists() and calls.read_text().endswith("\n"), timeout=30)
    page = home.host / "console-link.html"
    # One call, whose only argument names the page: no capability on any command line.
    assert [json.loads(line) for line in calls.read_text().splitlines()] == [[page.as_uri()]]
    assert stat.S_IMODE(os.stat(page).st_mode) == 0o600
    text = page.read_text()
    link = re.search(r'<meta http-equiv="refresh" content="0;url=([^"]+)">', text).group(1)
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/#bootstrap=[A-Za-z0-9_-]{43}", link), link
    assert '<a href="%s">' % link in text
    # The page leads to the live link: its capability opens a console session, once.
    assert bootstrap(link) == 200
    assert bootstrap(link) == 401


def test_without_a_browser_the_link_is_printed_and_no_page_stays(home, service):
    calls = opener_stand_in(home, status=3)
    r = home.velmora("open")
    assert r.returncode == 0, r.stderr
    link = r.stdout.strip().splitlines()[-1]
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/#bootstrap=[A-Za-z0-9_-]{43}", link), r.stdout
    assert [json.loads(line) for line in calls.read_text().splitlines()] == [
        [(home.host / "console-link.html").as_uri()]]
    assert not (home.host / "console-link.html").exists()
    assert bootstrap(link) == 200
