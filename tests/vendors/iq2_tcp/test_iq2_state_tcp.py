"""What the exchanges of an IQ2 TCP master read of it (time-outs, the socket, the locks, the link's settle
state, the base driver's connection errors) stays an attribute: a write or a delete through the name counts
at the next call, also in a subclass that gives the name its own property."""
import pytest

import tarnvik.base.Halvix as H

from fake_iq2 import value_of
from fixture_kit import VIEW_CHANGES, check_member_write, check_read_measures_into_the_view_of_now

NAN = float("nan")


@pytest.mark.parametrize("name, value, error", [
    ("tcpTimeout", None, None),           # no time-out
    ("tcpTimeout", "2.0", TypeError),
    ("tcpTimeout", NAN, ValueError),
    ("_isduTimeout", None, TypeError),
    ("_isduTimeout", "5", TypeError),
    ("_isduTimeout", NAN, ValueError),
    ("sock", "sock", TypeError),
    ("_linkLock", None, AttributeError),
    ("_threadLock", "lock", AttributeError),
    ("baseDrv", None, AttributeError),
    ("address", None, None),
    ("_linkUnsettled", "yes", None),
    ("_linkSettles", NAN, None),
])
def test_a_member_written_between_reads_counts_at_the_next(master, name, value, error):
    m, _ = master
    check_member_write(m, name, value, error, lambda: m.read(0, 24), value_of(24, 0))


@pytest.mark.parametrize("name, error", [
    ("tcpTimeout", AttributeError), ("sock", AttributeError), ("_isduLock", AttributeError),
    ("_isduTimeout", None), ("_linkUnsettled", None), ("_linkSettles", None),
])
def test_a_member_deleted_between_reads(master, name, error):
    m, _ = master
    kept = getattr(m, name)
    delattr(m, name)
    assert not hasattr(m, name)
    with pytest.raises(AttributeError):
        delattr(m, name)
    if error is None:
        assert m.read(0, 24) == value_of(24, 0)
    else:
        with pytest.raises(error, match=name):
            m.read(0, 24)
    setattr(m, name, kept)
    assert m.read(0, 24) == value_of(24, 0)


def test_an_unsettled_link_settles_before_the_next_request(master):
    m, peer = master
    assert m.read(0, 24) == value_of(24, 0) and m._linkUnsettled is False
    start = len(peer.model.requests)
    m._linkUnsettled = True
    assert m.read(0, 24) == value_of(24, 0)
    assert peer.model.commands()[start:start + 2] == [0x00, 0x26] and m._linkUnsettled is False


def test_connection_errors_go_to_the_base_drivers_table_of_the_moment(master, iq2_base):
    m, peer = master
    table = {}
    iq2_base._hasConnErr = table
    m.tcpTimeout = 0.2
    peer.silent = True
    with pytest.raises(TimeoutError):
        m._readParam(0x05, None)
    assert iq2_base._hasConnErr is table and table == {m.address: True} and m.hasConnectionError() is True
    peer.silent = False
    m.tcpTimeout = 2.0
    assert m._readParam(0x05, None) == b"IQ2SN001" and table == {m.address: False}


def test_a_subclass_property_of_a_member_is_what_the_exchange_reads(iq2_base, fake_tcp, masters, K):
    class Bounded(K.Iq2IpMasterDriver):
        __slots__ = ("limit",)

        @property
        def tcpTimeout(self):
            return self.limit

        @tcpTimeout.setter
        def tcpTimeout(self, value):
            self.limit = value

    peer = fake_tcp()
    m = Bounded(iq2_base, peer.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    masters.append(m)
    assert m.limit == 2.0 and m.read(0, 24) == value_of(24, 0)
    m.limit = 0.2
    peer.silent = True
    with pytest.raises(TimeoutError):
        m.read(0, 24)
    peer.silent = False
    m.tcpTimeout = 2.0
    assert m.read(0, 24) == value_of(24, 0)
    m.limit = "2"
    with pytest.raises(TypeError):
        m.read(0, 24)


def test_a_replaced_socket_carries_the_next_exchange(open_master):
    m, peer = open_master()
    other, other_peer = open_master()
    own = m.sock
    mine, theirs = len(peer.model.requests), len(other_peer.model.requests)
    m.sock = other.sock
    assert m.read(0, 24) == value_of(24, 0)
    assert len(peer.model.requests) == mine and len(other_peer.model.requests) > theirs
    m.sock = own
    assert m.read(0, 24) == value_of(24, 0) and len(peer.model.requests) > mine


def test_the_members_of_a_closed_master(master):
    m, _ = master
    m.disconnect()
    assert m.sock is None and isinstance(m.tcpTimeout, float)
    with pytest.raises(H.NotConnectedException):
        m.read(0, 24)


def test_a_copy_of_a_master_holds_its_members_itself(master):
    import copy

    m, _ = master
    twin = copy.copy(m)
    timeout = m.tcpTimeout
    twin.tcpTimeout = 9.5
    del twin._isduTimeout
    assert (m.tcpTimeout, twin.tcpTimeout) == (timeout, 9.5)
    assert hasattr(m, "_isduTimeout") and twin.sock is m.sock
    assert m.read(0, 24) == value_of(24, 0)


@pytest.mark.parametrize("change", VIEW_CHANGES)
def test_a_read_measures_into_the_view_the_statistics_give_now(master, monkeypatch, change):
    m, _ = master
    check_read_measures_into_the_view_of_now(m, 0, lambda: m.read(0, 24), change, monkeypatch)
