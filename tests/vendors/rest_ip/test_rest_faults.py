"""3,000 mixed requests to fake REST masters in fault mode: no result is another request's, no call runs past
its deadline by more than a loaded machine's delay, and every call is right once the faults stop."""
import collections
import threading
import time
import zlib

import pytest

from fake_rest import STALE, Faults

TIMEOUT = 0.25
# The pool's default policy makes up to four attempts, each bounded by the time-out.
DEADLINE = 4 * TIMEOUT + TIMEOUT
# Room for a loaded machine; a silent master holds its reply longer than that.
SLACK = 4.0
HOLD = 10.0
MASTERS = 3
REQUESTS = 3000
AFTER = 200
INTERNAL = (TypeError, AttributeError, KeyError, IndexError, SystemError, RuntimeError, UnboundLocalError)


class WriteRefused(Exception):
    """A write whose request failed: `write` gives the request's code."""


def value(n):
    head = n.to_bytes(4, "big")
    return head + zlib.crc32(head).to_bytes(4, "big")


class Record:
    def __init__(self, deadline=DEADLINE):
        self.deadline = deadline
        self.lock = threading.Lock()
        self.right = 0
        self.foreign, self.wrong, self.late, self.internal = [], [], [], []
        self.errors = collections.Counter()

    def add(self, what, got, expected, took, others):
        with self.lock:
            if took > self.deadline + SLACK:
                self.late.append((what, round(took, 3)))
            if isinstance(got, BaseException):
                self.errors[type(got).__name__] += 1
                if isinstance(got, INTERNAL):
                    self.internal.append((what, repr(got)))
            elif got == expected:
                self.right += 1
            elif got in others:
                self.foreign.append((what, got))
            else:
                self.wrong.append((what, got))


@pytest.fixture
def masters(make_base, rest_fake):
    b = make_base(timeout=TIMEOUT, discoverTimeout=TIMEOUT)
    fakes, opened = [], []
    for i in range(MASTERS):
        f = rest_fake()
        f.master["serialNumber"] = "SER-%d" % i
        fakes.append(f)
        opened.append(b.getMaster(f.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                                  connect=True))
    yield list(zip(fakes, opened))
    for m in opened:
        m.disconnect(force=True)


def run(pairs, record, first, count):
    """Each master gets its own thread; request n reads index 1000 + n, or reads the master information,
    or writes and reads back."""
    serials = {"SER-%d" % i for i in range(MASTERS)}
    values = set()

    def work(k, fake, master):
        for n in range(first + k, first + count, MASTERS):
            port = n % 4
            index = 1000 + n
            fake.devices[port].params[(index, 0)] = value(n)
            values.add(value(n))
            kind = n % 5
            t0 = time.monotonic()
            try:
                if kind == 0:
                    got = master.getMasterInfo().get("Serial Number")
                    expected, others = "SER-%d" % k, serials
                elif kind == 1:
                    expected, others = value(n + 100000), values
                    values.add(expected)
                    code = master.write(port, index, 0, expected, None)
                    if code:
                        raise WriteRefused(code)
                    got = master.read(port, index)
                else:
                    got = master.read(port, index)
                    expected, others = value(n), values
            except Exception as e:  # noqa: BLE001 - every failure is counted by kind
                got = e
                expected, others = None, set()
            took = time.monotonic() - t0
            record.add((k, n), got, expected, took, others - {expected})

    threads = [threading.Thread(target=work, args=(k, f, m)) for k, (f, m) in enumerate(pairs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_mixed_requests_in_fault_mode(masters):
    for i, (fake, _) in enumerate(masters):
        fake.faults = Faults(seed=100 + i, rate=0.1, hold=HOLD)
    spoiled = Record()
    run(masters, spoiled, 0, REQUESTS)
    assert sum(sum(f.faults.count.values()) for f, _ in masters) > 100
    for fake, _ in masters:
        fake.faults = None
    # Every request is right from here: room for a loaded machine.
    masters[0][1].baseDrv.refreshOptions({"timeout": 2.0})
    after = Record(deadline=4 * 2.0 + 2.0)
    run(masters, after, REQUESTS, AFTER)
    report = "spoiled: %d right, errors %s; after: %d right, errors %s" % (
        spoiled.right, dict(spoiled.errors), after.right, dict(after.errors))
    assert not spoiled.foreign, report + " foreign %r" % spoiled.foreign[:5]
    assert not spoiled.wrong, report + " wrong %r" % spoiled.wrong[:5]
    assert not spoiled.internal, report + " internal %r" % spoiled.internal[:5]
    assert not spoiled.late and not after.late, report + " late %r %r" % (spoiled.late[:5], after.late[:5])
    assert after.right == AFTER and not after.errors, report
    assert spoiled.right > REQUESTS * 0.7, report
    print(report)


@pytest.mark.parametrize("kind, outcome", [("repeat", {True}), ("short", {"MaxRetryError"})])
def test_a_repeated_or_short_reply_answers_no_read(masters, kind, outcome):
    fake, master = masters[0]
    fake.faults = Faults(seed=1, rate=1.0, kinds=(kind,))
    seen = set()
    for n in range(20):
        fake.devices[0].params[(5000 + n, 0)] = value(n)
        try:
            seen.add(master.read(0, 5000 + n) == value(n))
        except Exception as e:  # noqa: BLE001 - the kind of failure is the point
            seen.add(type(e).__name__)
    fake.faults = None
    assert seen == outcome
    fake.devices[0].params[(6000, 0)] = value(6000)
    assert master.read(0, 6000) == value(6000)


@pytest.mark.parametrize("rate", [0.1, 0.3])
@pytest.mark.parametrize("pause", [0, 0.01])
def test_a_stale_reply_ahead_of_the_answer_leaves_no_read_out_of_step(masters, rate, pause):
    # The copy of the previous reply comes in a write of its own: no client can tell it from the answer
    # (the read that gets it returns an earlier read's value). An answer still on its way when the next request
    # goes out keeps the connection behind (a loaded machine or the master's Nagle delay), so a wrong read
    # returns an earlier read's value, never another's.
    fake, master = masters[0]
    fake.faults = Faults(seed=7, rate=rate, kinds=(STALE,))
    earlier, wrong = set(), []
    for n in range(100):
        fake.devices[0].params[(7000 + n, 0)] = value(n)
        got = master.read(0, 7000 + n)
        if got != value(n):
            wrong.append((n, got in earlier))
        earlier.add(value(n))
        time.sleep(pause)
    lies = fake.faults.count[STALE]
    fake.faults = None
    assert lies > 0
    assert all(was_earlier for _, was_earlier in wrong), wrong
    assert fake.settled()
    after = [master.read(0, 7000 + n) == value(n) for n in range(100)]
    assert all(after), after.count(False)


def test_replies_of_other_requests_fail_saying_what_came(masters):
    # Stale replies of the other kinds of request (master information, a write) reach the reads: each fails
    # with the family's own exception, never a look-up's error. A stale reply of the same kind is believed.
    for i, (fake, _) in enumerate(masters):
        fake.faults = Faults(seed=200 + i, rate=0.3, kinds=(STALE,))
    spoiled = Record()
    run(masters, spoiled, 0, 300)
    for fake, _ in masters:
        fake.faults = None
        assert fake.settled()
    after = Record()
    run(masters, after, 300, AFTER)
    report = "spoiled: %d right, errors %s, internal %r" % (spoiled.right, dict(spoiled.errors), spoiled.internal[:3])
    assert set(spoiled.errors) == {"DriverException"} and not spoiled.internal, report
    assert after.right == AFTER and not after.errors, report
