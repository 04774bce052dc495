"""The TMG IP master driver end to end: base driver on loopback, fake masters on loopback port 1999."""
import json
import queue
import threading
import time

import pytest

import tarnvik.base.Halvix as H

from fake_tmg_ip import address
from fixture_kit import wait_waiting
from master_probe import CASES, run_case
from tmg_faults import ISDU_ERRORS, check_isdu_error

ADDR = address(2)
CONNECT = bytes.fromhex("1A 00 02 99 00 FF") + b"IO-Link-Device-Tool" + b"\x00"
DISCONNECT = bytes.fromhex("05 00 02 9A 00")
INFO = bytes.fromhex("05 00 02 67 00")
# Port activation finds no device on the fake's ports and waits out its pauses (about 3.5 s): left off here.
QUIET = {"activatePorts": "off"}


@pytest.fixture
def fake(tmg_net):
    return tmg_net(1)[0]


@pytest.fixture
def opened(base, fake, K):
    """A connected master on the fake; requests of its set-up cleared."""
    m = K.TmgIpMasterDriver(base, ADDR, QUIET, True)
    fake.requests.clear()
    yield m
    if m.connected() and base.isValid():
        m.disconnect(force=True)


def test_verified_master_is_known_with_its_command_set(base, fake, K):
    m = K.TmgIpMasterDriver(base, ADDR)
    assert fake.requests == [CONNECT, INFO, DISCONNECT]
    assert m.webVersion == 2.0 and isinstance(m.commands, K.TmgIpMasterDriver.TmgIpMasterCommands)
    drivers = K.IoddBaseDriver.commonDrivers
    assert drivers.checkMasterDriver(ADDR) and not drivers.checkActiveMasterDriver(ADDR)
    with pytest.raises(K.Halvix.DriverException, match="already active"):
        K.TmgIpMasterDriver(base, ADDR)


def test_refused_connect(base, fake, K):
    fake.connect_status = 1
    with pytest.raises(K.Halvix.DriverException, match="^Failed to connect$"):
        K.TmgIpMasterDriver(base, ADDR)
    assert fake.requests == [CONNECT] and not K.IoddBaseDriver.commonDrivers.checkMasterDriver(ADDR)


def test_silent_master_times_out_in_construction(base, fake, K):
    fake.silent = True
    base._sendRetries = 1
    with pytest.raises(TimeoutError):
        K.TmgIpMasterDriver(base, ADDR)


@pytest.mark.parametrize("step", ["_connectStat", "_setupEventTimer"])
def test_failed_connect_ending_takes_back_the_active_registration(base, fake, K, step):
    m = K.TmgIpMasterDriver(base, ADDR, QUIET)

    def fail(*args):
        raise RuntimeError("no " + step)

    setattr(m, step, fail)
    with pytest.raises(RuntimeError, match="^no " + step):
        m.connect(QUIET)
    assert not m.connected() and not K.IoddBaseDriver.commonDrivers.checkActiveMasterDriver(ADDR)


def test_isdu_read_and_write_through_the_master(opened, fake):
    fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
    assert opened.read(1, 0x10) == b"vendor"
    opened.write(1, 0x18, 0, b"tag", None)
    assert fake.tmg.ports[1].params[(0x18, 0)] == b"tag"


@pytest.mark.parametrize("code, error", ISDU_ERRORS)
def test_an_isdu_error_reply_of_any_code_with_trailing_bytes_is_an_io_link_error(opened, fake, code, error):
    check_isdu_error(opened, fake, code, error)


def test_disconnect_says_goodbye_even_to_a_silent_master(opened, fake, base):
    opened.disconnect()
    assert fake.requests == [DISCONNECT]
    opened.connect(check=True)
    fake.silent, base._sendRetries = True, 1
    opened.disconnect()
    assert not opened.connected()


def test_keep_alive_refresh_before_an_exchange(opened, fake, base):
    fake.tmg.ports[0].params[(0x10, 0)] = b"v"
    base.lastConnTime[ADDR] = time.time() - 60.0
    opened.read(0, 0x10)
    assert fake.requests[0] == CONNECT and len(fake.requests) == 2
    opened.read(0, 0x10)
    assert len(fake.requests) == 3


