"""What the exchanges of an IQ2 USB master read of it (the port, the read time-out and retries, the link's
settle state) and write (the connection-error flag) stays an attribute: a write through the name counts at
the next call, also on a subclass."""
import pytest

from fake_iq2 import value_of
from fixture_kit import check_member_write

NAN = float("nan")


@pytest.mark.parametrize("name, value, error", [
    ("_timeout", None, None),             # no time-out of its own
    ("_timeout", "2", TypeError),
    ("_timeout", NAN, ValueError),
    ("_recvRetries", None, TypeError),
    ("_recvRetries", 1.5, TypeError),
    ("_recvRetries", 0, None),            # one sending still
    ("handle", None, "MasterNotConnectedException"),
    ("handle", "port", AttributeError),
    ("_isduTimeout", NAN, ValueError),
    ("_linkLock", None, AttributeError),
    ("_linkSettles", "log", None),
])
def test_a_member_written_between_reads_counts_at_the_next(open_usb, H, name, value, error):
    m, _ = open_usb()
    check_member_write(m, name, value, getattr(H, error) if isinstance(error, str) else error,
                       lambda: m.read(0, 24), value_of(24, 0))


@pytest.mark.parametrize("flag", [True, "yes", None])
def test_an_exchange_writes_the_connection_flag(open_usb, flag):
    m, _ = open_usb()
    m._hasConnErr = flag
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert m._hasConnErr is False and m.hasConnectionError() is False


def test_an_unsettled_link_settles_before_the_next_request(open_usb):
    m, peer = open_usb()
    assert m.read(0, 24) == value_of(24, 0) and m._linkUnsettled is False
    start = len(peer.model.requests)
    m._linkUnsettled = True
    assert m.read(0, 24) == value_of(24, 0)
    assert peer.model.commands()[start:start + 2] == [0x00, 0x26] and m._linkUnsettled is False


def test_a_subclass_and_an_instance_hook(usb_base, pty_master, usb_masters, K):
    class Counted(K.Iq2UsbSerialMasterDriver):
        sent = 0

        def _iq2sendRcvNoLock(self, data, stat, wait=0.0001):
            self.sent += 1
            return super()._iq2sendRcvNoLock(data, stat, 0)

    peer = pty_master()
    options = {"timeout": 2.0, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
               "special": {"USB VID": 0x1234, "USB PID": 0x0042}}
    m = Counted(usb_base, peer.port, options, True)
    usb_masters.append(m)
    sent = m.sent
    assert m.read(0, 24) == value_of(24, 0) and m.sent >= sent + 3
    m._recvRetries = "2"
    with pytest.raises(TypeError):
        m.read(0, 24)
    m._recvRetries = 2
    seen = []
    m._iq2sendRcvNoLock = lambda data, stat: seen.append(data) or K.Iq2UsbSerialMasterDriver._iq2sendRcvNoLock(
        m, data, stat, 0)
    assert m.read(0, 24) == value_of(24, 0) and len(seen) >= 3
