"""Reads through the Nubix IP link while the fake master spoils a tenth of its replies.

ISDU reads ask for an index not read before, whose value is its own (the number of the request and a
check of it), so a reply that answers another request shows as that request's value. Reads of the master
information (commands 33 to 36) have fixed values; a reply of another command never answers them.
"""
import random
import threading
import time

import pytest

from fake_nubix import NubixFaults, event7, pd
from tmg_faults import INTERNAL, number_of, value

READS = 3000
AFTER = 200
TIMEOUT = 0.02
INFO = {33: "nuBix Fake", 34: "Fake Vendor", 35: "1.2.3", 36: "4.5.6"}


def one(m, kind, n):
    t0 = time.monotonic()
    try:
        if kind == "isdu":
            got = m.read(1, 0x100 + n)
        else:
            got = m._readCmdStr(kind, None)
    except Exception as e:
        got = e
    return got, time.monotonic() - t0


def noise(fake, to, stop):
    """Events and process data pushed by the master meanwhile."""
    while not stop.wait(0.005):
        fake.send(event7(), to)
        fake.send(pd(b"\x33"), to)


@pytest.mark.parametrize("seed, noisy", [(1, False), (2, False), (3, True)])
def test_spoiled_replies_never_answer_another_request(make_base, fake, K, seed, noisy):
    base = make_base(timeout=TIMEOUT, sendRetries=2, receiveRetries=2)
    m = K.NubixIpMasterDriver(base, fake.address, base.getOptions(None), True)
    deadline = 2 * 2 * TIMEOUT
    for n in range(READS + AFTER):
        fake.nubix.isdu[(0x100 + n, 0)] = value(n)
    rng = random.Random(seed)
    fake.faults = faults = NubixFaults(seed, late=deadline + 0.05)
    others, late, internal, wrong, right, errors = [], [], [], 0, 0, 0
    stop = threading.Event()
    if noisy:
        threading.Thread(target=noise, args=(fake, ("127.0.0.1", base._udp.getsockname()[1]), stop), daemon=True).start()
    try:
        for n in range(READS):
            kind = "isdu" if rng.random() < 0.7 else rng.choice(list(INFO))
            got, took = one(m, kind, n)
            # Room for a loaded machine: the bound catches a call waiting past its time-outs, not a slow one.
            if took > deadline + 4.0:
                late.append((n, took))
            if isinstance(got, BaseException):
                errors += 1
                if isinstance(got, INTERNAL):
                    internal.append((n, repr(got)))
                continue
            expected = value(n) if kind == "isdu" else INFO[kind]
            if got == expected:
                right += 1
                continue
            wrong += 1
            if kind == "isdu" and number_of(bytes(got)) not in (None, n):
                others.append((n, number_of(bytes(got))))
        assert sum(faults.counts.values()) > 200
        assert not others, others[:10]
        assert not late, late[:10]
        assert not internal, internal[:10]
        assert right > READS // 2
        faults.on = False
        fake.settle()
        fake.release_held()
        # Every read is right from here: room for a loaded machine.
        base.refreshOptions({"timeout": 2.0})
        after = 0
        for n in range(READS, READS + AFTER):
            kind = "isdu" if n % 3 else 33 + n % 4
            got, _ = one(m, kind, n)
            after += got == (value(n) if kind == "isdu" else INFO[kind])
        assert after == AFTER, (after, right, wrong, errors)
        if noisy:
            assert base._pdIn[fake.address] == b"\x33" and sum(base.eventCounters[fake.address].values()) > 0
    finally:
        stop.set()
        fake.faults = None
