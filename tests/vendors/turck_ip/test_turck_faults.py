"""3,000 mixed requests through a fake master that spoils 10 % of its replies (seeded): dropped, duplicated,
late, truncated, garbage, a closed connection. No ISDU result may be another request's value, and an object
read (process data included) only an earlier object read's (an object reply does not name its object: a late
copy that comes while a later object read waits is its answer); no call may run past its deadline and a loaded
machine's delay, and after the faults stop 200 of 200 requests are right."""

import random
import time
import zlib

import pytest

from fake_turck import Faults, g

import tarnvik.base.Halvix as H

READS = 3000
AFTER = 200
TIMEOUT = 0.05
RETRIES = 3
INTERNAL = (TypeError, AttributeError, KeyError, IndexError, SystemError, RuntimeError, UnboundLocalError)


def value(n):
    head = n.to_bytes(4, "big")
    return head + zlib.crc32(head).to_bytes(4, "big")


def number_of(data):
    data = bytes(data)
    if len(data) != 8 or zlib.crc32(data[:4]).to_bytes(4, "big") != data[4:]:
        return None
    return int.from_bytes(data[:4], "big")


def one(master, fake, n, kind):
    """The value read and the deadline of the call in time-outs."""
    port = n % 4
    if kind == "isdu":
        fake.isdu[(port, 1000 + n, 0)] = value(n)
        return master.read(port, 1000 + n), 1 + RETRIES
    if kind == "object":
        fake.objects[g("10 00 0F")] = value(n)
        return master._readGom(g("10 00 0F")), 1
    fake.pd_in[port] = value(n)
    return master.readProcessData(port, None), 1


def quiet_master(make_master, fake):
    """A master on `fake` with no event timer nor connection refresh, and the short time-out of the faults."""
    m = make_master(fake)
    if m._eventTimer:
        with m._threadLock:
            m._stopEventTimer()
    m._stopConnRefresh()
    m.refreshOptions({"tcpTimeout": TIMEOUT, "readRetries": RETRIES})
    return m


@pytest.mark.parametrize("seed", [35])
def test_faults(make_master, fake, seed):
    m = quiet_master(make_master, fake)
    fake.faults = Faults(seed, rate=0.1, late=0.1)
    rng = random.Random(seed)
    others, internal, late, right, kinds = [], [], [], 0, []
    timeout = TIMEOUT
    for n in range(READS + AFTER):
        if n == READS:
            fake.faults.on = False
            # What follows shows the link in step again; on a loaded host a clean reply may take longer than
            # the short time-out of the faulty part.
            timeout = 1.0
            m.refreshOptions({"tcpTimeout": timeout})
        kind = rng.choice(("isdu", "object", "pd"))
        kinds.append(kind)
        t0 = time.monotonic()
        try:
            got, timeouts = one(m, fake, n, kind)
        except Exception as e:  # noqa: BLE001 - every failure of the line is allowed while faults run
            got, timeouts = e, 1 + RETRIES
            if isinstance(e, INTERNAL):
                internal.append((n, kind, repr(e)))
        deadline = timeouts * timeout
        took = time.monotonic() - t0
        # Room for a loaded machine: the bound catches a call that waits past its time-outs, not a slow one.
        if took > deadline + 4.0:
            late.append((n, kind, round(took, 3)))
        if isinstance(got, (bytes, bytearray)):
            k = number_of(got)
            objects = ("object", "pd")
            if k is not None and k != n and not (k < n and kind in objects and kinds[k] in objects):
                others.append((n, k, kind))
            if n >= READS:
                right += bytes(got) == value(n)
    report = "faults %s; %d right after; %d of another request; %d internal; %d late" % (
        dict(fake.faults.counts), right, len(others), len(internal), len(late))
    assert not others, report + " " + repr(others[:5])
    assert not internal, report + " " + repr(internal[:5])
    assert not late, report + " " + repr(late[:5])
    assert right == AFTER, report
    assert set(fake.faults.counts) == set(Faults.KINDS)


@pytest.mark.parametrize("before", ["object read", "ISDU read"])
def test_isdu_poll_taking_a_late_copy_settles_the_link(make_master, fake, before):
    """An earlier object reply comes again while an ISDU poll waits, and the poll's own answer comes only after
    the next request: the ISDU read fails, and that answer must not be taken as the next object read's."""
    m = make_master(fake)
    if m._eventTimer:
        with m._threadLock:
            m._stopEventTimer()
    m._stopConnRefresh()
    fake.objects[g("10 00 0F")] = value(7)
    fake.isdu[(1, 1001, 0)] = value(1001)
    fake.isdu[(1, 1002, 0)] = value(1002)
    fake.faults = Faults(0, rate=1.0, kinds=(Faults.STALE,))
    fake.faults.on = False
    if before == "object read":
        assert m._readGom(g("10 00 0F")) == value(7)
    else:
        assert m.read(1, 1001) == value(1001)
    fake.faults.on = True
    with pytest.raises(H.DriverException, match="^Failed to read ISDU port 1, index 1002"):
        m.read(1, 1002)
    fake.faults.on = False
    assert m._readGom(g("10 00 0F")) == value(7)
    assert m.read(1, 1002) == value(1002)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("rate", [0.1, 0.3])
def test_after_split_replies_stop_every_read_is_answered(make_master, fake, seed, rate):
    """Replies come in two parts, the second 0.2 to 2.5 time-outs later, settling replies among them, and the lie
    ends with replies split past the time-out. From the first clean reply on, every read is answered, while
    the late parts still come in between."""
    m = quiet_master(make_master, fake)
    fake.faults = Faults(seed, rate=rate, kinds=(Faults.SPLIT,), gap=(0.2 * TIMEOUT, 2.5 * TIMEOUT))
    rng = random.Random(seed)
    n = 0
    for n in range(100):
        try:
            one(m, fake, n, rng.choice(("isdu", "object", "pd")))
        except Exception as e:  # noqa: BLE001 - every failure of the line is allowed while faults run
            assert not isinstance(e, INTERNAL), repr(e)
    # The lie ends with replies split past the time-out, settling replies among them.
    fake.faults.rate, fake.faults.gap = 1.0, (1.5 * TIMEOUT, 2.5 * TIMEOUT)
    for _ in range(3):
        with pytest.raises((TimeoutError, H.CommException)):
            m._readGom(g("10 00 0F"))
    fake.faults.on = False
    assert fake.faults.counts[Faults.SPLIT] > 5
    # On a loaded host a clean reply may take longer than the short time-out of the faulty part.
    m.refreshOptions({"tcpTimeout": 1.0})
    wrong = []
    for n in range(n + 1, n + 1 + AFTER):
        kind = rng.choice(("isdu", "object", "pd"))
        try:
            got = one(m, fake, n, kind)[0]
        except Exception as e:  # noqa: BLE001 - reported below
            got = e
        if not isinstance(got, (bytes, bytearray)) or bytes(got) != value(n):
            wrong.append((n, kind, got))
    assert not wrong, "%d of %d wrong after the lie: %r" % (len(wrong), AFTER, wrong[:5])
