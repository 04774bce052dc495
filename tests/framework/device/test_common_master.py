import json

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
M = K.IoddMasterDriver
C = K.CommonMasterDriver
Ev = K.Kavrel


@pytest.fixture
def vendors(monkeypatch):
    monkeypatch.setattr(M, "_readVendorList", staticmethod(lambda: None))
    monkeypatch.setattr(M, "_vendors", {26: "Vendor Twenty-Six"})


@pytest.mark.parametrize("options, repeats", [({}, 21), (None, 21), ({"checkDevSetPortRepeats": -3}, 0),
                                              ({"checkDevSetPortRepeats": "5"}, 5),
                                              ({"checkDevSetPortRepeats": 0}, 0)])
def test_constructor(fake, options, repeats):
    m = fake(numPorts=3, options=options)
    assert m.numPorts == 3
    assert m._portsActivated == [False] * 3 and m._status == [0] * 3 and m._inspLevels == [None] * 3
    assert (m._pdByteLenSupport, m._pdStreamEnd) == (False, False)
    assert m._checkDevSetPortRepeats == repeats


@pytest.mark.parametrize("value, error", [("x", ValueError), ([], TypeError)])
def test_constructor_refuses_a_repeat_count_that_is_no_integer(fake, value, error):
    with pytest.raises(error):
        fake(options={"checkDevSetPortRepeats": value})


def test_constructor_lists_are_per_object(fake):
    a, b = fake(numPorts=2), fake(numPorts=2)
    a._portsActivated[0] = True
    assert b._portsActivated == [False, False]


def test_bridge_comes_from_discovery(fake):
    m = fake()
    m.mac = "00:11:22:33:44:55"
    assert m.getIoddMasterBridge() == "bridge of 10.0.0.1"
    assert m.baseDrv.calls == [("discover", ("10.0.0.1", {"mac": "00:11:22:33:44:55"}, None), {})]


@pytest.mark.parametrize("vid, did, expected", [
    (1, 1, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (26, 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (888, 0x515042, ("BNI PNT-502-105-Z015", "BNI004U")),
    (888, 0x515342, ("BNI PNT-508-105-Z015", "BNI005H")),
    (888, 0x515445, ("BNI PNT-509-105-Z033", "BNI007M")),
    (26, 4, ("Vendor Twenty-Six, did 4", "")),
    (999, 3, ("vid 999, did 3", "")),
])
def test_tmg_master_names(vendors, vid, did, expected):
    assert C._didToNameCode(vid, did) == expected


@pytest.mark.parametrize("x, mode, typ", [
    (0xF5, Ev.EventMode.APPEARED, Ev.EventType.ERROR), (0x3F, 0, Ev.EventType.ERROR),
    (0xE5, Ev.EventMode.APPEARED, Ev.EventType.WARNING), (0xC8, Ev.EventMode.APPEARED, 0),
    (0x80, Ev.EventMode.DISAPPEARED, 0), (0x50, Ev.EventMode.SINGLE_SHOT, Ev.EventType.NOTIFICATION),
    (0x1F0, Ev.EventMode.APPEARED, Ev.EventType.ERROR), (-1, Ev.EventMode.APPEARED, Ev.EventType.ERROR),
])
def test_raw_event_qualifier(x, mode, typ):
    got_mode, got_type = C._evModeFromRaw(x), C._evTypeFromRaw(x=x)
    assert (got_mode, got_type) == (mode, typ)
    assert type(got_mode) is (type(mode) if mode else int) and type(got_type) is (type(typ) if typ else int)


@pytest.mark.parametrize("x", [1.5, None, "c"])
def test_raw_event_qualifier_needs_an_integer(x):
    with pytest.raises(TypeError):
        C._evModeFromRaw(x)


def test_master_event_tables():
    ev = C._masterEvents
    assert ev["IFM"][2] == "a frame with a CRC error has been received" and len(ev["IFM"]) == 42
    assert ev["TMG"][16] == ("Device has been disconnected: ", "line break", "device is in operate")
    assert ev["STD"][0x1802] == "Incorrect VendorID \u2013 Inspection Level mismatch"
    assert ev["nubix"][0x99] == "Device ready"


@pytest.mark.parametrize("call", [
    lambda m: C._isPortActive(m, 0), lambda m: C._activatePorts(m),
    lambda m: C._checkAndReactivateIolinkMode(m, 0, M.Mode.OPERATE),
])
def test_abstract_hooks(fake, call):
    with pytest.raises(H.NotImplementedAbstract):
        call(fake())


# The placeholder master.

@pytest.fixture
def base_master():
    return K.BaseMaster()


@pytest.mark.parametrize("call", [
    lambda b: b.connect(), lambda b: b.disconnect(force=True), lambda b: b.registerWaitEvent(1),
    lambda b: b.eventCheckPeriod, lambda b: setattr(b, "eventCheckPeriod", 1), lambda b: b.getEventCallback(),
    lambda b: b.setEventCallback(0, print), lambda b: b.getEventCollectionSize(), lambda b: b.getEventCollection(),
    lambda b: b.setEventCollectionSize(0, 3), lambda b: b.clearEventCollection(), lambda b: b.getWaitEvent([0]),
    lambda b: b.popWaitEvent(0), lambda b: b.getWaitEventRet(0), lambda b: b.execWaitEventCommand(0),
])
def test_placeholder_master_supports_nothing(base_master, call):
    with pytest.raises(H.NotSupportedError) as info:
        call(base_master)
    assert str(info.value) == "Not supported by this master"


@pytest.mark.parametrize("call", [lambda b: b.setEventCollectionSize(1), lambda b: b.connect(1, 2, 3, 4),
                                  lambda b: b.registerWaitEvent(1, unknown=2)])
def test_placeholder_master_checks_arguments_first(base_master, call):
    with pytest.raises(TypeError):
        call(base_master)


def test_placeholder_master_identity(base_master):
    assert K.BaseMaster.driverName() == base_master.driverName() == "Base"
    assert K.BaseMaster.multiDataCapabilities() == ()
    assert base_master.commands is M._emptyCommands
    assert json.loads(repr(base_master)) == {"BaseMasterDriver": "base master without function"}
    assert repr(base_master).startswith('{\n    "BaseMasterDriver"')


def test_placeholder_master_bridges_are_new_and_empty(base_master):
    first, second = base_master.getIoddMasterBridge(), base_master.getIoddMasterBridge()
    assert first is not second
    assert first.address is None and first.mac is None and first._master is None and first._serialNumber is None


def test_placeholder_master_is_shared(monkeypatch):
    monkeypatch.setattr(B, "_basemaster", None)
    first = B.getBaseMaster()
    assert isinstance(first, K.BaseMaster) and B.getBaseMaster() is first
