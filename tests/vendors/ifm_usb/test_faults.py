"""Requests through the ifm USB link while the fake master spoils a tenth of its replies.

Every request expects a value of its own (an acyclic read of an index not read before, or a getdata of a
data point set just before), so a reply that answers another request shows as that request's value. The
fault mode drops, duplicates, delays, cuts, prefixes garbage and breaks headers and length fields; a late
reply comes after its request failed, in the master's order.
"""
import collections
import json
import random
import time
import zlib

import pytest

from fake_ifm import Faults

READS, AFTER = 3000, 200
TIMEOUT, RETRIES = 0.03, 2
INTERNAL = (TypeError, AttributeError, KeyError, IndexError, SystemError, RuntimeError, UnboundLocalError)


def value(n):
    head = n.to_bytes(4, "big")
    return (head + zlib.crc32(head).to_bytes(4, "big")).hex()


def number_of(text):
    try:
        data = bytes.fromhex(text)
    except (TypeError, ValueError):
        return None
    if len(data) != 8 or zlib.crc32(data[:4]).to_bytes(4, "big") != data[4:]:
        return None
    return int.from_bytes(data[:4], "big")


def one(master, model, rng, n):
    port = rng.randrange(model.num_ports)
    dev = master._getDevAdr(port)
    if rng.random() < 0.5:
        model.isdu[(port, 0x1000 + n, 0)] = bytes.fromhex(value(n))
        return lambda: master._getTlgValue(dev + "iolreadacyclic", None, '"index":%d,"subindex":0' % (0x1000 + n))
    model.values[dev.rstrip("/") + "/pdin"] = value(n)
    return lambda: master._getTlgValue(dev + "pdin/getdata", None)


def run(master, fake, rng, first, count, bound):
    right, others, wrong, late, internal = 0, [], [], [], []
    errors = collections.Counter()
    for n in range(first, first + count):
        call = one(master, fake.model, rng, n)
        at = len(fake.requests)
        t0 = time.monotonic()
        try:
            got = call()
        except Exception as e:  # noqa: BLE001 - every failure is counted by kind
            got = e
        took = time.monotonic() - t0
        if took > bound:
            late.append((n, round(took, 3)))
        if isinstance(got, Exception):
            errors[type(got).__name__] += 1
            if isinstance(got, INTERNAL):
                internal.append((n, repr(got)))
        elif got == value(n):
            right += 1
        elif number_of(got) is not None:
            others.append((n, number_of(got), at))
        else:
            wrong.append((n, got))
    return right, others, wrong, late, internal, errors


def around(fake, first):
    """The client ids and fault kinds of the requests from index `first` on, for the report."""
    texts, kinds = fake.requests, fake.faults.planned
    return [(json.loads(texts[j])["cid"], kinds[j] if j < len(kinds) else "?")
            for j in range(max(0, first - 3), min(len(texts), first + 3))]


@pytest.mark.parametrize("seed", [1, 2])
def test_spoiled_replies_never_answer_another_request(master, fake, seed):
    master.refreshOptions({"timeout": TIMEOUT, "receiveRetries": RETRIES})
    # The settling probe, the header reads and the body read of one call.
    deadline = TIMEOUT * (2 * RETRIES + 1)
    fake.faults = Faults(seed, late=TIMEOUT * RETRIES + 0.05)
    rng = random.Random(seed)
    right, others, wrong, late, internal, errors = run(master, fake, rng, 0, READS, deadline + 1.0)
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
    master.refreshOptions({"timeout": 0.5})
    right, others, wrong, late, internal, errors = run(master, fake, rng, READS, AFTER, 0.5 * (2 * RETRIES + 1) + 1.0)
    assert (right, dict(errors)) == (AFTER, {}), report


def test_failures_are_the_links_own(master, fake):
    """Each kind of fault ends in a clear error of the link or of the reply's decoding."""
    master.refreshOptions({"timeout": TIMEOUT, "receiveRetries": RETRIES})
    fake.faults = Faults(5, rate=1.0, late=TIMEOUT * RETRIES + 0.05)
    rng = random.Random(5)
    _, others, wrong, _, internal, errors = run(master, fake, rng, 0, 300, 10)
    assert others == [] and wrong == [] and internal == []
    assert set(errors) <= {"SerialTimeoutException", "DriverException", "ValueError", "JSONDecodeError"}
