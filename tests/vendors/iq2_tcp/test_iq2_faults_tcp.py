"""3,000 mixed requests through a fake IQ2 master over TCP that spoils 10 % of its replies: no result is
another request's value, no call runs past its deadline by more than a loaded machine's delay, and after the
faults stop 200 of 200 are right."""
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
