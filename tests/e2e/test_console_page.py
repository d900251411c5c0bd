"""The console page in a real browser against a running service: bootstrap from the link, the status
shown and kept across a reload, a second browser ending the first one's session, and the pairing
section's create button."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import HOST_VERSION, NPM_DIR, Console, start_relay_service
from test_desktop import FakeSystemctl, installed_unit, unit_file

DRIVER = Path(__file__).resolve().parent / "console_page.mjs"
CHROMIUM = Path("/usr/bin/chromium")


class PageDriver:
    """console_page.mjs: one JSON command per line in, one JSON answer per line out."""

    def __init__(self):
        env = {"VELMORA_NPM_DIR": str(NPM_DIR), "PATH": "/usr/bin:/bin", "HOME": "/tmp"}
        self.proc = subprocess.Popen(["node", str(DRIVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("page driver ended: %s" % self.proc.stderr.read())
        answer = json.loads(line)
        assert answer["ok"], answer.get("error")
        return answer["page"]

    def close(self):
        try:
            if self.proc.poll() is None:
                self.send(cmd="close")
        finally:
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def driver():
    if not CHROMIUM.exists() or shutil.which("node") is None:
        pytest.skip("chromium or node missing (scripts/setup installs them)")
    if not (NPM_DIR / "node_modules" / "playwright-core").exists():
        pytest.skip("playwright-core not installed (scripts/setup installs it)")
    d = PageDriver()
    try:
        yield d
    finally:
        d.close()


def origin_of(url):
    return url.split("/#", 1)[0]


def save_screenshot(driver, name):
    """With VELMORA_SCREENSHOTS set, keeps a desktop-width picture of the page there (the README's)."""
    folder = os.environ.get("VELMORA_SCREENSHOTS")
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)
        driver.send(cmd="screenshot", browser="A", path=str(Path(folder) / name), width=1100, height=800)


def assert_status_shown(page):
    assert page["view"] == "main", page
    fields = page["fields"]
    # A service in a test home has no desktop and no relay.
    assert fields["connected"] == "未连接"
    assert fields["reason"] == "未发现可确认的桌面实例"
    assert fields["hostVersion"] == "版本 " + HOST_VERSION
    assert fields["relayReady"] == "未配置"
    assert fields["serviceManaged"] == "手动启动"
    assert fields["autostart"] == "未开启"
    assert fields["desktopConfigured"] == "未启用"
    assert page["pairings"] == 0 and page["devices"] == 0
    # Nothing broke the page's policy or its script (refused requests are logged by the browser itself).
    problems = [m for m in page["log"] if "Failed to load resource" not in m]
    assert problems == [], problems


def test_console_page_bootstrap_reload_and_takeover(home, service, driver):
    link = home.control("open")["url"]
    origin = origin_of(link)

    page = driver.send(cmd="goto", browser="A", url=link)
    assert_status_shown(page)
    # The used link left the address bar.
    assert page["url"] == origin + "/", page["url"]

    # A reload has the cookie but no capability: the token comes back through the session.
    assert_status_shown(driver.send(cmd="reload", browser="A"))
    # The used link opened again in the same browser: bootstrap refused, the session still holds.
    page = driver.send(cmd="goto", browser="A", url=link)
    assert_status_shown(page)
    assert page["url"] == origin + "/"

    # The same used link in another browser gets no session.
    page = driver.send(cmd="goto", browser="B", url=link)
    assert page["view"] == "gone", page
    assert "请回到雁屏，重新打开管理控制台" in page["gone"]

    # A fresh link in the other browser takes the console over; the first page learns it at its next refresh.
    second = home.control("open")["url"]
    assert_status_shown(driver.send(cmd="goto", browser="B", url=second))
    page = driver.send(cmd="wait_view", browser="A", view="gone", timeout_ms=15000)
    assert "请回到雁屏，重新打开管理控制台" in page["gone"]
    assert "Open configuration from Velmora" in page["gone"]
    # And a reload there does not bring it back.
    page = driver.send(cmd="reload", browser="A")
    assert page["view"] == "gone", page


def test_console_page_shows_the_doctor_report_and_runs_it_again(home, service, driver):
    driver.send(cmd="goto", browser="A", url=home.control("open")["url"])
    # The page runs the checks once by itself; the report is the command's, line for line.
    page = driver.send(cmd="wait_selector", browser="A", selector='html[data-doctor="done"]', timeout_ms=60000)
    cli = json.loads(home.velmora("doctor", "--json", timeout=60).stdout)
    assert page["doctor"] == [[c["id"], c["status"]] for c in cli["checks"]]
    assert ["desktop", "fail"] in page["doctor"] and page["doctorSummary"] == "发现故障"
    # Something breaks; the button runs the checks again and the new report shows it.
    assert ["folder", "ok"] in page["doctor"]
    os.chmod(home.host, 0o755)
    page = driver.send(cmd="click", browser="A", selector="#run-doctor")
    assert ["folder", "fail"] in page["doctor"]
    assert [m for m in page["log"] if "Failed to load resource" not in m] == []


