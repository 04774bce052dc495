import pytest
import urllib3

from fake_master import FakeMaster
from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
Mode = M.Mode
DioMode = M.DioMode
Insp = M.InspectionLevel


@pytest.fixture
def m():
    return FakeMaster(address=None, numPorts=4, register=False)


@pytest.mark.parametrize("mode, state", [
    (None, 0), (Mode.SIO_INPUT, 0), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1), (Mode.OPERATE, 2),
    (Mode.OPERATE_FALLBACK, 2), (8, 2), (8.0, 2), ("OPERATE", 0), (Mode.UNKNOWN, 0),
])
def test_iolink_state_of_a_mode(mode, state):
    assert M._hasIolink(mode) == state


def test_has_iolink(m):
    assert m.hasIolink(0) == -1 and m.calls == []
    m._connected = True
    m.modes[1] = Mode.PREOPERATE
    assert m.hasIolink(1) == 1 and m.hasIolink(1) == 1
    assert m.names() == ["getPortMode", "getPortMode"] and m._portModes[1] is None
    m._portModes[2] = Mode.INACTIVE
    assert m.hasIolink(2) == 0 and len(m.calls) == 2


@pytest.mark.parametrize("port", [4, -1, 99, 2 ** 70])
def test_cache_access_out_of_range(m, port):
    m._connected = True
    for call in (m.hasIolink, m.getCachedPortMode, m.getCachedDioMode, m.getCachedInspectionLevel,
                 lambda p: m._setCachedInspLevel(p, Insp.NO_CHECK, 1, 2)):
        with pytest.raises(IndexError):
            call(port)
    assert m.calls == []


def test_cache_access_with_a_non_integer_port(m):
    with pytest.raises(TypeError):
        m.getCachedPortMode("1")
    with pytest.raises(TypeError):
        m.getCachedPortMode(1.0)


def test_cache_of_an_unsized_master():
    m = FakeMaster(address=None, numPorts=0, register=False)
    m.numPorts = 2
    with pytest.raises(IndexError):
        m.getCachedPortMode(0)


@pytest.mark.parametrize("getter, cache, value", [
    ("getCachedPortMode", "_portModes", Mode.OPERATE), ("getCachedDioMode", "_dioModes", DioMode.INPUT),
    ("getCachedInspectionLevel", "_inspLevels", ()),
])
def test_cached_values(m, getter, cache, value):
    assert getattr(m, getter)(1) == value and m.names() == ["getPortConfig"]
    assert getattr(m, getter)(1) == value and m.names() == ["getPortConfig"]
    m.fillCaches = False
    assert getattr(m, getter)(2) is None and getattr(m, getter)(2) is None
    assert m.names() == ["getPortConfig"] * 3
    getattr(m, cache)[3] = "cached"
    assert getattr(m, getter)(3) == "cached" and len(m.calls) == 3


@pytest.mark.parametrize("level, vid, did, expected", [
    (Insp.COMPATIBLE, 0, 0, (0, 0)), (Insp.NO_CHECK, 5, 6, ()), (Insp.IDENTICAL, 5, 6, (5, 6)),
    (Insp.FAMILY_COMPATIBLE, 1, 2, (1, 2)), (0, 5, 6, ()),
])
def test_set_cached_insp_level(m, level, vid, did, expected):
    assert m._setCachedInspLevel(2, level, vid, did) is None
    assert m._inspLevels[2] == expected


@pytest.mark.parametrize("args", [(None, 1, 2), (Insp.COMPATIBLE, None, 2), (Insp.COMPATIBLE, 1, None)])
def test_set_cached_insp_level_with_none_changes_nothing(m, args):
    m._inspLevels[2] = "kept"
    m._setCachedInspLevel(2, *args)
    assert m._inspLevels[2] == "kept"


def test_get_port_modes(m):
    m.modes[2] = Mode.SIO_OUTPUT
    assert m.getPortModes() == m.modes
    assert m.getPortModes(2) is Mode.SIO_OUTPUT
    assert m.getPortModes([2]) == [Mode.SIO_OUTPUT]
    assert m.getPortModes((2, -1)) == [Mode.SIO_OUTPUT, Mode.OPERATE]
    assert m.getPortModes([]) == []
    assert m._portModes == [None] * 4


def test_set_port_modes(m):
    assert m.setPortModes(1, Mode.INACTIVE) is None
    assert m.calls == [("setPortConfig", (1, Mode.INACTIVE, None, 32, 32, M.DataStorageCfg.DISABLED,
                                          M.IolVersion.IOL_11, Insp.NO_CHECK, 0, 0),
                        {"lastPort": True, "noLock": False, "check": True})]
    m.calls.clear()
    m.setPortModes([0, 1, 2], pinDIO=DioMode.OUTPUT, inBytes=2, outBytes=4, dsCfg=M.DataStorageCfg.ENABLED,
                   inspLevel=Insp.IDENTICAL, vid=7, did=9)
    assert [c[1][0] for c in m.calls] == [0, 1, 2]
    assert [c[2]["lastPort"] for c in m.calls] == [False, False, True]
    assert m.calls[0][1][1:] == (None, DioMode.OUTPUT, 2, 4, M.DataStorageCfg.ENABLED, M.IolVersion.IOL_11,
                                 Insp.IDENTICAL, 7, 9)


def test_set_port_modes_edge_selections(m):
    m.setPortModes([])
    assert m.calls == []
    m.setPortModes(None, Mode.INACTIVE)
    assert [c[2]["lastPort"] for c in m.calls] == [False, False, False, True]


