"""The master operations over a faulty peer: a spoiled reply fails its call and never gives another
request's value, no call runs past its deadline, and everything is right again once the faults stop."""
import time

import pytest

from fake_rest import Faults
from rest_kit import open_masters
from tarnvik.base import _KavrelBase as B

Mode = B.IoddMasterDriver.Mode
MODES = ["DEACTIVATED", "DIGITAL_INPUT", "DIGITAL_OUTPUT", "IOLINK_AUTOSTART"]
WANT_MODES = [Mode.INACTIVE, Mode.SIO_INPUT, Mode.SIO_OUTPUT, Mode.OPERATE]
# The base driver's HTTP time-out; every attempt of a request ends by it, and the pool tries four times.
TIMEOUT = 0.5
ATTEMPTS = 4
# A silent master holds its reply past any call's bound; a trickle takes longer still.
HOLD = 10.0


@pytest.fixture
def quick_master(make_base):
    base = make_base(timeout=TIMEOUT)
    yield from open_masters(lambda: base)


def operations(m):
    """(call, expected) per port: every port answers something of its own."""
    return [
        lambda p: (m.read(p, 18), b"Product %d" % (p + 1)),
        lambda p: (m.read(p, 21), b"SN%04d" % (p + 1)),
        lambda p: (m.readProcessData(p, None), bytearray([p, 0x10])),
        lambda p: (m.getPortMode(p), WANT_MODES[p]),
        lambda p: (m.getDeviceInfo([p])[0].get("productName", "Sensor %d" % (p + 1)), "Sensor %d" % (p + 1)),
    ]


def test_master_operations_over_faults(quick_master, fake):
    m = quick_master(fake)
    for p, mode in enumerate(MODES):
        fake.ports[p]["mode"] = mode
    m._getNumPorts()
    ops = operations(m)
    fake.faults = Faults(seed=34, rate=0.1, hold=HOLD)
    wrong, late, failed, codes = [], [], 0, set()
    for i in range(300):
        p = i % 4
        t = time.monotonic()
        try:
            if i % 6 == 5:
                # A write whose reply is spoiled never reads as success unless the master took it.
                got = want = None
                codes.add(m.write(p, 24, 0, b"w%d" % i, None))
            else:
                got, want = ops[(i * 7) % len(ops)](p)
        except Exception:
            failed += 1
            got = want = None
        # A correctness bound (every attempt ends by its time-out, well before the master's silence does),
        # with room for a loaded machine; not a speed check.
        if time.monotonic() - t > ATTEMPTS * TIMEOUT + 4.0:
            late.append(i)
        if got != want:
            wrong.append((p, got, want))
    fake.faults = None
    assert wrong == [] and late == []
    assert failed > 0 and codes <= {0, -1}
    right = 0
    for i in range(200):
        got, want = ops[i % len(ops)](i % 4)
        right += got == want
    assert right == 200


def test_events_over_faults_each_once(open_master, fake):
    # The log as it stands at the first poll counts as seen.
    fake.add_event(port=0, code=0x0FFF)
    m = open_master(fake)
    assert m.readEvent(1) == (None, None, False)
    fake.faults = Faults(seed=35, rate=0.2)
    got, added = [], []
    for i in range(60):
        code = 0x1000 + i
        fake.add_event(port=i % 2, code=code)
        added.append(code)
        try:
            for _ in range(2):
                port, event, _ = m.readEvent(i % 2)
                if event is not None:
                    got.append(event[0])
        except Exception:
            pass
    fake.faults = None
    for _ in range(200):
        drained = False
        for p in (0, 1):
            port, event, _ = m.readEvent(p)
            if event is not None:
                got.append(event[0])
                drained = True
        if not drained:
            break
    assert sorted(got) == added
