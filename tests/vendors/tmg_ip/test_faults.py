"""Reads through the TMG IP link while the fake master spoils a tenth of its replies.

Every read expects a value of its own (ISDU reads of distinct indices, process-data reads of input set
just before), so a reply that answers another request shows as that request's value.
"""
import pytest

from fake_tmg import Faults
from fake_tmg_ip import address
from tmg_faults import check_run

ADDR = address(2)
TIMEOUT = 0.02


@pytest.mark.parametrize("seed, events", [(1, False), (2, True)])
def test_spoiled_replies_never_answer_another_request(base, tmg_net, K, seed, events):
    fake = tmg_net(1)[0]
    options = {"activatePorts": "off", "eventCollectionSize": 10 if events else 0}
    m = K.TmgIpMasterDriver(base, ADDR, options, True)
    try:
        assert (m._eventTimer is not None) == events
        base.refreshOptions({"timeout": TIMEOUT})
        base._sendRetries, base._recvRetries = 2, 2
        deadline = base._sendRetries * base._recvRetries * TIMEOUT
        fake.faults = Faults(seed, Faults.IP, late=deadline + 0.05)

        def relax():
            # Every read is right from here: room for a loaded machine.
            base.refreshOptions({"timeout": 2.0})
            return base._sendRetries * base._recvRetries * 2.0

        check_run(m, fake, deadline, seed, relax)
    finally:
        fake.faults = None
        m.disconnect(force=True)
