"""`velmora doctor`: each step that can fail, failing for its own reason, and a run where nothing fails.
The checks run against real peers: the test relay, a TLS server that never answers, the real desktop
app server, the running service."""
import json
import os
import socket
import ssl
import tempfile
import threading

import pytest

from conftest import Console, start_relay_service, use_relay, wait_until


def doctor(home, *args):
    """(exit status, report) of `velmora doctor --json`."""
    r = home.velmora("doctor", "--json", *args, timeout=60)
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr
    return r.returncode, json.loads(r.stdout)


def check(report, ident):
    found = [c for c in report["checks"] if c["id"] == ident]
    assert len(found) == 1, report
    return found[0]


def assert_fails(report, ident, *words):
    c = check(report, ident)
    assert c["status"] == "fail", c
    assert c["advice"], c  # a failed step always says what to do
    for w in words:
        assert w in c["found"] + c["advice"], c
    assert report["ok"] is False
    return c


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class SilentTls:
    """A TLS server with the relay's certificate that completes the handshake, reads the upgrade
    request and never answers it."""

    def __init__(self, relay):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(relay.server_cert, relay.key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.got_request = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                tls = self.ctx.wrap_socket(conn, server_side=True)
                tls.settimeout(10)
                if b"Upgrade: websocket" in tls.recv(4096):
                    self.got_request.set()
                self.held.append(tls)  # kept open, never answered
            except (OSError, ssl.SSLError):
                conn.close()

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def test_a_stopped_service_fails_the_first_step_and_the_text_says_what_to_do(home):
    home.host.mkdir(parents=True, exist_ok=True)
    os.chmod(home.host, 0o700)
    status, report = doctor(home)
    assert status == 1
    assert_fails(report, "service", "未运行", "velmora open")
    # The steps that need the service say so instead of failing on its account.
    assert check(report, "devices")["status"] == "skip"
    # The text form: one line per step, each with its mark; the failed one with what to do.
    r = home.velmora("doctor")
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert len(lines) == len(report["checks"])
    assert lines[0].startswith("✗ 后台服务：未运行 → ") and "velmora open" in lines[0], lines
    for line in lines:
        assert line[0] in "✓!✗-" and line[1] == " ", line
    # Nothing was changed: no service was started, no identity created.
    assert not home.control_sock.exists()
    assert sorted(p.name for p in home.host.iterdir()) == []


def test_a_wrong_folder_mode_is_found_with_the_command_that_mends_it(home, service):
    os.chmod(home.host, 0o755)
    # The owner's relay.json may be readable by others, but not writable; the host's own files are
    # for the owner alone.
    (home.host / "relay.json").write_text("{}")
    os.chmod(home.host / "relay.json", 0o666)
    (home.host / "service.log").write_text("")
    os.chmod(home.host / "service.log", 0o644)
    status, report = doctor(home)
    assert status == 1
    c = assert_fails(report, "folder", "0755", "chmod 700", "relay.json 为 0666", "chmod go-w",
                     "service.log 为 0644", "chmod 600")
    # Paths under the home folder are shown from "~".
    assert str(home.path) not in json.dumps(report, ensure_ascii=False)
    assert "~/Library/Application Support/Orrinvale/host-v2" in c["found"]
    # The doctor only looks: the modes are as it found them.
    assert os.stat(home.host).st_mode & 0o777 == 0o755


def test_no_desktop_app_server(home, service):
    status, report = doctor(home)
    assert status == 1
    assert check(report, "service")["status"] == "ok"
    assert_fails(report, "desktop", "没有找到桌面应用服务")


def test_a_refused_relay_fails_at_the_tcp_step_and_skips_the_rest(home):
    home.host.mkdir(parents=True, exist_ok=True)
    (home.host / "relay.json").write_text(json.dumps({"origin": "https://127.0.0.1:%d" % closed_port()}))
    status, report = doctor(home)
    assert status == 1
    assert check(report, "relay.config")["status"] == "ok"
    assert check(report, "relay.resolve")["status"] == "ok"
    assert_fails(report, "relay.tcp", "refused")
    for later in ("relay.tls", "relay.upgrade"):
        assert check(report, later)["status"] == "skip"


def test_a_relay_with_an_unknown_certificate_authority_fails_the_tls_step(home, relay):
    home.host.mkdir(parents=True, exist_ok=True)
    (home.host / "relay.json").write_text(json.dumps({"origin": relay.origin}))
    # The relay's authority is not trusted here (no SSL_CERT_FILE).
    status, report = doctor(home)
    assert status == 1
    assert check(report, "relay.tcp")["status"] == "ok"
    assert_fails(report, "relay.tls", "证书未通过验证", "local issuer")
    assert check(report, "relay.upgrade")["status"] == "skip"
    assert relay.refused_hosts == []


def test_a_relay_that_never_answers_the_upgrade_fails_within_the_step_bound(home, relay):
    silent = SilentTls(relay)
    try:
        home.host.mkdir(parents=True, exist_ok=True)
        (home.host / "relay.json").write_text(json.dumps({"origin": "https://localhost:%d" % silent.port}))
        home.extra_env["SSL_CERT_FILE"] = relay.cert
        status, report = doctor(home)
        assert status == 1
        assert check(report, "relay.tls")["status"] == "ok"
        assert_fails(report, "relay.upgrade", "未在限定时间内回应")
        assert silent.got_request.is_set()
    finally:
        silent.close()


def test_all_good_and_the_console_shows_the_same_report(home, secrets, relay, desktop):
    p, console, host_id = start_relay_service(home, relay)
    status, report = doctor(home)
    failed = [c for c in report["checks"] if c["status"] == "fail"]
    assert status == 0 and report["ok"] is True and not failed, failed
    for ident in ("service", "folder", "identity", "desktop", "relay.config", "relay.resolve", "relay.tcp",
                  "relay.tls", "relay.upgrade", "relay.registered"):
        assert check(report, ident)["status"] == "ok", check(report, ident)
    assert host_id in check(report, "identity")["found"]
    assert "HTTP 401" in check(report, "relay.upgrade")["found"]
    # The upgrade went without a credential: the service's own connection stayed as it was.
    assert (host_id, "no credential") in relay.refused_hosts
    assert home.control("status")["relayReady"] is True
    # The console's 诊断 runs the same checks.
    code, shown = console.post("/api/doctor", timeout=60)
    assert code == 200, shown
    assert shown["ok"] is True
    assert [c["id"] for c in shown["checks"]] == [c["id"] for c in report["checks"]]


def token():
    import secrets as random_source
    return random_source.token_urlsafe(32)


def test_the_support_bundle_holds_no_secret_from_any_source(home, secrets, relay, desktop):
    import tarfile
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    p, console, host_id = start_relay_service(home, relay)
    # Real secrets of this service: a console link, a console session's cookie and CSRF token, a
    # pending offer's capability (its QR image is in the status record).
    link = home.control("open")["url"]
    session = Console(home)
    offer = home.control("pair")["offer"]
    assert any("qr" in e for e in home.control("status")["pairings"])
    pem = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    planted = {
        "console link": link.split("#bootstrap=")[1],
        "cookie": session.cookie.split("=", 1)[1],
        "csrf": session.csrf,
        "capability": offer["capability"],
        "credential": token(),
        "recovery": token(),
        "ticket": token(),
        "key": os.urandom(32).hex(),
        "relay credential": token(),
    }

    def lines():
        return ("console link: %s\n" % link
                + "Cookie: vl_session=%s\n" % planted["cookie"]
                + "X-CSRF-Token: %s\n" % planted["csrf"]
                + "offer capability=%s\n" % planted["capability"]
                + '{"type": "approved", "deviceId": "0b7c9b0e-9d0a-4a8e-9f59-0c2a3a4b5c6d", "credential": "%s"}\n'
                % planted["credential"]
                + '{"type": "pairingPending", "recoveryCredential": "%s"}\n' % planted["recovery"]
                + "GET /v2/lan/download?ticket=%s\n" % planted["ticket"]
                + "privateKey %s\n" % planted["key"]
                + "Authorization: Bearer %s\n" % planted["relay credential"]
                + pem
                + "opened %s/Documents/report.pdf\n" % home.path)

    # Every source gets one of each: both logs, the settings files.
    (home.host / "service.log").write_text("x" * 300000 + "\n" + lines())
    (home.base / "server.log").write_text(lines())
    relay_json = json.loads((home.host / "relay.json").read_text())
    relay_json.update({"credential": planted["credential"], "note": lines()})
    (home.host / "relay.json").write_text(json.dumps(relay_json))
    (home.host / "desktop.json").write_text(json.dumps({"enabled": False, "ticket": planted["ticket"],
                                                        "log": lines()}))
    (home.base / "folder-trust-policy.json").write_text("not json " + lines())

    out = home.path / "support.tar"
    r = home.velmora("doctor", "--bundle", str(out), timeout=60)
    assert r.returncode in (0, 1) and out.exists(), r.stderr
    assert os.stat(out).st_mode & 0o777 == 0o600
    with tarfile.open(out) as archive:
        members = {m.name.split("/", 1)[1]: archive.extractfile(m).read().decode() for m in archive.getmembers()}
    assert {"doctor.txt", "doctor.json", "status.json", "service.log", "server.log", "settings/relay.json",
            "settings/desktop.json", "settings/folder-trust-policy.json", "versions.txt",
            "limits.txt"} <= set(members), sorted(members)
    everything = "\n".join(members.values())
    for what, secret in planted.items():
        # Neither the secret nor a large piece of it.
        for piece in (secret, secret[:16], secret[-16:]):
            assert piece not in everything, (what, [n for n, t in members.items() if piece in t])
    for marker in ("BEGIN", "PRIVATE KEY", "#bootstrap=" + planted["console link"][:4], "base64,iVBOR"):
        assert marker not in everything, marker
    assert str(home.path) not in everything
    assert "~/Documents/report.pdf" in members["service.log"]
    # The log is its last 256 KiB, and what identifies things stays readable.
    assert len(members["service.log"]) <= 256 * 1024
    assert "0b7c9b0e-9d0a-4a8e-9f59-0c2a3a4b5c6d" in members["server.log"]
    assert json.loads(members["status.json"])["hostVersion"] == "0.1.2"
    assert "open files" in members["limits.txt"] and "host 0.1.2" in members["versions.txt"]