@pytest.mark.parametrize("where", ["master class", "master instance", "base instance"])
def test_read_goes_through_overridden_hooks(udp_host, fake, K, where):
    # The read path skips the dispatch only while the package's own refresh check and exchange are in place.
    fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
    seen = []

    class Master(K.TmgIpMasterDriver):
        def _checkRefreshConnection(self):
            seen.append("refresh")
            return K.TmgIpMasterDriver._checkRefreshConnection(self)

    base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.2})
    try:
        m = (Master if where == "master class" else K.TmgIpMasterDriver)(base, ADDR, QUIET, True)
        if where == "master instance":
            m._checkRefreshConnection = lambda: seen.append("refresh")
        elif where == "base instance":
            own = base._processTMG
            base._processTMG = lambda *args, **kw: seen.append("exchange") or own(*args, **kw)
        seen.clear()
        assert m.read(1, 0x10) == b"vendor"
        assert seen == (["refresh"] if where.startswith("master") else ["exchange"])
        m.disconnect(force=True)
    finally:
        base.close()


@pytest.mark.parametrize("where", ["master instance", "base instance", "port statistics"])
def test_hooks_put_in_place_after_reads_are_called(opened, fake, base, where):
    # Reads before the change, and a write of another attribute between, leave nothing that skips the hook.
    fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
    for _ in range(3):
        assert opened.read(1, 0x10) == b"vendor"
    opened.unrelated = 1
    assert opened.read(1, 0x10) == b"vendor"
    seen = []
    if where == "master instance":
        opened._checkRefreshConnection = lambda: seen.append("refresh")
    elif where == "base instance":
        own = base._processTMG
        base._processTMG = lambda *args, **kw: seen.append("exchange") or own(*args, **kw)
    else:
        own = opened._getStat
        opened._getStat = lambda port: seen.append(port) or own(port)
    assert opened.read(1, 0x10) == b"vendor"
    assert seen == {"master instance": ["refresh"], "base instance": ["exchange"], "port statistics": [1]}[where]


@pytest.mark.parametrize("hook", ["_checkRefreshConnection", "_getStat", "_processTMG"])
def test_masters_read_in_turn_each_call_their_own_hooks(base, tmg_net, K, hook):
    # Two masters on one base driver read in turn; a hook put on one instance between two rounds is called
    # by that master's reads only.
    fakes = tmg_net(2)
    masters = [K.TmgIpMasterDriver(base, f.address, QUIET, True) for f in fakes]
    for f, value in zip(fakes, [b"first", b"second"]):
        f.tmg.ports[1].params[(0x10, 0)] = value
    try:
        for _ in range(3):
            assert [m.read(1, 0x10) for m in masters] == [b"first", b"second"]
        seen = []
        own = getattr(masters[1], hook)
        setattr(masters[1], hook, lambda *args, **kw: seen.append(hook) or own(*args, **kw))
        for _ in range(2):
            assert [m.read(1, 0x10) for m in masters] == [b"first", b"second"]
        assert seen == [hook, hook]
        delattr(masters[1], hook)
        assert [m.read(1, 0x10) for m in masters] == [b"first", b"second"] and seen == [hook, hook]
    finally:
        for m in masters:
            m.disconnect(force=True)


def test_refresh_follows_the_connect_time_after_reads(opened, fake, base):
    fake.tmg.ports[0].params[(0x10, 0)] = b"v"
    for _ in range(3):
        opened.read(0, 0x10)
    fake.requests.clear()
    base.lastConnTime[ADDR] = time.time() - 60.0
    opened.read(0, 0x10)
    assert fake.requests[0] == CONNECT and len(fake.requests) == 2
    base.lastConnTime = {ADDR: time.time() - 61.0}
    opened.read(0, 0x10)
    assert fake.requests[2] == CONNECT and len(fake.requests) == 4
    opened.read(0, 0x10)
    assert len(fake.requests) == 5


def test_refresh_due_inside_a_download_does_not_lock_twice(opened, fake, base):
    base.lastConnTime[ADDR] = time.time() - 120.0
    opened.setDataStorage(1, 0x123, 0x456, 7, [(0x10, 0)], {0x10: {0: b"abc" * 20}}, 0)
    codes = [r[3] for r in fake.requests]
    assert codes[:2] == [0x99, 0x18] and codes[2:].count(0x17) > 1
    assert not base._threadLock.locked() and base._eventCheckDisabled == 0
    assert opened.getDataStorage(1)[4] == {0x10: {0: b"abc" * 20}}


