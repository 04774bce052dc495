"""A master's stream started and stopped while another thread keeps exchanging with the same master: the start and
the stop end as they do alone, the stream has its rows, and every call of the other thread gets its own reply."""
import threading

import pytest

from fake_tmg_ip import address

ADDR = address(2)
QUIET = {"activatePorts": "off"}


@pytest.fixture
def fake(tmg_net):
    f = tmg_net(1)[0]
    port = f.tmg.ports[1]
    port.pdin, port.status = b"\x12\x34", 0x08
    port.params[(0x10, 0)] = b"vendor"
    return f


@pytest.fixture
def master(base, fake, K):
    m = K.TmgIpMasterDriver(base, ADDR, QUIET, True)
    yield m
    if m.connected() and base.isValid():
        m.disconnect(force=True)


@pytest.fixture
def samples(fake):
    """The fake sends samples of port 1 while its model streams that port (it does not on its own)."""
    stop = threading.Event()

    def run():
        while not stop.wait(0.003):
            if 1 in fake.tmg.streaming:
                fake.sample(1, fake.tmg.ports[1].pdin, fake.tmg.ports[1].status)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    yield
    stop.set()
    t.join(10)


OTHER_CALLS = {
    "isdu-read": (lambda m: m.read(1, 0x10), b"vendor"),
    "process-data": (lambda m: m.readProcessData(1, None), None),
}


@pytest.mark.parametrize("other", sorted(OTHER_CALLS))
def test_stream_start_and_stop_beside_another_threads_calls(master, fake, samples, other):
    call, expected = OTHER_CALLS[other]
    if expected is None:
        expected = call(master)
    stop = threading.Event()
    got = {"own": 0, "other": []}

    def reader():
        while not stop.is_set():
            try:
                r = call(master)
            except Exception as e:
                got["other"].append(repr(e))
                continue
            if r == expected:
                got["own"] += 1
            else:
                got["other"].append(r)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        rows = []
        for _ in range(3):
            master.streamProcessDataStart(1, sampleTimeMs=50)
            stop.wait(0.3)
            rows.append(len(master.streamProcessDataStop(1)))
    finally:
        stop.set()
        t.join(30)
    assert not t.is_alive()
    assert all(n > 0 for n in rows), rows
    # The other thread's calls went on beside the streams and each got its own reply.
    assert got["own"] > 0 and got["other"] == [], got
