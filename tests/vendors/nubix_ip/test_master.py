"""The Nubix IP master driver: construction, connect, disconnect and the connection refresh."""
import time

import pytest

from fixture_kit import failing_connect
from fake_nubix import frame

INFO = [frame(c) for c in (32, 33, 34, 35, 36)]


@pytest.fixture
def patient_base(make_base):
    """A base driver whose time-out a loaded machine's replies do not miss, for tests that expect every reply."""
    return make_base(timeout=2.0)


def make(base, address, connect=False, **options):
    opts = base.getOptions(None)
    opts.update(options)
    return type(base).getMasterDriverType()(base, address, opts, connect)


def test_construction_checks_once(patient_base, fake, K):
    m = make(patient_base, fake.address)
    assert fake.requests == [frame(1, b"\x01")] + INFO
    assert not m.connected() and m._refreshConnTimer is None
    reg = K.IoddBaseDriver.commonDrivers
    assert reg.checkMasterDriver(fake.address) and not reg.checkActiveMasterDriver(fake.address)
    assert m._sendConnectRot == 2 and m._streamReqCnt == 0
    assert patient_base._openingMasters == set()


@pytest.mark.parametrize("given, expected", [(0, 1), (1, 1), (-4, 1), ("5", 5), (None, 3)])
def test_connect_retries(base, fake, given, expected):
    m = make(base, fake.address) if given is None else make(base, fake.address, connectRetries=given)
    assert m._retries == expected


def test_bad_connect_retries_registers_nothing(base, fake, K):
    with pytest.raises(ValueError):
        make(base, fake.address, connectRetries="many")
    assert not K.IoddBaseDriver.commonDrivers.checkMasterDriver(fake.address)


def test_options_none(patient_base, fake, K):
    m = K.NubixIpMasterDriver(patient_base, fake.address, None)
    assert m._retries == 3


def test_silent_master_is_not_registered(base, fake, K):
    fake.silent = True
    with pytest.raises(TimeoutError):
        make(base, fake.address)
    assert not K.IoddBaseDriver.commonDrivers.checkMasterDriver(fake.address)
    assert base._openingMasters == set()


@pytest.mark.parametrize("cycle_byte, timeout", [(0x46, 2.1), (0x47, 2.1344), (0x49, 2.32), (0x66, 5.0112)])
def test_connect_adapts_the_time_out(make_base, fake, api, cycle_byte, timeout):
    base = make_base(timeout=2.1)
    fake.nubix.page[2] = cycle_byte
    m = make(base, fake.address, connect=True)
    assert m.connected() and m._refreshConnTimer.is_alive()
    assert base._udpTimeout == pytest.approx(timeout) and base._udp.gettimeout() == pytest.approx(timeout)
    raised = [line for line in api._logger.lines("info") if "Increasing timeout" in line]
    assert bool(raised) == (timeout > 2.1)
    if raised:
        assert raised[0].startswith("nubix-IP %s: Increasing timeout to %.1f s (master cycle time " % (fake.address, timeout))


def test_time_out_is_never_lowered(make_base, nubix_net):
    base = make_base(timeout=2.1)
    a, b = nubix_net(2)
    a.nubix.page[2] = 0x49
    b.nubix.page[2] = 0x47
    make(base, a.address, connect=True)
    make(base, b.address, connect=True)
    assert base._udpTimeout == pytest.approx(2.32)


def test_check_connect_skips_the_cycle_time(patient_base, fake):
    m = make(patient_base, fake.address)
    del fake.requests[:]
    m.connect(check=True)
    assert fake.requests == [frame(1, b"\x02")] + INFO
    assert m.connected() and m._refreshConnTimer is not None


def test_connect_twice(master, H):
    with pytest.raises(H.DriverException, match=r"^Master .* already connected\.$"):
        master.connect()


def test_reply_without_payload(patient_base, fake, H):
    fake.nubix.page = bytearray()
    with pytest.raises(H.DriverException, match=r"^Failed to connect$"):
        make(patient_base, fake.address)


def test_failed_connect_withdraws_the_active_registration(base, fake, K, H):
    m = make(base, fake.address)
    def read(*args):
        raise H.DriverException("Failed command 0x1: empty reply")

    m.read = read  # the cycle-time read fails after the active registration
    with pytest.raises(H.DriverException, match=r"^Failed command 0x1: empty reply$"):
        m.connect()
    assert not m.connected() and m._refreshConnTimer is None
    assert not K.IoddBaseDriver.commonDrivers.checkActiveMasterDriver(fake.address)


def test_a_failing_clean_up_keeps_the_connect_failure(base, fake, K, H):
    Failing = failing_connect(K.NubixIpMasterDriver, H.DriverException("connect failed"))
    with pytest.raises(H.DriverException, match="^connect failed$"):
        Failing(base, fake.address, None)
    with pytest.raises(H.DriverException, match="No master registered"):
        K.IoddBaseDriver.commonDrivers.getMasterDriver(fake.address)


def test_disconnect(master, K, H):
    timer = master._refreshConnTimer
    master.disconnect()
    assert not master.connected() and master._refreshConnTimer is None
    timer.join(5)
    assert not timer.is_alive()
    assert not K.IoddBaseDriver.commonDrivers.checkActiveMasterDriver(master.address)
    with pytest.raises(H.DriverException, match=r"^Master .* already disconnected\.$"):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)


