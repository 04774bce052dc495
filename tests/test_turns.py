"""A thread that waits for a master another thread calls without a pause gets its turn, on a loaded machine too.

Each case runs tests/fixtures/turn_child.py with the master of one family's exit scenario in a process of its own, on
one cpu, where the waiting thread runs only when no other thread wants the cpu: it must make its calls before the
other has made a set number. The masters behind a link; the simulator's calls never wait for a peer."""
import os
import subprocess
import sys

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

# The scenario and its operation that both threads call (REST: the discovery, which waits for the base's lock).
CASES = [("tmg-ip", 0), ("tmg-usb", 0), ("balluff-web", 0), ("turck-ip", 0), ("iq2-tcp", 0), ("iq2-usb", 0),
         ("ifm-ip", 0), ("ifm-usb", 0), ("rest-ip", 0), ("rest-ip", 3), ("nubix-ip", 0)]


# Runs of the script a case may take. Other processes that keep the child's cpu busy (a parallel suite) starve
# its idle thread now and then whatever the lock does; a lock that lets a waiter in only by chance fails every run.
RUNS = 3


@pytest.mark.timeout(0)
@pytest.mark.parametrize("name,index", CASES)
def test_a_waiting_thread_gets_its_turn(name, index):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([FIXTURES] + [p for p in sys.path if p]))
    runs = []
    for _ in range(RUNS):
        # The script's own guard ends a run whose waiting thread never gets in; this one ends the script.
        done = subprocess.run([sys.executable, os.path.join(FIXTURES, "turn_child.py"), name, str(index)], env=env,
                              cwd=FIXTURES, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        if done.stdout.strip() == "ok":
            return
        runs.append((done.stdout, done.stderr[-2000:]))
    pytest.fail("no run of %d let the waiting thread in: %r" % (RUNS, runs))
