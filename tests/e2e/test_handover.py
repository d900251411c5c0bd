"""The end of a service as its successor sees it: run.lock stays held until the console's requests
and the worker jobs of the old process are done, and a second stop signal during a slow teardown ends
the process at once."""
import fcntl
import signal
import threading

import pytest

from conftest import Console, control_raw, wait_until

# A login-agent command that takes as long as the test wants: it marks its start, then waits for "go".
WAITING_SYSTEMCTL = """#!/bin/sh
here=$(dirname "$0")
touch "$here/started"
i=0
while [ ! -f "$here/go" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
exit 0
"""


class SlowAction:
    """A console action (/api/autostart switching off) held in its login-agent command."""

    def __init__(self, home):
        self.folder = home.path / "stand-ins"
        self.folder.mkdir()
        program = self.folder / "systemctl"
        program.write_text(WAITING_SYSTEMCTL)
        program.chmod(0o755)
        home.extra_env["VELMORA_TEST_COMMANDS"] = str(self.folder)
        self.answer = []

    def start(self, console):
        def ask():
            try:
                self.answer.append(console.post("/api/autostart", {"enabled": False}, timeout=60))
            except OSError as e:  # the process ended under the request
                self.answer.append(e)

        self.thread = threading.Thread(target=ask)
        self.thread.start()
        wait_until(lambda: (self.folder / "started").exists(), timeout=30)

    def finish(self):
        (self.folder / "go").write_text("")
        self.thread.join(60)


@pytest.fixture
def slow_action(home):
    action = SlowAction(home)
    yield action
    (action.folder / "go").write_text("")  # whatever happened, the stand-in ends


def lock_is_held(home):
    with open(home.host / "run.lock", "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def control_closed(home):
    """True once the control socket no longer answers: the teardown is under way."""
    try:
        control_raw(home.control_sock, b"status\n", timeout=2)
        return False
    except OSError:
        return True


def test_the_lock_is_kept_until_the_console_request_in_progress_is_done(home, slow_action):
    p = home.start_service()
    slow_action.start(Console(home))
    p.send_signal(signal.SIGTERM)
    wait_until(lambda: control_closed(home), timeout=15)
    # The old process may still write (here: the agent file); a successor must not start yet.
    assert p.poll() is None and lock_is_held(home)
    slow_action.finish()
    assert slow_action.answer == [(200, {"enabled": False})]
    assert p.wait(30) == 0
    assert not lock_is_held(home)


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_second_signal_during_a_slow_teardown_ends_the_process_at_once(home, slow_action, second):
    p = home.start_service()
    slow_action.start(Console(home))
    p.send_signal(signal.SIGTERM)
    wait_until(lambda: control_closed(home), timeout=15)
    assert p.poll() is None
    p.send_signal(second)
    assert p.wait(10) == -second
