"""Requests through the ifm USB link while the fake master spoils a tenth of its replies.

Every request expects a value of its own (an acyclic read of an index not read before, or a getdata of a
data point set just before), so a reply that answers another request shows as that request's value. The
fault mode drops, duplicates, repeats behind the next request, delays, cuts, prefixes garbage and breaks headers and length fields; a late
reply comes after its request failed, in the master's order.
"""
import json
import random

import pytest
import serial

from fake_ifm import Faults
from ifm_faults import run

READS, AFTER = 3000, 200
TIMEOUT, RETRIES = 0.03, 2
# Room for a loaded machine: a bound catches a call that waits past its time-outs (a dropped reply never
# comes), not a slow one.
SLACK = 4.0
# The time-out once the master has stopped lying: every read must be right, however slow the machine.
CALM = 2.0


def run_usb(master, fake, rng, first, count, bound):
    return run(master, fake.model, rng, first, count, bound, sent=lambda: len(fake.requests))


def around(fake, first):
    """The client ids and fault kinds of the requests from index `first` on, for the report."""
    texts, kinds = fake.requests, fake.faults.planned
    return [(json.loads(texts[j])["cid"], kinds[j] if j < len(kinds) else "?")
            for j in range(max(0, first - 3), min(len(texts), first + 3))]


@pytest.mark.parametrize("seed", [1, 2])
def test_spoiled_replies_never_answer_another_request(master, fake, seed):
    master.refreshOptions({"timeout": TIMEOUT, "receiveRetries": RETRIES})
    # The settling probe, the header reads and the body read of one call share one deadline.
    deadline = TIMEOUT * RETRIES
    fake.faults = Faults(seed, late=TIMEOUT * RETRIES + 0.05)
    rng = random.Random(seed)
    right, others, wrong, late, internal, errors = run_usb(master, fake, rng, 0, READS, deadline + SLACK)
    report = "%d right, errors %s, faults %s" % (right, dict(errors), dict(fake.faults.counts))
    if others:
        report += "; requests around the first: " + str(around(fake, others[0][2]))
    assert others == [], report
    assert wrong == [], report
    assert late == [], report
    assert internal == [], report
    assert sum(fake.faults.counts.values()) > 200, report

    fake.faults.on = False
    fake.release_held()
    fake.settle()
    master.refreshOptions({"timeout": CALM})
    bound = CALM * RETRIES + SLACK
    right, others, wrong, late, internal, errors = run_usb(master, fake, rng, READS, AFTER, bound)
    assert (right, dict(errors)) == (AFTER, {}), report


def test_a_repeat_behind_the_next_request_is_not_its_answer(master, fake):
    """A copy of a reply that the master sends after the next request came is dropped: that request gets its own."""
    master.refreshOptions({"timeout": 0.5, "receiveRetries": RETRIES})
    fake.faults = Faults(3, kinds=("repeat",), rate=0.3)
    rng = random.Random(3)
    right, others, wrong, _, internal, errors = run_usb(master, fake, rng, 0, 300, 10)
    assert fake.faults.counts["repeat"] > 50
    assert (right, others, wrong, internal, dict(errors)) == (300, [], [], [], {})


def test_failures_are_the_links_own(master, fake):
    """Each kind of fault ends in a clear error of the link or of the reply's decoding."""
    master.refreshOptions({"timeout": TIMEOUT, "receiveRetries": RETRIES})
    fake.faults = Faults(5, rate=1.0, late=TIMEOUT * RETRIES + 0.05)
    rng = random.Random(5)
    _, others, wrong, _, internal, errors = run_usb(master, fake, rng, 0, 300, 10)
    assert others == [] and wrong == [] and internal == []
    assert set(errors) <= {"SerialTimeoutException", "DriverException", "ValueError", "JSONDecodeError"}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_trickled_replies_fail_their_calls_only(master, fake, seed):
    """Replies trickle in a byte at a time over 0.06 to 0.6 s against a budget of 0.2 s (time-out 0.1 s, two
    header reads), and the settling probes queue behind them: a call returns its own value or fails with an
    error of the link, and once the master has sent all it owed every read is right."""
    master.refreshOptions({"timeout": 0.1, "receiveRetries": 2})
    fake.faults = Faults(seed, kinds=(Faults.TRICKLE,), rate=0.3, spread=(0.06, 0.6))
    rng = random.Random(seed)
    _, others, wrong, _, internal, errors = run_usb(master, fake, rng, 0, 60, float("inf"))
    report = "errors %s, faults %s" % (dict(errors), dict(fake.faults.counts))
    assert (others, wrong, internal) == ([], [], []), report
    assert set(errors) <= {"SerialTimeoutException", "DriverException", "ValueError", "JSONDecodeError"}, report
    assert fake.faults.counts[Faults.TRICKLE] > 5, report
    fake.faults.on = False
    fake.settle(120)
    master.refreshOptions({"timeout": CALM})
    right, others, wrong, _, internal, errors = run_usb(master, fake, rng, 60, AFTER, float("inf"))
    assert (right, dict(errors)) == (AFTER, {}), report


# A write that waits for the line without end waits in the kernel, where no signal reaches it: the guard is a thread.
@pytest.mark.timeout(120, method="thread")
def test_a_master_that_stops_reading_fails_each_call_by_its_deadline(master, fake):
    """A master that reads nothing: once the line holds all it takes, the request cannot go out, and the call
    fails with the write time-out instead of waiting for the master. The frame cut there is finished before
    the next one once the master reads again, and every read is right."""
    master.refreshOptions({"timeout": 0.1, "receiveRetries": 2})
    fake.deaf = True
    big = {"blob": "x" * 6000}
    failures = []
    for _ in range(8):
        with pytest.raises(serial.SerialTimeoutException) as e:
            master._getTlg("/deviceinfo/vendor/getdata", None, data=big)
        failures.append(str(e.value))
    assert "Write timeout" in failures and master._linkUnsettled is True, failures
    fake.deaf = False
    fake.settle(60)
    master.refreshOptions({"timeout": CALM})
    right, others, wrong, _, internal, errors = run_usb(master, fake, random.Random(4), 0, AFTER, float("inf"))
    assert (right, dict(errors)) == (AFTER, {})
    assert fake.unreadable == []
