"""3,000 mixed requests through a fake IQ2 master on a pseudo-terminal that spoils 10 % of its replies: no
result is another request's value, no call runs past its deadline by more than a loaded machine's delay, and
after the faults stop 200 of 200 are right."""
import serial

from fake_iq2 import Faults
from iq2_faults import SLACK, check_run, run_mixed

TIMEOUT = 0.04


def test_faults_over_usb(open_usb, H):
    faults = Faults(seed=2811, late=0.12)
    m, peer = open_usb(options={"timeout": TIMEOUT, "receiveRetries": 2}, faults=faults)
    # An ISDU read is three exchanges of at most two sendings each, plus the settling before each.
    limit = 3 * 3 * 2 * TIMEOUT + SLACK
    allowed = (H.DriverException, H.IOLinkException, serial.SerialTimeoutException)
    failed = check_run(run_mixed(m, peer, 3000), limit, allowed)
    assert sum(faults.counts.values()) > 100 and failed > 0
    assert set(faults.counts) == set(Faults.KINDS)
    faults.on = False
    # In step again: a wait that a busy machine cannot run past shows it.
    m._timeout = 1.0
    assert check_run(run_mixed(m, peer, 200, seed=7), 3 * 3 * 2 * 1.0 + SLACK, ()) == 0
