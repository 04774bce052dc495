"""Reads through the TMG USB serial link while the fake master spoils a tenth of its replies.

Every read expects a value of its own (ISDU reads of distinct indices, process-data reads of input set
just before), so a reply that answers another request shows as that request's value. Over the serial
line the fault mode also puts garbage between telegrams, cuts replies and writes wrong length fields;
with `samples` the master sends stream samples of port 3 all the while, which a broken length swallows.
"""
import pytest

from fake_tmg import Faults
from tmg_faults import check_run

TIMEOUT = 0.03


@pytest.mark.parametrize("seed, samples", [(1, False), (2, True)])
def test_spoiled_replies_never_answer_another_request(connect, fake, seed, samples):
    m = connect(fake)
    m._getNumPorts()
    m.refreshOptions({"timeout": TIMEOUT, "receiveRetries": 2})
    deadline = TIMEOUT * m._recvRetries
    if samples:
        fake.tmg.streaming[3] = 0
        fake.stream_period = 0.002
    fake.faults = Faults(seed, Faults.USB, late=deadline + 0.05)

    def relax():
        fake.tmg.streaming.clear()
        # Every read is right from here: room for a loaded machine.
        m.refreshOptions({"timeout": 2.0})
        return 2.0 * m._recvRetries

    try:
        check_run(m, fake, deadline, seed, relax, on_late=fake.tmg.streaming.clear, strict=not samples)
    finally:
        fake.faults = None
        fake.tmg.streaming.clear()
