"""A child of os.fork() made while daemon threads are inside a master's calls: its first call works. The package's
own turns, locks and queues are made anew in the child, where only the forking thread runs; a connection of the
parent is not shared with it (the child's link connects again), and a serial line stays with the parent.

Each case runs tests/fixtures/fork_child.py with the master of one family's exit scenario in a process of its own."""
import os
import subprocess
import sys

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

FAMILIES = ["tmg-usb", "tmg-ip", "balluff-web", "turck-ip", "iq2-tcp", "iq2-usb", "ifm-ip", "ifm-usb", "rest-ip",
            "sim", "nubix-ip", "nubix-ble"]
# A serial line cannot serve two processes: the child's calls fail with this until it opens the port itself.
SERIAL = {"tmg-usb", "iq2-usb", "ifm-usb"}
LINE_LEFT = "serial line was opened before os.fork() and stays with the parent process"
# The masters reached over the network, whose child has links of its own, and an operation of the parent's that
# asks the master something else (process data, the master's information) while the child reads a parameter.
NETWORK = [("tmg-ip", 2), ("balluff-web", 2), ("turck-ip", 2), ("iq2-tcp", 2), ("ifm-ip", 1), ("rest-ip", 2),
           ("nubix-ip", 2)]


def run_child(name, *mode):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([FIXTURES] + [p for p in sys.path if p]))
    # The script's own guard ends a hung child; this one ends the script.
    done = subprocess.run([sys.executable, os.path.join(FIXTURES, "fork_child.py"), name, *mode], env=env,
                          cwd=FIXTURES, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
    return done.stdout.strip(), done.stderr[-2000:]


@pytest.mark.timeout(0)
@pytest.mark.parametrize("name", FAMILIES)
def test_forked_child_calls_while_parent_threads_were_inside(name):
    out, err = run_child(name)
    if name == "nubix-ble":
        # The shared loop's thread does not run in the child: its calls fail at once until it registers a loop.
        assert "No shared event loop is running" in out, (out, err)
        return
    if name in SERIAL:
        assert out.startswith("calls failed:") and out.count("MasterNotConnectedException") == 3, (out, err)
        assert out.count(LINE_LEFT) == 3, (out, err)
        return
    assert out == "ok", (out, err)


@pytest.mark.timeout(0)
@pytest.mark.parametrize("name,beside", NETWORK)
def test_forked_child_calls_beside_the_parents_calls(name, beside):
    """The parent's threads go on with their calls while the child reads: no call of the child fails, none takes
    a reply meant for the parent."""
    out, err = run_child(name, "busy", str(beside))
    assert out == "ok", (out, err)
