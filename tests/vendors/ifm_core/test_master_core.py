"""The ifm master core: addresses, request wrappers, none-code variants, tree values and port status."""

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K

M = K.IfmMasterDriver
PS = K.IfmCommDriver.PortStatus


@pytest.mark.parametrize("fn, arg, want", [
    ("_getPortAdr", 0, "/iolinkmaster/port[1]/"),
    ("_getPortAdr", 11, "/iolinkmaster/port[12]/"),
    ("_getDevAdr", 0, "/iolinkmaster/port[1]/iolinkdevice/"),
    ("_getIolEventAdr", 3, "/iolinkmaster/port[4]/iolinkdevice/iolinkevent"),
    ("_getDsAdr", 1, "/iolinkmaster/port[2]/datastorage/"),
    ("_getPortEventAdr", 0, "/iolinkmaster/port[1]/portevent"),
    ("_getTimerAdr", 2, "/timer[2]/"),
    ("_getTimerCounterAdr", 1, "/timer[1]/counter"),
    ("_getTimerIntervalAdr", 1, "/timer[1]/interval"),
    ("_getPdInAdrs", [2, 0], ("/iolinkmaster/port[3]/iolinkdevice/pdin", "/iolinkmaster/port[1]/iolinkdevice/pdin")),
    ("_getPdInAdrs", [], ()),
])
def test_address_builders(fn, arg, want):
    assert getattr(M, fn)(arg) == want


def test_fixed_addresses_and_port_parse():
    assert M._getIotSetupAdr() == "/iotsetup/" and M._getSmobAdr() == "/iotsetup/smob"
    assert M._parseAdrPort("/iolinkmaster/port[12]/iolinkdevice/pdin", 19) == 11
    assert M._parseAdrPort("/iolinkmaster/port[1]", 19) == 0
    for key, n in (("/iolinkmaster/port[x]/pdin", 19), ("/iolinkmaster/port[1]", 40)):
        with pytest.raises(ValueError):
            M._parseAdrPort(key, n)
    with pytest.raises(TypeError):
        M._parseAdrPort(5, 19)


def test_wrappers_send_the_base_drivers_client_id(master, model):
    master._getTlg("/deviceinfo/serialnumber/getdata", None, cid=77)
    master._getTlgValue("/deviceinfo/serialnumber/getdata", None, cid=77)
    master._getTlgData("/deviceinfo/serialnumber/getdata", None, cid=77)
    master._getTlgMulti(["/deviceinfo/vendor"], None, cid=77)
    master._setTlgValue("/devicetag/tenant", None, "x", cid=77)
    master._setTlgValueStr("/devicetag/tenant", None, 5, cid=77)
    assert {r["cid"] for r in model.requests} == {master.baseDrv._cid}
    assert model.values["/devicetag/tenant"] == "5"


def test_set_wrappers_give_none_on_200_and_the_text_on_230(master, model):
    assert master._setTlgValue("/devicetag/tenant", None, "x") is None
    model.codes["/devicetag/tenant/setdata"] = 230
    assert master._setTlgValue("/devicetag/tenant", None, "x") == "OK but needs reboot (230)"
    assert master._setTlgValueNotExist("/devicetag/tenant", None, "x") is True


@pytest.mark.parametrize("fn, code, result", [
    ("_getTlgValueNotExist", 404, None),
    ("_getTlgValueNotExist", 503, H.RequestException),
    ("_getTlgValueNotAvail", 503, None),
    ("_getTlgValueNotAvail", 404, H.RequestException),
    ("_getTlgValueNotAvail", 500, H.RequestException),
])
def test_get_none_code_variants(master, model, fn, code, result):
    model.codes["/deviceinfo/vendor/getdata"] = code
    if result is None:
        assert getattr(master, fn)("/deviceinfo/vendor/getdata", None) is None
    else:
        with pytest.raises(result) as e:
            getattr(master, fn)("/deviceinfo/vendor/getdata", None)
        assert e.value.code == code


@pytest.mark.parametrize("code, result", [(None, True), (404, False), (500, H.RequestException)])
def test_set_none_code_variant(master, model, code, result):
    model.codes["/devicetag/tenant/setdata"] = code
    if isinstance(result, bool):
        assert master._setTlgValueNotExist("/devicetag/tenant", None, "v") is result
    else:
        with pytest.raises(result):
            master._setTlgValueNotExist("/devicetag/tenant", None, "v")


