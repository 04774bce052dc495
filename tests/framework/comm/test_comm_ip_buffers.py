import collections

import pytest

from comm_helpers import tmg
from tarnvik.base import _KavrelBase as K

H = K.Halvix
C = K.CommDriver
A = "192.168.0.10"


def put(ip, port, code, address=A, **kwargs):
    return ip._processEvent(port, tmg(code, **kwargs), address, C._parseTmgRawEvent)


def test_constructor_keys_the_store_by_address(ip):
    assert ip.eventOrder == {} and ip._pdStreamBuffer == {} and ip._pdUnknownStreams == {}
    assert ip.events == {} and ip._eventBufferSize == 10


def test_first_event_of_an_address_creates_its_state(ip, updaters):
    drvev = put(ip, 1, 0x10, master=True)
    assert ip.events == {A: {1: collections.deque([drvev], maxlen=10)}}
    assert type(ip.eventOrder[A]) is collections.deque and list(ip.eventOrder[A]) == [1]
    assert ip.eventCounters == {A: {1: 1}} and ip._wrongDevice == {A: {}} and ip._lostDevice == {A: {1: True}}
    assert updaters == [("tmg", K.Kavrel.EventMode.APPEARED, 0x10, 0, A, 1)]


def test_process_event_without_storing_makes_only_the_state_maps(ip, updaters):
    ip._processEvent(1, tmg(5), A, C._parseTmgRawEvent, store=False)
    assert ip.events == {} and ip.eventOrder == {}
    assert ip.eventCounters == {A: {1: 1}} and ip._wrongDevice == {A: {}} and ip._lostDevice == {A: {}}


def test_process_event_with_the_standard_hook(ip, updaters):
    ip._processEvent(1, tmg(0x1802, master=True), A, C._parseTmgRawEvent, ip._processIpMasterStdEventsState)
    assert [u[0] for u in updaters] == ["std"]
    assert ip._wrongDevice == {A: {1: True}} and ip._lostDevice == {A: {1: False}}


def test_parser_failure_keeps_the_address_state(ip):
    with pytest.raises(IndexError):
        ip._processEvent(1, b"\x00", A, C._parseTmgRawEvent)
    assert ip.events == {A: {}} and ip.eventCounters == {A: {}} and ip._lostDevice == {A: {}}


def test_tmg_telegrams_of_two_masters_stay_apart(ip, updaters):
    ip._processEventTmg(tmg(1, port=0), "m1")
    ip._processEventTmg(tmg(2, port=0), "m2")
    assert ip._readEventBuffer("m2")[1][0] == 2 and ip._readEventBuffer("m2") == (None, None)
    assert ip._readEventBuffer("m1")[1][0] == 1


@pytest.mark.parametrize("port", [None, 1])
def test_read_from_an_address_without_events(ip, port):
    assert ip._readEventBuffer("nobody", port) == (None, None)
    assert ip.checks == [("nobody", False)] and ip.events == {} and ip.eventOrder == {}


def test_reads_follow_the_arrival_order(ip, updaters):
    for port, code in [(1, 11), (2, 22), (1, 12)]:
        put(ip, port, code)
    got = [ip._readEventBuffer(A) for _ in range(4)]
    assert [(p, e and e[0]) for p, e in got] == [(1, 11), (2, 22), (1, 12), (None, None)]


def test_read_of_one_port_takes_its_oldest_order_entry(ip, updaters):
    for port, code in [(1, 11), (2, 22), (1, 12)]:
        put(ip, port, code)
    assert ip._readEventBuffer(A, 1)[1][0] == 11 and list(ip.eventOrder[A]) == [2, 1]
    assert ip._readEventBuffer(A)[1][0] == 22


def test_overflowed_port_still_reads_every_waiting_event(ip, updaters):
    for code in range(1, 12):
        put(ip, 1, code)
    assert [e[0] for e in ip.events[A][1]] == list(range(2, 12)) and list(ip.eventOrder[A]) == [1] * 10
    got = [ip._readEventBuffer(A) for _ in range(11)]
    assert [e[0] for _, e in got[:10]] == list(range(2, 12)) and got[10] == (None, None)
    assert not ip.eventOrder[A]


def test_read_of_a_port_not_in_the_order_changes_nothing(ip, updaters):
    put(ip, 1, 11)
    assert ip._readEventBuffer(A, 3) == (None, None)
    assert list(ip.eventOrder[A]) == [1] and len(ip.events[A][1]) == 1


def test_read_of_a_port_with_an_empty_order_reads_its_queue(ip, updaters):
    put(ip, 1, 11)
    ip.eventOrder[A].clear()
    assert ip._readEventBuffer(A, 1)[1][0] == 11