def test_console_page_pairing_refused_without_relay(home, service, driver):
    driver.send(cmd="goto", browser="A", url=home.control("open")["url"])
    page = driver.send(cmd="click", browser="A", selector="#create-pairing")
    assert page["actionMessage"] == "连接服务尚未就绪，未建立手机授权"
    assert page["qr"] == [] and page["pairings"] == 0


def test_console_page_creates_a_pairing_with_its_qr_code(home, secrets, relay, desktop, driver):
    start_relay_service(home, relay)
    driver.send(cmd="goto", browser="A", url=home.control("open")["url"])
    page = driver.send(cmd="click", browser="A", selector="#create-pairing")
    assert page["actionMessage"] == "已新建配对，请用手机扫描二维码。"
    assert page["pairings"] == 1
    assert len(page["qr"]) == 1 and page["qr"][0].startswith("data:image/png;base64,")
    problems = [m for m in page["log"] if "Failed to load resource" not in m]
    assert problems == [], problems


def test_console_page_approves_and_revokes_a_phone(home, secrets, relay, desktop, driver, phone):
    from test_relay_pairing import NAME, decode_qr
    start_relay_service(home, relay)
    driver.send(cmd="goto", browser="A", url=home.control("open")["url"])
    page = driver.send(cmd="click", browser="A", selector="#create-pairing")
    save_screenshot(driver, "console-pairing.png")
    offer = json.loads(decode_qr(page["qr"][0]))
    # No decision before the phone has claimed the offer and stored its identity.
    assert "approve" not in page["buttons"] and "reject" not in page["buttons"]
    conn = phone.pair(offer)
    conn.request_pairing(NAME)
    conn.confirm_ready()
    page = driver.send(cmd="wait_selector", browser="A", selector='button[data-action="approve"]')
    assert "reject" in page["buttons"]
    assert page["proofs"] == ["已验证"]
    page = driver.send(cmd="click", browser="A", selector='button[data-action="approve"]')
    assert page["actionMessage"] == "已批准手机「%s」。" % NAME
    device_id, _ = conn.wait_approved()
    assert page["devices"] == 1 and page["pairings"] == 0
    save_screenshot(driver, "console-devices.png")
    # The 3-second refresh updates the list in place: a focused button keeps its focus.
    driver.send(cmd="focus", browser="A", selector='button[data-action="revoke"]')
    page = driver.send(cmd="wait_refresh", browser="A")
    assert page["focused"] == "revoke"
    # Revoking asks first; saying no changes nothing.
    page = driver.send(cmd="click", browser="A", selector='button[data-action="revoke"]', confirm=False)
    assert page["devices"] == 1 and not page["confirmShown"]
    page = driver.send(cmd="click", browser="A", selector='button[data-action="revoke"]', confirm=True)
    assert page["actionMessage"] == "已撤销手机「%s」的授权。" % NAME
    assert page["devices"] == 0
    assert home.control("status")["devices"] == []
    relay.wait_for_host(lambda m: m == {"type": "revoke", "deviceId": device_id})
    problems = [m for m in page["log"] if "Failed to load resource" not in m]
    assert problems == [], problems


def test_console_page_warns_of_a_phone_that_did_not_prove_the_qr_code(home, secrets, relay, desktop, driver, phone):
    from test_relay_pairing import NAME, decode_qr
    start_relay_service(home, relay)
    driver.send(cmd="goto", browser="A", url=home.control("open")["url"])
    page = driver.send(cmd="click", browser="A", selector="#create-pairing")
    assert page["proofs"] == ["尚未认领"]
    offer = json.loads(decode_qr(page["qr"][0]))
    conn = phone.pair(offer)
    conn.request_pairing("<b>" + NAME + "</b>", proof=False)
    conn.confirm_ready()
    page = driver.send(cmd="wait_selector", browser="A", selector='button[data-action="approve"]')
    assert len(page["proofs"]) == 1 and page["proofs"][0].startswith("未验证："), page["proofs"]
    assert "已验证" not in page["proofs"][0]
    # The phone's name is shown as text, never as markup.
    assert page["names"] == ["<b>" + NAME + "</b>"]
    problems = [m for m in page["log"] if "Failed to load resource" not in m]
    assert problems == [], problems


