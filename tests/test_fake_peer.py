"""The guide's way to try a family without hardware: a fake master started as a peer of its own."""
import os
import signal
import subprocess
import sys

import pytest

from tarnvik.base import _Kavrel as K

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join("tests", "fixtures", "fake_peer.py")


@pytest.fixture
def peer():
    started = []

    def start(family, *options):
        proc = subprocess.Popen([sys.executable, PEER, family, *options, "--seconds", "120"], cwd=ROOT,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("address: "), line + proc.stderr.read()
        return line.split(": ", 1)[1].strip()

    yield start
    for proc in started:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        assert proc.stderr.read() == ""


def open_turck(address):
    base = K.TurckIpBaseDriver()
    return base, K.TurckIpMasterDriver(base, address, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)


def open_rest(address):
    base = K.RestIpBaseDriver()
    return base, base.getMaster(address, {"REST-IP": {"activatePorts": "off"}}, True)


@pytest.mark.parametrize("family, open_master", [("turck", open_turck), ("rest", open_rest)])
def test_a_family_opens_the_peer_the_command_starts(peer, api, family, open_master):
    base, master = open_master(peer(family))
    try:
        assert master.connected()
        assert isinstance(bytes(master.readProcessData(1, None)), bytes)
    finally:
        master.disconnect()
        base.close()


def test_an_unknown_family_is_refused():
    done = subprocess.run([sys.executable, PEER, "tmg"], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "invalid choice" in done.stderr


@pytest.mark.parametrize("bench, options", [("rest", []), ("rest-balluff", ["--variant", "balluff"]),
                                            ("rest-sick", ["--variant", "sick"]), ("turck", [])])
def test_the_guides_blocks_run_against_the_peer_the_guide_starts(peer, bench, options, tmp_path):
    # As the guide says: the peer in a shell of its own, its address in the family's blocks.
    address = peer(bench.split("-")[0], *options)
    # The blocks find the clone's examples/ folder as the guide says, not through this interpreter's path.
    path = [os.path.abspath(p) for p in sys.path if p and os.path.basename(os.path.normpath(p)) != "examples"]
    done = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fixtures", "guide_bench.py"),
                           os.path.join(ROOT, "docs", "guide.md"), bench, "--address", address],
                          cwd=tmp_path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)), capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr[-3000:]


def test_a_variant_the_family_has_not_is_refused():
    done = subprocess.run([sys.executable, PEER, "turck", "--variant", "sick"], cwd=ROOT, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and "turck has no variant 'sick'" in done.stderr
