"""3,000 mixed requests through a fake IQ2 master over TCP that spoils 10 % of its replies: no result is
another request's value, no call runs past its deadline by more than a loaded machine's delay, and after the
faults stop 200 of 200 are right; a master that half-closes the connection after replies is reopened."""
import pytest

from fake_iq2 import Faults
from iq2_faults import SLACK, check_run, run_mixed

TIMEOUT = 0.05


def test_faults_over_tcp(open_master, H):
    faults = Faults(seed=2810, late=0.08)
    m, peer = open_master(options={"tcpTimeout": TIMEOUT}, faults=faults)
    # An ISDU read is three exchanges (start, status, fetch), each within the time-out plus the settling.
    limit = 3 * 2 * TIMEOUT + SLACK
    allowed = (H.DriverException, H.IOLinkException, TimeoutError)
    failed = check_run(run_mixed(m, peer, 3000), limit, allowed)
    assert sum(faults.counts.values()) > 100 and failed > 0
    assert set(faults.counts) == set(Faults.KINDS)
    faults.on = False
    # In step again: a wait that a busy machine cannot run past shows it.
    m.tcpTimeout = 1.0
    assert check_run(run_mixed(m, peer, 200, seed=7), 3 * 2 * 1.0 + SLACK, ()) == 0


@pytest.mark.parametrize("rate", [0.3, 1.0], ids=["30%", "once"])
def test_a_half_closing_master_is_reopened(open_master, rate):
    # The master ends its side after a reply and goes on reading. A half-close costs one failed call at most
    # (the one whose request went out before the end was seen), and every connection it ends is replaced.
    # "once": one half-close, then none.
    m, peer = open_master()
    faults = Faults(seed=76, rate=rate, kinds=(Faults.HALF_CLOSE,))
    peer.faults = faults
    if rate == 1.0:
        assert m._readParam(0x05, None) == b"IQ2SN001"
        faults.on = False
    results = run_mixed(m, peer, 200, seed=4)
    failures = check_run(results, 3 * 2 * 2.0 + SLACK, (ConnectionResetError,))
    assert peer.half_closed >= (1 if rate == 1.0 else 20)
    assert failures <= (1 if rate == 1.0 else peer.half_closed)
    faults.on = False
    # The last half-close may still cost the call after it.
    assert check_run(run_mixed(m, peer, 1, seed=5), 3 * 2 * 2.0 + SLACK, (ConnectionResetError,)) <= 1
    assert check_run(run_mixed(m, peer, 50, seed=6), 3 * 2 * 2.0 + SLACK, ()) == 0
    assert peer.accepted == peer.half_closed + 1
