"""Page reads from a Balluff web server that spoils a share of its answers: each read asks for a page of its own,
so an answer that belongs to another read shows as that read's value. No spoiled answer is taken as a page, no
read runs past its deadline by more than a loaded machine's delay, and every read is right once the faults stop."""
import collections
import json
import time
import zlib

import pytest

from balluff_helpers import web, web_master  # noqa: F401
from fake_balluff_web import FAULT_KINDS
from fake_rest import Faults

TIMEOUT = 0.25
# The pool's default policy makes up to four attempts, each bounded by the time-out.
DEADLINE = 4 * TIMEOUT + TIMEOUT
# Room for a loaded machine; a silent server holds its answer longer than that, so a read that ignores its
# deadline still shows.
SLACK = 4.0
SILENT = DEADLINE + SLACK + 1.0
READS, AFTER = 400, 50
INTERNAL = (TypeError, AttributeError, KeyError, IndexError, SystemError, RuntimeError, UnboundLocalError)


def page(n):
    return {"n": n, "check": zlib.crc32(b"%d" % n)}


def read_pages(master, web, first, count):
    right, foreign, wrong, late, internal = 0, [], [], [], []
    errors = collections.Counter()
    for n in range(first, first + count):
        path = "/v%d.jsn" % n
        web.pages[path] = (200, json.dumps(page(n)))
        t0 = time.monotonic()
        try:
            got = master._getJson(path)
        except Exception as e:  # noqa: BLE001 - every failure is counted by kind
            got = e
        took = time.monotonic() - t0
        # Room for a loaded machine: the bound catches a call that waits past its time-outs, not a slow one.
        if took > DEADLINE + SLACK:
            late.append((n, round(took, 3)))
        if isinstance(got, BaseException):
            errors[type(got).__name__] += 1
            if isinstance(got, INTERNAL):
                internal.append((n, repr(got)))
        elif got == page(n):
            right += 1
        elif isinstance(got, dict) and got.get("check") == zlib.crc32(b"%d" % got.get("n", -1)):
            foreign.append((n, got["n"]))
        else:
            wrong.append((n, got))
    return right, foreign, wrong, late, internal, errors


def test_spoiled_pages_never_answer_another_read(K, web):
    master = web_master(K, web.host, timeout=TIMEOUT)
    web.silent_for = SILENT
    web.faults = Faults(seed=7, rate=0.1, kinds=FAULT_KINDS)
    right, foreign, wrong, late, internal, errors = read_pages(master, web, 0, READS)
    report = "%d right, errors %s, spoiled %s" % (right, dict(errors), web.faults.count)
    assert foreign == [] and wrong == [] and late == [] and internal == [], report
    assert set(errors) <= {"MaxRetryError", "RequestException"}, report
    assert sum(web.faults.count.values()) > 20 and right > READS * 0.8, report
    web.faults = None
    right, foreign, wrong, late, internal, errors = read_pages(master, web, READS, AFTER)
    assert (right, dict(errors)) == (AFTER, {}), report


@pytest.mark.parametrize("kind, outcome", [
    ("silent", {"MaxRetryError"}), ("trickle", {"MaxRetryError"}), ("truncate", {"MaxRetryError"}),
    ("short", {"MaxRetryError"}), ("status", {"RequestException"}), ("reset", {"MaxRetryError"}),
    ("repeat", {True}),
])
def test_each_fault_kind_ends_in_a_clear_outcome(K, web, kind, outcome):
    master = web_master(K, web.host, timeout=TIMEOUT)
    web.silent_for = 2 * TIMEOUT
    web.faults = Faults(seed=1, rate=1.0, kinds=(kind,))
    seen = set()
    for n in range(3):
        web.pages["/k%d.jsn" % n] = (200, json.dumps(page(n)))
        try:
            seen.add(master._getJson("/k%d.jsn" % n) == page(n))
        except Exception as e:  # noqa: BLE001 - the kind of failure is the point
            seen.add(type(e).__name__)
    web.faults = None
    assert seen == outcome
    assert master._getJson("/k0.jsn") == page(0)