def test_io_link_error_passes_every_variant(master, model):
    model.codes["/a/getdata"] = 531
    model.errors["/a/getdata"] = "8030"
    for fn in ("_getTlgValueNotAvail", "_getTlgValueNotExist"):
        with pytest.raises(H.IOLinkException):
            getattr(master, fn)("/a/getdata", None)
    with pytest.raises(H.IOLinkException):
        master._getTlgValueWithNoneCode("/a/getdata", None, 531)


def test_variants_go_through_the_masters_own_get(master):
    master._getTlgValue = lambda *a, **k: ("own", a)
    assert master._getTlgValueNotAvail("/x", None)[0] == "own"


def test_master_tree_and_timers(master, model):
    tree = master._getTree()
    assert master._getTree() is tree and master._timerWithIntervals == [1, 2]
    assert model.adrs() == ["gettree"]


def test_tree_without_timers_keeps_probing(model, make_master):
    model.tree = {"subs": [s for s in model.tree["subs"] if not s["identifier"].startswith("timer")]}
    m = make_master(model)
    m._getTree()
    m._getTree()
    assert m._timerWithIntervals == [] and model.adrs() == ["gettree"]


def test_tree_values(master, model):
    assert master._getTlgTreeValue("Access Rights", "iotsetup/accessrights", None) == "IoT + fieldbus"
    assert master._getTlgTreeValue("Access Rights", "iotsetup/accessrights", None, raw=True) == 1
    model.values["/iotsetup/accessrights"] = 5
    assert master._getTlgTreeValue("Access Rights", "iotsetup/accessrights", None) is None
    model.values["/iotsetup/accessrights"] = 1
    setup = master._getTlgTreeValue("IoT", "iotsetup", None)
    assert setup == {"accessrights": "IoT + fieldbus", "interval": 5, "security/securitymode": "off"}
    assert master._getTlgTreeValue("IoT", "/iotsetup/", None, raw=True)["accessrights"] == 1


def test_raw_unchecked_read_skips_the_tree(master, model):
    assert master._getTlgTreeValue("x", "/deviceinfo/vendor/getdata", None, raw=True, check=False) == "Maker of Parts"
    assert model.adrs() == ["/deviceinfo/vendor/getdata"]
    model.requests.clear()
    master._getTlgTreeValue("x", "/deviceinfo/vendor", None, raw=False, check=False)
    assert model.adrs() == ["gettree", "/deviceinfo/vendor/getdata"]


def test_tree_value_of_a_missing_address_sends_nothing(master, model):
    master._getTree()
    model.requests.clear()
    for call in (lambda: master._getTlgTreeValue("Thing", "/no/where", None),
                 lambda: master._setTlgTreeValue("Thing", "/no/where", None, 1),
                 lambda: master._setTlgTreeValue("Thing", "/no/where", None, "?"),
                 lambda: master._getTlgMultiTreeValues("Thing", ["/no/where"], None)):
        with pytest.raises(H.NotSupportedError, match='"Thing"'):
            call()
    assert model.requests == []


@pytest.mark.parametrize("value, written", [("fieldbus only", 3), ("FIELDBUS ONLY", 3), (2, 2), ("iot +", 1)])
def test_set_tree_value_converts_through_the_list(master, model, value, written):
    assert master._setTlgTreeValue("Access Rights", "iotsetup/accessrights", None, value) is None
    assert model.values["/iotsetup/accessrights"] == written


@pytest.mark.parametrize("value, text", [("fieldbus", "Value not unique: 'fieldbus'"), ("xyz", "Value not found: 'xyz'")])
def test_set_tree_value_refused(master, model, value, text):
    master._getTree()
    model.requests.clear()
    with pytest.raises(ValueError, match=text) if "found" in text else pytest.raises(H.DriverException, match=text):
        master._setTlgTreeValue("Access Rights", "iotsetup/accessrights", None, value)
    assert model.requests == []


