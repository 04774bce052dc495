"""Requests through the ifm IP exchange while the fake master spoils a tenth of its answers.

Every request expects a value of its own (an acyclic read of an index not read before, or a getdata of a
data point set just before), so an answer that belongs to another request shows as that request's value.
The fault mode keeps silent, trickles, cuts the body, garbles the JSON, answers status 500 or resets.
"""
import random

import pytest

from fake_ifm_ip import Faults
from ifm_faults import run

READS, AFTER = 3000, 200
TIMEOUT = 0.3
# Room for a loaded machine: a bound catches a call that waits past its time-out, not a slow one. A silent
# master holds its answer longer than the bound, so a call that ignores its deadline still shows.
SLACK = 4.0
SILENT = TIMEOUT + SLACK + 1.0


@pytest.mark.parametrize("seed", [1])
def test_spoiled_answers_never_answer_another_request(base, fake, open_master, seed):
    m = open_master(fake, connect=True)
    base.refreshOptions({"timeout": TIMEOUT})
    fake.faults = Faults(seed, silent_for=SILENT)
    rng = random.Random(seed)
    right, others, wrong, late, internal, errors = run(m, fake.model, rng, 0, READS, TIMEOUT + SLACK, m._getStat)
    report = "%d right, errors %s, spoiled %d" % (right, dict(errors), fake.faults.spoiled)
    assert others == [], report
    assert wrong == [], report
    assert late == [], report
    assert internal == [], report
    assert fake.faults.spoiled > 200, report

    fake.faults = None
    base.refreshOptions({"timeout": 2.0})
    right, others, wrong, late, internal, errors = run(m, fake.model, rng, READS, AFTER, 2.0 + SLACK, m._getStat)
    assert (right, dict(errors)) == (AFTER, {}), report


def test_every_fault_kind_ends_in_a_clear_error(base, fake, open_master):
    m = open_master(fake, connect=True)
    base.refreshOptions({"timeout": TIMEOUT})
    fake.faults = Faults(5, rate=1.0, silent_for=2 * TIMEOUT)
    rng = random.Random(5)
    _, others, wrong, _, internal, errors = run(m, fake.model, rng, 0, 120, 10, m._getStat)
    assert others == [] and wrong == [] and internal == [], dict(errors)
    assert set(errors) <= {"MaxRetryError", "ReadTimeoutError", "RequestException", "DriverException",
                           "JSONDecodeError", "ProtocolError", "ConnectTimeoutError"}, dict(errors)