def test_set_port_modes_stops_at_the_first_failure(m):
    m.setPortConfigError = H.CommException("lost")
    with pytest.raises(H.CommException):
        m.setPortModes([0, 1], Mode.INACTIVE)
    assert len(m.calls) == 1


def test_read_page1(m, stats, monkeypatch):
    got = []
    monkeypatch.setattr(K.Kavrel, "parseDirectParameterPage",
                        staticmethod(lambda page: got.append(page) or ("page1", 2, 3, 1.5)), raising=False)
    m.values[(1, 0, 0)] = b"\x00" * 16
    assert m.readPage1(1, "iodd", noLock=True) == ("page1", 2, 3, 1.5)
    assert got == [b"\x00" * 16]
    assert m.calls == [("read", (1, 0, 0, stats.getDevStatistics(m, 1), "iodd", True), {})]
    assert m.readPage1(2) == (None, None, None, None)


def test_read_page1_failures(m, stats):
    m.values[(1, 0, 0)] = TimeoutError("timed out")
    assert m.readPage1(1, noneIfException=True) == (None, None, None, None)
    with pytest.raises(H.DriverException) as err:
        m.readPage1(1)
    assert str(err.value) == "Device not found: timed out"
    m.values[(1, 0, 0)] = H.IOLinkException("\udc80 bad", 0x8011)
    with pytest.raises(H.DriverException, match="^Device not found: "):
        m.readPage1(1)


def test_read_page1_passes_interrupts(m, stats):
    m.values[(1, 0, 0)] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        m.readPage1(1, noneIfException=True)


def test_read_page1_statistics_failure(m, monkeypatch):
    monkeypatch.setattr(K.IoddBaseDriver, "globalStat", None)
    assert m.readPage1(0, noneIfException=True) == (None,) * 4
    assert m.calls == []


def test_check_wrong_device_by_event(m):
    m.wrongDevice[1] = True
    assert m.checkWrongDevice(1, 10, 20) is True and m.names() == ["_getWrongDeviceInfo"]


@pytest.mark.parametrize("event", [False, None])
@pytest.mark.parametrize("insp, vid, did, expected", [
    ((Insp.NO_CHECK, 0, 0), 10, 20, False), ((Insp.COMPATIBLE, 10, 20), 10, 20, False),
    ((Insp.COMPATIBLE, 10, 20), 10, 21, True), ((Insp.IDENTICAL, 10, 20), 11, 20, True),
])
def test_check_wrong_device_by_inspection(m, event, insp, vid, did, expected):
    m.wrongDevice[0] = event
    m.inspections[0] = insp
    assert m.checkWrongDevice(0, vid, did) is expected


def test_check_wrong_device_with_unknown_inspection(m):
    m.fillCaches = False
    assert m.checkWrongDevice(0, 1, 2) is False


@pytest.mark.parametrize("error", [
    OSError("down"), TimeoutError(), urllib3.exceptions.ReadTimeoutError(None, "/", "slow"),
    urllib3.exceptions.MaxRetryError(None, "/"),
])
def test_check_wrong_device_when_the_master_does_not_answer(m, error):
    m.modes[0] = error
    assert m.checkWrongDevice(0, 1, 2) is None


def test_check_wrong_device_passes_other_errors(m):
    m.modes[0] = H.DriverException("bad answer")
    with pytest.raises(H.DriverException):
        m.checkWrongDevice(0, 1, 2)
    m.wrongDevice[1] = ValueError("broken")
    with pytest.raises(ValueError):
        m.checkWrongDevice(1, 1, 2)


@pytest.mark.parametrize("index, var, name", [
    (16, None, "vendorName"), (24, None, "applicationSpecificTag"), (24, {"name": "x"}, "applicationSpecificTag"),
    (25, None, "Index 25"), (64, {"name": "Custom"}, "Custom"), (64, {}, "Index 64"), (15, None, "Index 15"),
])
def test_ident_name(index, var, name):
    assert M.getIdentName(index, var) == name


def test_ident_name_without_a_name_entry():
    with pytest.raises(KeyError):
        M.getIdentName(64, {"descr": "x"})


@pytest.mark.parametrize("level, vid, did", [
    (Insp.NO_CHECK, 0, 0), (Insp.FAMILY_COMPATIBLE, 1, 2), (Insp.NO_CHECK, None, None), (Insp.IDENTICAL, 1, 2),
])
def test_validation_cfg_passes(level, vid, did):
    assert M.checkValidationCfg(level, vid, did) is None


@pytest.mark.parametrize("level, vid, did", [
    (Insp.IDENTICAL, 1, 0), (Insp.COMPATIBLE, 0, 5), (Insp.FAMILY_COMPATIBLE, None, 5), (Insp.COMPATIBLE, 5, None),
])
def test_validation_cfg_refuses(level, vid, did):
    with pytest.raises(ValueError) as err:
        M.checkValidationCfg(level, vid, did)
    assert str(err.value) == 'No vendor and device ID specified along with "compatible" inspection level'


def test_reentrant_port_configuration(m):
    m.fillCaches = False
    m.getPortConfig = lambda port: m.getCachedPortMode(port)
    with pytest.raises(RecursionError):
        m.getCachedPortMode(0)


def test_documented_operations():
    assert M.checkWrongDevice.__doc__ == "Check if device is wrong (by event or inspection level)."
    assert M._getPorts.__doc__ == "Get list of master port ids."
    assert M.stopAllThreads.__doc__ == "Stop all master threads"
    assert ":param pinCQ: mode for pin 4 (C/Q), None for no change" in M.setPortModes.__doc__