def test_set_tree_value_help(master, model, capsys):
    assert master._setTlgTreeValue("Access Rights", "iotsetup/accessrights", None, "?") is None
    assert master._setTlgTreeValue("Interval", "iotsetup/interval", None, "?") is None
    assert master._setTlgTreeValue("Status", "processdatamaster/temperature", None, "?") is None
    assert capsys.readouterr().out == (
        "Access Rights\n  value 0 : IoT only\n  value 1 : IoT + fieldbus\n  value 2 : fieldbus + IoT\n"
        "  value 3 : fieldbus only\nInterval: number (min: 0, max: 10)\nStatus: number\n")
    assert [r["adr"] for r in model.requests] == ["gettree"]


def test_set_tree_value_without_list_writes_unchanged(master, model):
    master._setTlgTreeValue("Interval", "iotsetup/interval", None, 7)
    assert model.values["/iotsetup/interval"] == 7


@pytest.mark.parametrize("status, code, want", [(2, None, PS.OPERATE), (0, None, PS.NOT_CONNECTED),
                                                (1, None, PS.PREOPERATE), (3, 503, PS.NOT_CONNECTED)])
def test_port_status(master, model, status, code, want):
    model.values["/iolinkmaster/port[2]/iolinkdevice/status"] = status
    model.codes["/iolinkmaster/port[2]/iolinkdevice/status/getdata"] = code
    assert master._getPortStatus(1) is want


def test_port_status_out_of_range_is_the_enumerations_error(master, model):
    model.values["/iolinkmaster/port[1]/iolinkdevice/status"] = 9
    with pytest.raises(ValueError):
        master._getPortStatus(0)


def test_port_active_and_cycle_time(master, model):
    assert master._isPortActive(0) == (True, 1001, "OPERATE")
    model.codes["/iolinkmaster/port[1]/iolinkdevice/status/getdata"] = 503
    model.codes["/iolinkmaster/port[1]/iolinkdevice/deviceid/getdata"] = 503
    assert master._isPortActive(0) == (False, None, "NOT_CONNECTED")
    assert master._getMasterCycleTime(0) == 2300
    model.codes["/iolinkmaster/port[1]/mastercycletime_actual/getdata"] = 503
    assert master._getMasterCycleTime(0) is None


@pytest.mark.parametrize("states, check_conn, cycle_code, want", [
    ([2], False, None, 0),
    ([0, 2], False, None, 1),
    ([0, 0], False, None, 0),
    ([2, 2], True, 503, 0),
    ([2], True, None, 0),
])
def test_check_and_reactivate(master, model, states, check_conn, cycle_code, want):
    seq = iter(states)
    model.codes["/iolinkmaster/port[1]/iolinkdevice/status/getdata"] = lambda r: (
        model.values.__setitem__("/iolinkmaster/port[1]/iolinkdevice/status", next(seq)))
    model.codes["/iolinkmaster/port[1]/mastercycletime_actual/getdata"] = cycle_code
    assert master._checkAndReactivateIolinkMode(0, None, checkConn=check_conn) == want


def test_ds_mode_reads_status_only_for_mode_0(master, model, monkeypatch):
    seen = []
    monkeypatch.setattr(type(master), "_parseDsMode",
                        lambda self, mode, port, ok, iolVerIn=None, noLock=False: seen.append((mode, ok, noLock)))
    model.values["/iolinkmaster/port[1]/validation_datastorage_mode"] = 3
    master._getDsMode(0, "/iolinkmaster/port[1]/", None)
    assert model.adrs()[-1].endswith("validation_datastorage_mode/getdata") and seen[-1] == (3, None, False)
    model.values["/iolinkmaster/port[1]/validation_datastorage_mode"] = 0
    master.locks.clear()
    master._getDsMode(0, "/iolinkmaster/port[1]/", None, noLock=True)
    assert model.adrs()[-1].endswith("status/getdata") and seen[-1] == (0, True, True)
    # The status read passes the no-lock flag on.
    assert master.locks == [True, True]


def test_is_wrong_device(master):
    class Dev:
        def __init__(self, check, lost):
            self.check, self.lost, self.asked = check, lost, []

        def _checkInspectionLevelWrongDev(self):
            return self.check

        def _checkLostDev(self):
            self.asked.append(1)
            return self.lost

    d = Dev(0, True)
    assert master.isWrongDevice(d) == 0 and d.asked == []
    assert master.isWrongDevice(Dev(True, True)) is False
    assert master.isWrongDevice(Dev(True, False)) is True


def test_read_port_modes_does_nothing(master, model):
    assert master._readPortModes() is None and model.requests == []
