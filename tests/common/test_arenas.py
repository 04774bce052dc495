"""The interpreter's object memory once the package has loaded: new objects on memory advised for huge pages,
freed arenas given back to the system and used again, and the interpreter's own arenas where no more advised
memory can be had. Each case runs a fresh interpreter (tests/fixtures/arena_child.py), whose heap no earlier test
has shaped."""
import json
import os
import subprocess
import sys

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")

pytestmark = pytest.mark.skipif(not os.path.isdir("/sys/kernel/mm/transparent_hugepage"),
                                reason="the kernel offers no transparent huge pages")


def child(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("PYTHONMALLOC", None)
    done = subprocess.run([sys.executable, os.path.join(FIXTURES, "arena_child.py"), *args], env=env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def test_objects_live_on_advised_memory_and_freed_arenas_go_back():
    got = child()
    assert got["advised"] == 1.0
    # 600,000 objects and their tuples take some 60 MB of arenas; freed, nearly all of it goes back.
    assert got["grown_kb"] > 32 * 1024
    assert got["left_kb"] < got["grown_kb"] / 4
    assert got["again_right"]
    assert got["again_advised"] == 1.0


def test_without_room_for_more_advised_memory_the_interpreters_arenas_serve():
    got = child("limited")
    assert got["past"] >= 20_000
    assert got["right"]