def test_a_page_on_another_loopback_port_gets_the_cookie_but_not_the_console(home, service, driver):
    """Browsers send cookies to every port of 127.0.0.1: a local program that gets the owner's browser
    onto its own port receives vl_session. With that alone it must get nothing."""
    import http.client
    import http.server
    import threading
    captured = []

    class Trap(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            captured.append(self.headers.get("Cookie", ""))
            body = b"<!DOCTYPE html><title>elsewhere</title>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    trap = http.server.HTTPServer(("127.0.0.1", 0), Trap)
    threading.Thread(target=trap.serve_forever, daemon=True).start()
    try:
        link = home.control("open")["url"]
        origin = origin_of(link)
        port = int(origin.rsplit(":", 1)[1])
        assert_status_shown(driver.send(cmd="goto", browser="A", url=link))
        driver.send(cmd="visit", browser="A", url="http://127.0.0.1:%d/" % trap.server_address[1])
    finally:
        trap.shutdown()
        trap.server_close()
    cookie = [c for c in captured if "vl_session=" in c]
    assert cookie, captured  # the browser did hand the cookie over
    stolen = "vl_session=" + cookie[0].split("vl_session=", 1)[1].split(";", 1)[0]

    def ask(method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Host": "127.0.0.1:%d" % port, "Cookie": stolen}
        if method == "POST":
            headers.update({"Origin": origin, "Content-Type": "application/json"})
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        answer = (res.status, json.loads(res.read()))
        conn.close()
        return answer

    for path in ("/api/session", "/api/status"):
        assert ask("GET", path) == (403, {"error": "Invalid CSRF token"}), path
    assert ask("POST", "/api/pairings", b"{}") == (403, {"error": "Invalid CSRF token"})
    assert service.poll() is None
    # The owner's tab still holds the console; a reload keeps it.
    assert_status_shown(driver.send(cmd="goto", browser="A", url=origin + "/"))
    # A new tab of the same browser has the cookie but not the token: it needs a fresh link.
    page = driver.send(cmd="new_tab", browser="A", url=origin + "/")
    assert page["view"] == "gone", page
    assert_status_shown(driver.send(cmd="goto", browser="A", url=home.control("open")["url"]))


def test_console_page_component_controls(home, driver):
    systemctl = FakeSystemctl(home)
    service = home.start_service()
    driver.send(cmd="goto", browser="A", url=home.control("open")["url"])
    # A development build: the desktop entry and autostart are refused with the owner's texts.
    page = driver.send(cmd="click", browser="A", selector="#desktop-enable")
    assert page["actionMessage"] == "请安装雁屏 Mac 组件后启用桌面共享入口"
    page = driver.send(cmd="click", browser="A", selector="#desktop-open")
    assert page["actionMessage"] == "请先启用桌面共享入口"
    page = driver.send(cmd="click", browser="A", selector="#install")
    assert page["actionMessage"] == "请安装雁屏 Mac 组件后启用桌面共享入口"
    page = driver.send(cmd="click", browser="A", selector="#autostart-switch + .track")
    assert page["actionMessage"] == "Autostart requires the packaged component"
    assert page["autostartSwitch"] is False and page["fields"]["autostart"] == "未开启"
    # An agent installed elsewhere shows as on; the switch turns it off.
    installed_unit(home)
    page = driver.send(cmd="wait_refresh", browser="A")
    assert page["autostartSwitch"] is True and page["fields"]["autostart"] == "已开启"
    page = driver.send(cmd="click", browser="A", selector="#autostart-switch + .track")
    assert page["actionMessage"] == "已关闭登录时自动启动。"
    assert page["autostartSwitch"] is False and not unit_file(home).exists()
    # Uninstall asks first; "cancel" leaves the service running.
    page = driver.send(cmd="click", browser="A", selector="#uninstall", confirm=False)
    assert page["actionMessage"] == "已关闭登录时自动启动。" and not page["confirmShown"]
    assert service.poll() is None
    page = driver.send(cmd="click", browser="A", selector="#uninstall", confirm=True)
    assert page["actionMessage"] == "雁屏正在停用并退出。"
    assert service.wait(15) == 0
    assert "--user daemon-reload" in systemctl.calls()
    problems = [m for m in page["log"] if "Failed to load resource" not in m]
    assert problems == [], problems


def test_console_page_fits_phone_and_desktop_widths(home, secrets, relay, desktop, driver, tmp_path):
    start_relay_service(home, relay)
    (home.host / "desktop.json").write_text("{broken")  # an error line to show
    driver.send(cmd="goto", browser="A", url=home.control("open")["url"])
    driver.send(cmd="click", browser="A", selector="#create-pairing")
    folder = Path(os.environ.get("VELMORA_SCREENSHOTS", str(tmp_path)))
    folder.mkdir(parents=True, exist_ok=True)
    for name, width, height in (("phone", 390, 844), ("desktop", 1280, 900)):
        page = driver.send(cmd="screenshot", browser="A", path=str(folder / ("console-%s.png" % name)),
                           width=width, height=height)
        assert not page["overflowX"], name
        assert (folder / ("console-%s.png" % name)).stat().st_size > 10000
    assert page["fields"]["desktopConfigured"] == "配置无法读取"
