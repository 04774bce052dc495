"""The TMG IP master driver over a stand-in base driver: connection, keep-alive, locks and forwarding."""
import json
import socket
import threading
import time

import pytest

from fake_master import FakeDevice
from tmg_ip_stand_in import ADDR, StandInBase, fake_ip_tmg, make_master_class, new_queue
from tarnvik.base import _KavrelBase as B

H = B.Halvix
CONNECT = bytes.fromhex("1A 00 02 99 00 FF") + b"IO-Link-Device-Tool" + b"\x00"
DISCONNECT = bytes.fromhex("05 00 02 9A 00")


@pytest.fixture
def world(registry, api, monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", registry)
    fake = fake_ip_tmg()
    base = StandInBase(fake)
    registry.addBaseDriver(base)
    return fake, base, registry


@pytest.fixture
def master(world):
    """A connected 4-port master; the requests of its set-up are cleared."""
    fake, base, _ = world
    m = make_master_class()(base, ADDR, {"activatePorts": "off"}, True)
    fake.requests.clear()
    base.exchanges.clear()
    yield m
    base._active, base.fail_next = True, None
    if m.connected():
        m.disconnect(force=True)


def test_verifying_construction_says_hello_and_goodbye_once(world):
    fake, base, reg = world
    m = make_master_class()(base, ADDR, None, False)
    assert fake.requests == [CONNECT, bytes.fromhex("05 00 02 67 00"), DISCONNECT]
    assert (m.connected(), m.numPorts) == (False, 0)
    assert reg.checkMasterDriver(ADDR) and not reg.checkActiveMasterDriver(ADDR)
    assert not hasattr(m, "webVersion") and m.commands is None  # a subclass gets neither here


def test_refused_connect_registers_nothing(world):
    fake, base, reg = world
    fake.accept = False
    with pytest.raises(H.DriverException, match="^Failed to connect$"):
        make_master_class()(base, ADDR, None, False)
    assert fake.codes() == [0x99]
    assert not reg.checkMasterDriver(ADDR) and not reg.checkActiveMasterDriver(ADDR)


def test_master_without_information_is_not_found(world):
    fake, base, _ = world
    base.getMasterInfo = lambda address, stat: {}
    with pytest.raises(H.DriverException, match="^Balluff master not found at 127.0.0.9$"):
        make_master_class()(base, ADDR, None, True)


def test_connected_master_is_active_and_refuses_a_second_connect(master, world):
    fake, _, reg = world
    assert master.connected() and master.numPorts == 4 and reg.checkActiveMasterDriver(ADDR)
    with pytest.raises(H.DriverException, match="^Master 127.0.0.9 already connected.$"):
        master.connect()
    assert fake.requests == []


def test_check_connect_reads_no_ports(world):
    fake, base, reg = world
    m = make_master_class()(base, ADDR, None, False)
    fake.requests.clear()
    m.connect(check=True)
    assert m.connected() and reg.checkActiveMasterDriver(ADDR)
    assert fake.codes() == [0x99, 0x67] and m.numPorts == 0 and m._eventTimer is None


def test_connect_with_known_ports_only_activates_them(world):
    fake, base, _ = world
    m = make_master_class()(base, ADDR, None, False)
    m.numPorts = 4
    activated = []
    m._activatePorts = lambda ports, options: activated.append((ports, options))
    fake.requests.clear()
    m.connect({"x": 1})
    assert fake.codes() == [0x99, 0x67] and activated == [(None, {"x": 1})]
    m.disconnect()


def test_connect_drops_the_held_datagram(world):
    _, base, _ = world
    m = make_master_class()(base, ADDR, None, False)
    base._readBuffer[ADDR] = b"late"
    m.connect(check=True)
    assert ADDR not in base._readBuffer


def test_disconnect_sends_goodbye_and_then_refuses(master, world):
    fake, base, reg = world
    base._pdStreamBuffer[ADDR] = new_queue()
    master.disconnect()
    assert fake.requests[-1] == DISCONNECT and not master.connected()
    assert ADDR not in base._pdStreamBuffer and not reg.checkActiveMasterDriver(ADDR)
    with pytest.raises(H.DriverException, match="^Master 127.0.0.9 already disconnected.$"):
        master.disconnect()
    fake.requests.clear()
    master.disconnect(removeDriverOrigin=True)
    assert fake.requests == []


@pytest.mark.parametrize("error", [socket.timeout("timed out"), H.DriverException("Wrong data length: 1/5 Bytes")])
def test_failed_goodbye_is_only_logged(master, world, api, error):
    _, base, _ = world
    base.fail_next = error
    master.disconnect()
    assert not master.connected()
    assert any("TMG-IP: failed to disconnect (error" in line for line in api._logger.lines())


def test_disconnect_with_devices_needs_force(master, world):
    fake, _, reg = world
    reg.addPort(ADDR, 1, FakeDevice())
    with pytest.raises(H.VarneloException, match="Use force to disconnect anyway"):
        master.disconnect()
    assert master.connected() and DISCONNECT not in fake.requests


@pytest.mark.parametrize("age, sent", [(59.9, False), (60.0, True), (3600.0, True)])
def test_refresh_is_due_after_sixty_seconds(master, world, api, age, sent):
    fake, base, _ = world
    base.lastConnTime[ADDR] = time.time() - age
    master._checkRefreshConnection()
    assert (fake.requests == [CONNECT]) is sent
    refreshed = [line for line in api._logger.lines() if "sending connection refresh" in line]
    assert bool(refreshed) is sent
    if sent:
        assert "TMG-IP: 127.0.0.9: sending connection refresh (%.1f s)" % age in refreshed[0]
        assert time.time() - base.lastConnTime[ADDR] < 60


def test_refused_refresh_keeps_the_old_time(master, world):
    fake, base, _ = world
    fake.accept = False
    base.lastConnTime[ADDR] = old = time.time() - 61
    master._checkRefreshConnection()
    assert base.lastConnTime[ADDR] == old


def test_exchange_refreshes_first_and_always_returns_the_port(master, world):
    fake, base, _ = world
    base.lastConnTime[ADDR] = 0.0
    payload, code, port = master._processTMG(bytes.fromhex("05 00 02 67 00"), None, retPort=False)
    assert (code, port) == (0x67, 0) and payload.startswith(b"211")
    assert fake.codes() == [0x99, 0x67]
    assert base.exchanges[-1][2] == 0.001  # a master exchange pauses 1 ms after its request


def test_refresh_inside_a_data_storage_download_takes_no_second_lock(master, world):
    fake, base, _ = world
    base.lastConnTime[ADDR] = 0.0
    master.setDataStorage(1, 0x123, 0x456, 7, [(0x10, 0)], {0x10: {0: b"abc"}}, 0)
    assert fake.ports[1].storage and CONNECT in fake.requests
    assert all(noLock for data, noLock, _ in base.exchanges)
    assert not base._threadLock.locked() and time.time() - base.lastConnTime[ADDR] < 60
    assert base._eventCheckDisabled == 0


def test_data_storage_round_trip_under_the_shared_lock(master, world):
    fake, base, _ = world
    master.setDataStorage(2, 0x123, 0x456, 7, [(0x10, 0), (0x11, 1)], {0x10: {0: b"abc"}, 0x11: {1: b"\x01"}}, 0)
    vid, did, _, index_list, data, _ = master.getDataStorage(2)
    assert (vid, did, data[0x11][1]) == (0x123, 0x456, b"\x01")


def test_failed_upload_resumes_polling_and_frees_the_lock(master, world):
    _, base, _ = world
    base.recvs.append(socket.timeout("timed out"))
    base._eventCheckDisabled = 3
    with pytest.raises(socket.timeout):
        master.getDataStorage(1)
    assert base._eventCheckDisabled == 3 and not base._threadLock.locked()


def test_download_without_an_image_takes_neither_lock_nor_counter(master, world):
    _, base, _ = world
    taken = []
    master.disableEventChecking = lambda: taken.append(1)
    with pytest.raises((TypeError, KeyError, ValueError)):
        master.setDataStorage(1, "x", 1, 0, [(0x10, 0)], {}, 0)
    assert taken == [] and base._eventCheckDisabled == 0 and not base._threadLock.locked()


def test_transfer_while_this_thread_holds_the_lock_is_refused(master, world):
    master.disableEventChecking = lambda: master.getDataStorage(1)
    with pytest.raises(RuntimeError, match="already held by this thread"):
        master.getDataStorage(1)
    assert not world[1]._threadLock.locked()


@pytest.mark.parametrize("steps, count", [(["d", "d", "e"], 1), (["e"], -1), (["e", "d"], 0)])
def test_event_check_counter(master, world, steps, count):
    for s in steps:
        (master.disableEventChecking if s == "d" else master.enableEventChecking)()
    assert world[1]._eventCheckDisabled == count


def test_counter_changes_from_many_threads_are_not_lost(master, world):
    def work():
        for _ in range(500):
            master.disableEventChecking()
            master.enableEventChecking()
            master.disableEventChecking()

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert world[1]._eventCheckDisabled == 2000


def test_counter_of_a_wrong_type_is_a_type_error(master, world):
    world[1]._eventCheckDisabled = None
    with pytest.raises(TypeError):
        master.disableEventChecking()


@pytest.mark.parametrize("pair, result", [((5, b"ev"), (1, b"ev", True)), ((2, b"ev"), (2, b"ev", False)),
                                          ((None, None), (None, None, False))])
def test_read_event_marks_dio_events(master, world, pair, result):
    world[1].events.append(pair)
    assert master.readEvent(timeout=9) == result


def test_event_availability_names_address_and_port_count(master):
    assert master.getStatusEventAvailable(2) == (ADDR, 2, 4)


def test_stream_stop_goes_to_the_streamed_port(master, world):
    master._pdPort = 3
    assert master.streamProcessDataStopCmd() is None
    assert world[0].requests == [bytes.fromhex("05 00 02 1E 03")]


def test_has_data_takes_a_queued_sample_without_the_socket(master, world):
    _, base, _ = world
    base._pdStreamBuffer[ADDR] = new_queue(b"sample")
    assert master._hasData() == (6, b"sample") and base.timeouts == []


@pytest.mark.parametrize("received, result", [(BlockingIOError(11, "would block"), (0, b"")),
                                              (b"\x06\x00\x02\x20\x01\x07", (6, b"\x06\x00\x02\x20\x01\x07"))])
def test_has_data_never_waits_and_restores_the_timeout(master, world, received, result):
    _, base, _ = world
    base._pdStreamBuffer[ADDR] = new_queue()
    master._pdPort = 1
    base.recvs.append(received)
    assert master._hasData() == result and base.timeouts == [0.0, None]


def test_has_data_passes_other_errors_after_restoring(master, world):
    _, base, _ = world
    base._pdStreamBuffer[ADDR] = new_queue()
    master._pdPort = 1
    base.recvs.append(H.DriverException("Invalid data received: b'\\x01'"))
    with pytest.raises(H.DriverException, match="Invalid data received"):
        master._hasData()
    assert base.timeouts == [0.0, None]


def test_hooks_forward_with_the_address(master, world):
    fake, base, _ = world
    master._activatePortsEx = lambda *args: args
    assert master._activatePorts() == (None, None, "auto", False)
    assert master._processTMGmsg(bytes.fromhex("06 00 02 67 01 AA"), 0x67) == (b"\xaa", 0x67, 1)
    assert master._sendTMGdata(bytes.fromhex("05 00 02 67 00")) is None and base.sent_waits == [0]
    assert master._recvTMG(None)[:5] == bytes.fromhex("14 00 02 67 00")


@pytest.mark.parametrize("retries, answers, attempts", [(0, [None, "b"], 1), (3, [None, [], "b"], 3)])
def test_bridge_rediscovery(world, retries, answers, attempts):
    _, base, _ = world
    m = make_master_class()(base, ADDR, {"connectRetries": retries}, False)
    base.discovered = list(answers)
    if answers[attempts - 1]:
        assert m.getIoddMasterBridge() == "b"
    else:
        with pytest.raises(H.DriverException, match=r"^Failed to get master for 127.0.0.9. Please increase "
                                                    r"connectRetries parameter \(actual: 1\)$"):
            m.getIoddMasterBridge()


def test_report_while_locked_asks_nothing(world):
    fake, base, _ = world
    m = make_master_class()(base, ADDR, None, False)
    m._masterInfo = None
    fake.requests.clear()
    with m._threadLock:
        report = json.loads(repr(m))["IoddMasterDriver"]
    assert fake.requests == []
    assert (report["masterInfo"], report["portInfo"], report["connected"]) == ("undefined", [], False)


def test_report_of_a_closed_base_driver(master, world):
    world[1]._active = False
    assert json.loads(repr(master)) == {"IoddMasterDriver": "invalid"}


def test_report_names_modes_and_keeps_text(master):
    master._masterInfo = {"Product Name": "Mäster"}
    text = repr(master)
    assert "Mäster" in text and json.loads(text)["IoddMasterDriver"]["portInfo"][0] == "INACTIVE"


def test_failing_master_information_keeps_the_old_one(master, world):
    _, base, _ = world
    old = master._masterInfo

    def boom(address, stat):
        raise socket.timeout("timed out")

    base.getMasterInfo = boom
    with pytest.raises(socket.timeout):
        master.getMasterInfo()
    assert master._masterInfo is old


@pytest.mark.parametrize("entry", ["soon", None])
def test_odd_keep_alive_time_is_a_type_error(master, world, entry):
    world[1].lastConnTime[ADDR] = entry
    with pytest.raises(TypeError):
        master._checkRefreshConnection()