def test_master_info(master, fake):
    fake.nubix.firmware = "7.0"
    assert master.getMasterInfo()["Firmware Version"] == "7.0"
    assert master._masterInfo["Firmware Version"] == "7.0"


def test_bridge_after_retries(base, fake, monkeypatch):
    m = make(base, fake.address)
    answers = [[], [], ["bridge"]]
    calls = []

    def discover(address=None, options=None, match=None):
        calls.append(address)
        return answers[len(calls) - 1]

    monkeypatch.setattr(base, "discover", discover, raising=False)
    assert m.getIoddMasterBridge() == ["bridge"]
    assert calls == [fake.address] * 3


def test_bridge_not_found(base, fake, H, monkeypatch):
    m = make(base, fake.address, connectRetries=2)
    monkeypatch.setattr(base, "discover", lambda *a, **k: [], raising=False)
    with pytest.raises(H.DriverException) as e:
        m.getIoddMasterBridge()
    assert str(e.value).endswith(
        "Please reboot master or increase connectRetries parameter (actual: 2)")


def test_fixed_answers(patient_base, fake, K):
    m = make(patient_base, fake.address)
    assert m.disableEventChecking() is None and m.enableEventChecking() is None
    assert K.NubixIpMasterDriver.getStreamPdInterval() == 0.1
    assert K.NubixIpMasterDriver.getMinEventCheckPeriod() == 0


# ---- connection refresh ----

@pytest.mark.parametrize("timeout, idle, sent", [(0.1, 2.1, True), (0.1, 1.0, False), (5.0, 2.1, False),
                                                 (5.0, 10.0, True), (4.99, 2.2, True)])
def test_refresh_threshold(base, fake, timeout, idle, sent):
    m = make(base, fake.address)
    base._udpTimeout = timeout
    del fake.requests[:]
    base.lastConnTime[fake.address] = time.time() - idle
    m._checkRefreshConnection()
    assert (fake.requests == [frame(1, b"\x02")]) == sent


def test_counter_wraps(patient_base, fake):
    m = make(patient_base, fake.address)
    for _ in range(16):
        m._sendConnectCmd()
    assert fake.nubix.connects == list(range(1, 17)) + [1]
    assert m._sendConnectRot == 2


def test_failed_connect_command_keeps_the_counter(patient_base, fake, H):
    m = make(patient_base, fake.address)
    fake.nubix.errors[1] = 2
    with pytest.raises(H.DriverException):
        m._sendConnectCmd()
    assert m._sendConnectRot == 2
    del fake.nubix.errors[1]
    fake.nubix.page = bytearray()
    assert m._sendConnectCmd() is False
    assert m._sendConnectRot == 3


@pytest.mark.parametrize("silent", [False, True])
def test_short_time_out_is_restored(base, fake, silent):
    m = make(base, fake.address)
    fake.silent = silent
    if silent:
        with pytest.raises(TimeoutError):
            m._sendConnectCmd(timeout=0.01)
    else:
        # A time-out of the call's own that a loaded machine's reply cannot miss.
        assert m._sendConnectCmd(timeout=5.0) is True
    assert base._udp.gettimeout() == base._udpTimeout


def test_refresh_swallows_time_outs_and_error_replies(base, fake, api):
    m = make(base, fake.address)
    fake.silent = True
    base.lastConnTime[fake.address] = 0.0
    m._checkRefreshConnection()
    fake.silent = False
    fake.nubix.errors[1] = 9
    base.lastConnTime[fake.address] = 0.0
    m._checkRefreshConnection()
    assert [line for line in api._logger.lines("debug") if "sending connection refresh" in line]


def test_refresh_without_socket(base, fake):
    m = make(base, fake.address)
    base.close()
    assert m._sendConnectCmd() is False
    base.lastConnTime[fake.address] = 0.0
    assert m._checkRefreshConnection() is None


def test_stop_refresh_twice(master, api):
    master._stopConnRefresh()
    n = len(api._logger.lines("debug"))
    master._stopConnRefresh()
    assert len(api._logger.lines("debug")) == n


def test_refresh_timer_sends_on_an_idle_master(master, fake):
    del fake.requests[:]
    master.baseDrv.lastConnTime[master.address] = 0.0
    assert fake.wait_requests(1, timeout=10)
    assert fake.requests[0][0] == 1


def test_refresh_of_a_master_closed_meanwhile_ends_quietly(master, fake, monkeypatch):
    """The peer goes, then the base driver is closed while a refresh of its timer is under way."""
    import threading
    base, timer = master.baseDrv, master._refreshConnTimer
    died = []
    monkeypatch.setattr(threading, "excepthook", died.append)
    in_refresh, closed = threading.Event(), threading.Event()
    plain = base.setUdpTimeout

    def set_timeout(timeout=None):
        plain(timeout)
        if timeout is not None and threading.current_thread() is timer:
            in_refresh.set()
            closed.wait(10)

    base.setUdpTimeout = set_timeout
    fake.close()
    base.lastConnTime[master.address] = 0.0
    assert in_refresh.wait(10)
    closing = threading.Thread(target=base.close)
    closing.start()
    try:
        for _ in range(1000):
            if base._udp is None:
                break
            time.sleep(0.01)
    finally:
        closed.set()
        closing.join(30)
    timer.join(30)
    assert not closing.is_alive() and not timer.is_alive()
    assert died == [] and not master.connected()