def test_read_hook_failure_leaves_the_lock_free(ip):
    def fail(address=None):
        raise TimeoutError
    ip._checkUpdateEvents = fail
    with pytest.raises(TimeoutError):
        ip._readEventBuffer(A)
    assert not ip._threadLock.locked()


def test_read_with_a_broken_store_releases_the_lock(ip):
    ip.eventOrder = None
    with pytest.raises(AttributeError):
        ip._readEventBuffer(A)
    assert not ip._threadLock.locked()


def test_status_event_available(ip, updaters):
    assert ip._getStatusEventAvailableFromBuffer(A) == []
    put(ip, 2, 1)
    assert ip._getStatusEventAvailableFromBuffer(A, numPorts=4) == [False, False, True, False]
    assert ip._getStatusEventAvailableFromBuffer(A, 2) is True
    assert ip._getStatusEventAvailableFromBuffer("other", 2) is False
    assert ip._getStatusEventAvailableFromBuffer(A, 2) is True and not ip._threadLock.locked()
    assert all(check == (address, False) for check, address in zip(ip.checks, [A, A, A, "other", A]))


def test_connection_error_state(ip):
    assert ip.hasConnectionError() is ip._hasConnErr and ip.hasConnectionError("") is ip._hasConnErr
    assert ip.hasConnectionError(A) is False
    ip._hasConnErr[A] = True
    assert ip.hasConnectionError(A) is True and ip.hasConnectionError() == {A: True}


def test_device_state_reads_and_clearing(ip, updaters):
    assert ip._getWrongDeviceInfo(A, 1) is None and ip.getLostDeviceInfo(A, 1) is False
    put(ip, 1, 64, master=True)
    put(ip, 1, 16, master=True)
    assert ip._getWrongDeviceInfo(A, 1) is True and ip.getLostDeviceInfo(A, 1) is True
    ip.clearStatus(A, 1)
    assert ip._getWrongDeviceInfo(A, 1) is False and ip.getLostDeviceInfo(A, 1) is False


def test_clear_status_creates_nothing(ip, updaters):
    ip.clearStatus("other", 1)
    put(ip, 1, 64, master=True)
    put(ip, 1, 16, master=True)
    ip.clearStatus(A, 2)
    assert ip._wrongDevice == {A: {1: True}} and ip._lostDevice == {A: {1: True}}
    ip._wrongDevice[A][1] = None
    ip.clearStatus(A, 1)
    assert ip._wrongDevice == {A: {1: None}} and ip._lostDevice == {A: {1: False}}


class Registry:
    def __init__(self, masters):
        self.masters = masters

    def checkMasterDriver(self, address):
        return address in self.masters

    def getMasterDriver(self, address):
        return self.masters[address]


class Master:
    def __init__(self, info=None, error=None):
        self.info, self.error = info, error

    def getCachedMasterInfo(self):
        if self.error:
            raise self.error
        return self.info


@pytest.fixture
def registry(monkeypatch):
    reg = Registry({})
    monkeypatch.setattr(K.IoddBaseDriver, "commonDrivers", reg)
    return reg


def test_master_info_of_a_registered_master(ip, registry, api):
    registry.masters[A] = Master({"serial": "1"})
    ip.getMaster = lambda *a: pytest.fail("opened a master")
    assert ip._tryGetMasterInfo(A) == ({"serial": "1"}, None)


def test_master_info_of_a_new_master_opens_it_with_defaults(ip, registry, api):
    opened = []
    def get_master(*args, **kwargs):
        opened.append((args, kwargs))
        return Master("info")
    ip.getMaster = get_master
    assert ip._tryGetMasterInfo(A) == ("info", None) and opened == [((A,), {})]


@pytest.mark.parametrize("error,text", [
    (H.DriverException("timeout"), "failed to read master (timeout)"),
    (H.DriverException(""), "failed to read master"),
    (H.NotSupportedError(), "failed to read master (Not supported by this master)"),
    (H.DriverException("bad \udc80"), "failed to read master (bad \udc80)"),
])
def test_master_info_failure_gives_a_warning_and_an_error_text(ip, registry, api, error, text):
    registry.masters[A] = Master(error=error)
    assert ip._tryGetMasterInfo(A) == (None, "Error: " + text)
    assert api._logger.calls == [("warning", "%s: %s", (A, text))]


def test_master_info_failure_of_opening(ip, registry, api):
    def get_master(addr):
        raise H.DriverException("no route")
    ip.getMaster = get_master
    assert ip._tryGetMasterInfo(A) == (None, "Error: failed to read master (no route)")


def test_master_info_other_errors_pass(ip, registry, api):
    registry.masters[A] = Master(error=KeyError("x"))
    with pytest.raises(KeyError):
        ip._tryGetMasterInfo(A)
    assert api._logger.calls == []
