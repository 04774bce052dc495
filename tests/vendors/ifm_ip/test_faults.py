"""Requests through the ifm IP exchange while the fake master spoils a tenth of its answers.

Every request expects a value of its own (an acyclic read of an index not read before, or a getdata of a
data point set just before), so an answer that belongs to another request shows as that request's value.
The fault mode keeps silent, trickles, cuts the body, garbles the JSON, answers status 500 or resets.
"""
import collections
import random
import time
import zlib

import pytest

from fake_ifm_ip import Faults

READS, AFTER = 3000, 200
TIMEOUT = 0.3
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
    stat = master._getStat(port)
    if rng.random() < 0.5:
        model.isdu[(port, 0x1000 + n, 0)] = bytes.fromhex(value(n))
        return lambda: master._getTlgValue(dev + "iolreadacyclic", stat, '"index":%d,"subindex":0' % (0x1000 + n))
    model.values[dev.rstrip("/") + "/pdin"] = value(n)
    return lambda: master._getTlgValue(dev + "pdin/getdata", stat)


def run(master, fake, rng, first, count, bound):
    right, others, wrong, late, internal = 0, [], [], [], []
    errors = collections.Counter()
    for n in range(first, first + count):
        call = one(master, fake.model, rng, n)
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
            others.append((n, number_of(got)))
        else:
            wrong.append((n, got))
    return right, others, wrong, late, internal, errors


@pytest.mark.parametrize("seed", [1])
def test_spoiled_answers_never_answer_another_request(base, fake, open_master, seed):
    m = open_master(fake, connect=True)
    base.refreshOptions({"timeout": TIMEOUT})
    fake.faults = Faults(seed, silent_for=2 * TIMEOUT)
    rng = random.Random(seed)
    right, others, wrong, late, internal, errors = run(m, fake, rng, 0, READS, TIMEOUT + 1.0)
    report = "%d right, errors %s, spoiled %d" % (right, dict(errors), fake.faults.spoiled)
    assert others == [], report
    assert wrong == [], report
    assert late == [], report
    assert internal == [], report
    assert fake.faults.spoiled > 200, report

    fake.faults = None
    base.refreshOptions({"timeout": 2.0})
    right, others, wrong, late, internal, errors = run(m, fake, rng, READS, AFTER, 3.0)
    assert (right, dict(errors)) == (AFTER, {}), report


def test_every_fault_kind_ends_in_a_clear_error(base, fake, open_master):
    m = open_master(fake, connect=True)
    base.refreshOptions({"timeout": TIMEOUT})
    fake.faults = Faults(5, rate=1.0, silent_for=2 * TIMEOUT)
    rng = random.Random(5)
    _, others, wrong, _, internal, errors = run(m, fake, rng, 0, 120, 10)
    assert others == [] and wrong == [] and internal == [], dict(errors)
    assert set(errors) <= {"MaxRetryError", "ReadTimeoutError", "RequestException", "DriverException",
                           "JSONDecodeError", "ProtocolError", "ConnectTimeoutError"}, dict(errors)