@pytest.mark.parametrize("exchange", [
    lambda m, b: b._sendTMG(ADDR, INFO, None),
    lambda m, b: b._processTMG(ADDR, INFO, None),
    lambda m, b: m._processTMG(INFO, None),
    lambda m, b: m.getMasterInfo(),
])
def test_locked_exchange_inside_a_transfer_fails_instead_of_waiting(opened, fake, base, exchange):
    opened.disableEventChecking = lambda: exchange(opened, base)
    failures = []

    def transfer():
        try:
            opened.getDataStorage(1)
        except Exception as e:
            failures.append(e)

    worker = threading.Thread(target=transfer, daemon=True)
    worker.start()
    worker.join(10)
    hung = worker.is_alive()
    if hung:  # let the stuck thread go on
        base._threadLock.release()
        worker.join(10)
    assert not hung
    assert len(failures) == 1 and isinstance(failures[0], RuntimeError) and "already held" in str(failures[0])
    assert not base._threadLock.locked() and INFO not in fake.requests


def test_failed_upload_frees_the_shared_lock(opened, fake, base):
    fake.silent, base._sendRetries = True, 1
    with pytest.raises(TimeoutError):
        opened.getDataStorage(1)
    assert not base._threadLock.locked() and base._eventCheckDisabled == 0
    fake.silent = False
    assert opened.getMasterInfo()["Vendor ID"] == 0x0123


def test_has_data_without_waiting_and_with_a_sample(opened, fake, base):
    opened._pdPort = 1
    base._pdStreamBuffer[ADDR] = queue.Queue()
    assert opened._hasData() == (0, b"")
    assert base._udp.gettimeout() == base._udpTimeout
    fake.sample(1, b"\x01\x02")
    wait_waiting(base._udp)
    n, data = opened._hasData()
    assert data[3] == 0x20 and n == len(data)


def test_events_reach_the_master_with_their_port(opened, fake):
    fake.event(2)
    opened.getMasterInfo()  # the event arrives while a reply is awaited
    port, event, dio = opened.readEvent()
    assert (port, dio) == (2, False) and event


def test_report_is_json_and_asks_nothing_while_locked(opened, fake):
    report = json.loads(repr(opened))["IoddMasterDriver"]
    assert report["address"] == ADDR and report["connected"] is True and len(report["portInfo"]) == 4
    opened._masterInfo = None
    fake.requests.clear()
    with opened._threadLock:
        assert json.loads(repr(opened))["IoddMasterDriver"]["masterInfo"] == "undefined"
    assert fake.requests == []


def test_report_after_the_base_driver_closed(base, fake, K):
    m = K.TmgIpMasterDriver(base, ADDR)
    base.close()
    assert json.loads(repr(m)) == {"IoddMasterDriver": "invalid"}


def test_base_driver_opens_a_plain_master(base, fake, K):
    m = base.getMaster(ADDR, QUIET, True)
    assert type(m) is K.TmgIpMasterDriver and m.connected()
    m.disconnect()



@pytest.mark.parametrize("address", [5, "\udcff", "300.1.2.3", ""])
def test_unusable_addresses_fail_cleanly(base, fake, K, address):
    with pytest.raises(Exception) as info:
        K.TmgIpMasterDriver(base, address)
    assert not isinstance(info.value, (SystemError, AssertionError))
    assert not K.IoddBaseDriver.commonDrivers.checkMasterDriver(address)


def test_raising_callback_in_the_event_poll_path_reaches_the_caller(opened, base):
    def boom(*args):
        raise RuntimeError("callback failed")

    base.readEvent = boom
    with pytest.raises(RuntimeError, match="callback failed"):
        opened.readEvent()


@pytest.mark.parametrize("case", CASES)
def test_check_connection_of_the_constructor(base, fake, K, case):
    run_case(lambda cls, connect: cls(base, ADDR, QUIET, connect), K.TmgIpMasterDriver, case)


def _on_instance(m, K, seen):
    m._processTMG = lambda *args, **kw: seen.append(kw.get("wait", 0.001)) or K.TmgIpMasterDriver._processTMG(
        m, *args, **kw)


def _on_class(m, K, seen):
    def hook(self, *args, **kw):
        seen.append(kw.get("wait", 0.001))
        return K.TmgIpMasterDriver._processTMG(self, *args, **kw)
    m.__class__ = type("Hooked", (K.TmgIpMasterDriver,), {"_processTMG": hook})


@pytest.mark.parametrize("hook", [_on_instance, _on_class], ids=["on the instance", "on a subclass"])
def test_read_takes_a_process_hook_set_after_reads(opened, fake, K, hook):
    fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
    assert opened.read(1, 0x10) == b"vendor"
    seen = []
    hook(opened, K, seen)
    assert opened.read(1, 0x10) == b"vendor" and len(seen) == 1
    if hook is _on_instance:
        del opened._processTMG
    else:
        opened.__class__ = K.TmgIpMasterDriver
    assert opened.read(1, 0x10) == b"vendor" and len(seen) == 1
