import datetime as real_datetime
import json
import types

import pytest

import tarnvik.base.Halvix as H
from host_api import ApiObject, RecordingLogger, StatusDevice, StatusMaster, Varnelo


def status_ioc(**kw):
    ioc = Varnelo(connected=kw.pop("connected", True))
    ioc._master = StatusMaster(wrongDevice=kw.pop("wrongDevice", False))
    ioc._dev = StatusDevice(pdInvalid=kw.pop("pdInvalid", False))
    for k, v in kw.items():
        setattr(ioc, k, v)
    return ioc


# --- class statements ---

@pytest.mark.parametrize("cls, bases", [
    ("DeviceStatus", (object,)), ("IoddDev", (object,)), ("IoddEvent", (object,)), ("_IoddVarAccess", (object,)),
    ("_IoddSysAccess", (object,)), ("AccessLocks", (object,)), ("DeviceContent", (object,)),
    ("MasterCommands", (object,)),
])
def test_record_classes(cls, bases):
    c = getattr(H, cls)
    assert c.__bases__ == bases and c.__module__ == "tarnvik.base.Halvix" and c.__qualname__ == cls
    assert type(c) is type and c.__doc__


def test_record_classes_follow_the_functions_in_order():
    names = list(vars(H))
    order = ["DeviceStatus", "IoddDev", "IoddEvent", "_IoddVarAccess", "_IoddSysAccess", "AccessLocks",
             "DeviceContent", "MasterCommands"]
    assert [n for n in names if n in order] == order
    assert names.index("_convertMatlabFieldName") < names.index("DeviceStatus")
    assert names.index("MasterCommands") < names.index("RepeatTimer")


@pytest.mark.parametrize("obj, prop", [
    (lambda: H.DeviceStatus(None), "connected"),
    (lambda: H.IoddDev(None, "a", 0, None, None), "vendorId"),
    (lambda: H.IoddDev(None, "a", 0, None, None), "port"),
    (lambda: H.IoddEvent("a", 1, ("n", 1, "T", "M", "S", 0, "t"), "d"), "code"),
    (lambda: H.DeviceContent(), "master"),
])
def test_read_only_properties(obj, prop):
    with pytest.raises(AttributeError):
        setattr(obj(), prop, 1)


def test_records_with_equality_have_no_hash():
    dev = H.IoddDev(None, "a", 0, None, None)
    ev = H.IoddEvent("a", 1, ("n", 1, "T", "M", "S", 0, "t"), "d")
    for obj in (dev, ev):
        with pytest.raises(TypeError):
            {obj}
        with pytest.raises(TypeError):
            {obj: 1}


def test_constructors_need_their_arguments():
    with pytest.raises(TypeError):
        H.IoddDev(None, "a", 0, None)
    with pytest.raises(TypeError):
        H.IoddEvent("a", 1, ())
    with pytest.raises(TypeError):
        H.DeviceStatus()


# --- DeviceStatus ---

def test_status_not_connected():
    ioc = status_ioc(connected=False)
    s = H.DeviceStatus(ioc)
    assert H.DeviceStatus._notConnText == s._notConnText == "not connected"
    assert s.connected is False
    for prop in ("lost", "preoperate", "wrongDevice", "pdValid", "connectionError"):
        assert getattr(s, prop) == "not connected"
    ioc.calls.clear()
    assert json.loads(repr(s)) == {"DeviceStatus": {
        "connected": False, "lost": "not connected", "preoperate": "not connected",
        "wrongDevice": "not connected", "pdValid": "not connected", "connectionError": "not connected"}}
    assert set(ioc.names()) == {"connected"}
    assert ioc._master.checked == []


def test_status_not_connected_text_is_read_from_the_class(monkeypatch):
    monkeypatch.setattr(H.DeviceStatus, "_notConnText", "offline")
    s = H.DeviceStatus(status_ioc(connected=False))
    s.__dict__["_notConnText"] = "ignored"
    assert s.lost == "offline"


@pytest.mark.parametrize("mode, preoperate", [(1, True), (1.0, True), (2, False), (0, False), (-1, False)])
def test_status_preoperate(mode, preoperate):
    ioc = status_ioc(iolinkMode=mode)
    assert H.DeviceStatus(ioc).preoperate is preoperate
    assert ioc.calls[-1] == ("_hasIolink", (), {"diag": True})


@pytest.mark.parametrize("invalid, valid", [(False, True), (True, False), (0, True)])
def test_status_pd_valid(invalid, valid):
    assert H.DeviceStatus(status_ioc(pdInvalid=invalid)).pdValid is valid


@pytest.mark.parametrize("lost, connErr, wrong, result, calls", [
    (True, False, False, True, ["_checkLostDev"]),
    (False, "yes", False, "yes", ["_checkLostDev", "_hasConnectionError"]),
    (False, False, 0, 0, ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]),
    (False, False, True, True, ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]),
])
def test_status_lost_stops_at_first_true(lost, connErr, wrong, result, calls):
    ioc = status_ioc(lostDev=lost, connectionError=connErr, inspectionWrongDev=wrong)
    s = H.DeviceStatus(ioc)
    ioc.calls.clear()
    assert s.lost == result and type(s.lost) is type(result)
    assert ioc.names()[:len(calls) + 1] == ["connected"] + calls


def test_status_wrong_device_and_connection_error():
    ioc = status_ioc(wrongDevice=True, connectionError=False)
    s = H.DeviceStatus(ioc)
    assert s.wrongDevice is True
    assert ioc._master.checked == [ioc]
    assert s.connectionError is False


def test_status_json_order_and_host_calls():
    ioc = status_ioc()
    s = H.DeviceStatus(ioc)
    text = repr(s)
    assert text == ('{\n    "DeviceStatus": {\n        "connected": true,\n        "lost": false,\n'
                    '        "preoperate": false,\n        "wrongDevice": false,\n        "pdValid": true,\n'
                    '        "connectionError": false\n    }\n}')
    assert ioc.names() == ["connected", "connected", "connected", "connected", "_checkLostDev",
                           "_hasConnectionError", "_checkInspectionLevelWrongDev", "connected", "_hasIolink",
                           "connected", "_hasConnectionError"]


@pytest.mark.parametrize("exc, text", [(H.NotSupportedError(), "Not supported by this master"),
                                       (H.NotSupportedError("no pd"), "no pd")])
def test_status_json_shows_not_supported(exc, text):
    s = H.DeviceStatus(status_ioc(pdInvalid=exc, wrongDevice=exc))
    with pytest.raises(H.NotSupportedError):
        s.pdValid
    with pytest.raises(H.NotSupportedError):
        s.wrongDevice
    d = json.loads(repr(s))["DeviceStatus"]
    assert d["pdValid"] == text and d["wrongDevice"] == text


def test_status_json_passes_other_failures():
    s = H.DeviceStatus(status_ioc(wrongDevice=H.NotImplementedAbstract()))
    with pytest.raises(H.NotImplementedAbstract):
        repr(s)
    ioc = status_ioc(lostDev=H.DriverException("boom"))
    with pytest.raises(H.DriverException):
        repr(H.DeviceStatus(ioc))


# --- IoddDev ---

PAGE = {"Device ID": 0x1234, "Vendor ID": 888, "IO-Link Version ID": "1.1", "Master Cycle Time": "2 ms",
        "Frame Capability": {"IsduSupport": True}}


@pytest.fixture
def registered_api(monkeypatch):
    api = ApiObject(RecordingLogger())
    monkeypatch.setattr(H.CommonDriverManager, "iodd", api)
    return api


def test_device_with_required_arguments_only():
    d = H.IoddDev(None, "192.168.0.5", 2, None, None)
    for prop in ("vendorId", "deviceId", "ioLinkRevision", "isduSupported", "page1", "deviceIdentifier"):
        assert getattr(d, prop) is None
    assert d.driver == "undefined" and d.portId == 2 and d.port == ("192.168.0.5", 2)
    assert d.masterName == "undefined" and d.masterProductCode == "undefined"
    assert json.loads(repr(d)) == {"IoddDevice": {
        "vendorId": None, "deviceId": None, "driver": "undefined",
        "master": {"name": "undefined", "productCode": "undefined"},
        "port": ["192.168.0.5", 2], "deviceIdentifier": None}}


@pytest.mark.parametrize("numbering, port_id", [(0, 0), (1, 1), (True, 1)])
def test_device_port_numbering(numbering, port_id):
    d = H.IoddDev(StatusMaster("TMG-IP", numbering), "A", 0, "M", "P")
    assert d.portId == port_id and d.port == ("A", port_id)
    assert d.driver == "TMG-IP"


def test_device_page_lookups():
    d = H.IoddDev(None, "A", 0, "M", "P", {"serial": "x"}, dict(PAGE))
    assert (d.vendorId, d.deviceId, d.ioLinkRevision, d.isduSupported) == (888, 0x1234, "1.1", True)
    assert d.deviceIdentifier == {"serial": "x"}
    assert d._getPage("Master Cycle Time") == "2 ms"
    with pytest.raises(KeyError):
        d._getPage("Min Cycle Time")
    assert H.IoddDev(None, "A", 0, "M", "P", {}, {}).deviceIdentifier is None
    assert H.IoddDev(None, "A", 0, "M", "P", None, {"Frame Capability": {}}).isduSupported is None
    with pytest.raises(KeyError):
        H.IoddDev(None, "A", 0, "M", "P", None, {"Frame Capability": {"x": 1}}).isduSupported
    with pytest.raises(KeyError):
        H.IoddDev(None, "A", 0, "M", "P", None, {"x": 1}).vendorId


def test_device_matlab_naming():
    page = dict(PAGE)
    d = H.IoddDev(None, "A", 0, "M", "P", None, page, "MATLAB")
    assert page == PAGE
    assert list(d.page1) == ["Device_ID", "Vendor_ID", "IO_Link_Version_ID", "Master_Cycle_Time",
                             "Frame_Capability"]
    assert (d.vendorId, d.deviceId, d.ioLinkRevision, d.isduSupported) == (888, 0x1234, "1.1", True)
    d._setPage1(page)
    assert d.page1 is page and d.vendorId == 888
    assert H.IoddDev(None, "A", 0, "M", "P", None, {"Vendor ID": 1}, "Original").page1 == {"Vendor ID": 1}


def test_device_invalid_naming():
    with pytest.raises(H.VarneloException, match="^Invalid record field naming: Other$"):
        H.IoddDev(None, "A", 0, "M", "P", recordFieldNaming="Other")


def test_device_deprecated_properties_log_each_read(registered_api):
    d = H.IoddDev(None, "A", 0, "Master", "PC-1")
    assert d.name == "Master" and d.name == d.masterName
    assert d.productCode == "PC-1"
    lines = registered_api._logger.calls
    assert lines == [("deprecated", 'name: use "masterName" instead.', ()),
                     ("deprecated", 'name: use "masterName" instead.', ()),
                     ("deprecated", 'productCode: use "masterProductCode" instead.', ())]
    repr(d)
    assert len(lines) == 3


def test_device_deprecated_properties_without_registered_api(monkeypatch):
    monkeypatch.setattr(H.CommonDriverManager, "iodd", None)
    d = H.IoddDev(None, "A", 0, None, "PC")
    assert d.name == "undefined" and d.productCode == "PC"


def test_device_equality():
    a = H.IoddDev(StatusMaster("X", 0), "A", 1, "M1", "P1", {"s": 1}, dict(PAGE))
    b = H.IoddDev(None, "A", 1, "M2", "P2", None, {"Vendor ID": 888, "Device ID": 0x1234})
    assert a == b and not (a != b)
    assert a != H.IoddDev(None, "A", 2, "M1", "P1", None, dict(PAGE))
    assert a != H.IoddDev(StatusMaster("X", 1), "A", 1, "M1", "P1", None, dict(PAGE))
    assert a != H.IoddDev(None, "A", 1, "M1", "P1", None, {"Vendor ID": 1, "Device ID": 0x1234})
    assert H.IoddDev(None, "A", 0, None, None) == H.IoddDev(None, "A", 0, "x", "y")


def test_device_equality_with_foreign_objects():
    d = H.IoddDev(None, "A", 0, None, None)
    assert (d == None) is False and (d != None) is True  # noqa: E711
    assert d != ("A", 0)
    assert d.__eq__(None) is NotImplemented

    class Partial:
        vendorId = None

    class Other:
        vendorId = 5

        @property
        def deviceId(self):
            raise AssertionError("not read")

    assert d != Other()
    assert d.__eq__(Partial()) is NotImplemented


def test_device_address_is_writable():
    d = H.IoddDev(None, "old", 0, None, None)
    d._address = "new"
    assert d.address == "new" and d.port == ("new", 0)


def test_device_json():
    d = H.IoddDev(StatusMaster("Sim", 1), "sim", 0, "Prüfstand", None, {"serial": "Ä1"}, dict(PAGE))
    text = repr(d)
    assert "Prüfstand" in text and "\\u" not in text
    assert text == json.dumps({"IoddDevice": {
        "vendorId": 888, "deviceId": 0x1234, "driver": "Sim",
        "master": {"name": "Prüfstand", "productCode": "undefined"},
        "port": ["sim", 1], "deviceIdentifier": {"serial": "Ä1"}}}, indent=4, ensure_ascii=False)
    with pytest.raises(TypeError):
        repr(H.IoddDev(None, "A", 0, None, None, {"raw": b"\x00"}))


def test_device_get_type():
    assert H.IoddDev._getType() is H.IoddDev
    assert H.IoddDev(None, "A", 0, None, None)._getType() is H.IoddDev


# --- IoddEvent ---

EVENT = ("Temperature fault", 0x4000, "ERROR", "APPEARED", "DEVICE", 7, "12:00:01.250")


def event(address="A", port=1, values=EVENT, description="Übertemperatur"):
    return H.IoddEvent(address, port, values, description)


def test_event_properties_and_index_access():
    e = event()
    assert (e.address, e.port, e.name, e.description) == ("A", 1, "Temperature fault", "Übertemperatur")
    assert (e.code, e.type, e.mode, e.source, e.counter, e.time) == EVENT[1:6] + (EVENT[6],)
    assert e[6] == e[-1] == "12:00:01.250" and e[-7] == "Temperature fault" and e[0] == EVENT[0]
    with pytest.raises(IndexError, match="^Index out of range, only 0..6 allowed$"):
        e[7]
    with pytest.raises(IndexError) as info:
        e[-8]
    assert str(info.value) != "Index out of range, only 0..6 allowed"
    assert tuple(e) == EVENT[:6]
    assert list(iter(e)) == list(EVENT[:6])
    assert H.IoddEvent._getType() is H.IoddEvent


def test_event_iterates_through_a_generator():
    e = event()
    it = iter(e)
    assert isinstance(it, types.GeneratorType)
    assert next(it) == EVENT[0]
    assert list(it) == list(EVENT[1:6])
    it = iter(e)
    it.close()
    assert list(it) == []
    with pytest.raises(IndexError):
        tuple(event(values=("n", 1)))


def test_event_short_tuple_fails_where_used():
    e = event(values=("n", 1))
    assert e.code == 1
    with pytest.raises(IndexError):
        e.time
    with pytest.raises(IndexError):
        repr(e)


def test_event_equality_levels():
    e = event()
    other_counter = event(values=EVENT[:5] + (8, EVENT[6]))
    assert e.equalKind(other_counter) and e != other_counter
    assert e.equalKind(event(port=2)) and e != event(port=2)
    assert e.equalKind(event(address="B")) and e != event(address="B")
    later = event(values=EVENT[:6] + ("13:00:00.000",))
    assert e == later and e.equalExact(later)
    described = event(description="other")
    assert e == described and not e.equalExact(described)
    renamed = event(values=("x",) + EVENT[1:])
    assert e == renamed and not e.equalExact(renamed)
    assert not e.equalKind(event(values=EVENT[:1] + (1,) + EVENT[2:]))


def test_event_equality_with_missing_values():
    e = event()
    assert (e == None) is False and (e != None) is True  # noqa: E711
    assert e != EVENT
    with pytest.raises(AttributeError):
        e.equalKind(None)
    with pytest.raises(AttributeError):
        e.equalExact(None)


def test_event_json():
    text = repr(event(values=EVENT[:2] + (None,) + EVENT[3:]))
    assert "Übertemperatur" in text
    parsed = json.loads(text)
    assert list(parsed) == ["Event"]
    assert list(parsed["Event"]) == ["address", "port", "name", "description", "code", "type", "mode",
                                     "source", "counter", "time"]
    assert parsed["Event"]["type"] is None
    assert text == json.dumps(parsed, indent=4, ensure_ascii=False)
    assert json.loads(repr(event(address=["a", 1])))["Event"]["address"] == ["a", 1]


# --- accessors ---

def test_variable_accessor():
    ioc = Varnelo()
    ioc.variableNames = ["b_var", "a_var"]
    ioc.values = {("Temp",): 21.5, ("_private",): 1}
    v = H._IoddVarAccess(ioc)
    assert ioc.calls == []
    assert v._ioc is ioc and ioc.calls == []
    assert v.Temp == 21.5
    assert v._private == 1
    assert ioc.calls == [("read", ("Temp",), {}), ("read", ("_private",), {})]
    assert dir(v) == ["a_var", "b_var"]
    assert ioc.calls[-1] == ("getVariableNames", (), {"sort": True, "matlabNaming": True})


@pytest.mark.parametrize("status, digits", [(5, "0005"), (0x8011, "8011"), (0x12345, "12345")])
def test_variable_write_errors(status, digits):
    ioc = Varnelo()
    ioc.writeStatus = status
    ioc.errors = {status: "Access denied"}
    v = H._IoddVarAccess(ioc)
    with pytest.raises(H.VarneloException) as info:
        v.Temp = 3
    assert info.value.message == f"Error 0x{digits}: Access denied" and info.value.code == -1


def test_variable_write_success_and_ioc_assignment():
    ioc = Varnelo()
    v = H._IoddVarAccess(ioc)
    v.Temp = 3
    v._ioc = "x"
    assert ioc.calls == [("write", ("Temp", 3), {}), ("write", ("_ioc", "x"), {})]
    assert v._ioc is ioc


def test_system_command_accessor():
    ioc = Varnelo()
    ioc.valueNames = {2: {"Device reset": 128, "Restore factory settings": 130, "Teach (°C)": 0x40}}
    name = "Restore factory settings"
    ioc.sysCmdResult = "done"
    s = H._IoddSysAccess(ioc)
    assert dir(s) == sorted(["Device_reset", "Restore_factory_settings", "Teach_C"])
    assert s.__dir__() == ["Device_reset", "Restore_factory_settings", "Teach_C"]
    ioc.calls.clear()
    a, b = getattr(s, name), getattr(s, name)
    assert a is not b and callable(a)
    assert "sysCmd" not in ioc.names()
    assert a.__doc__ == "System command 130 (0x82) : Restore factory settings"
    assert a() == "done" and b() == "done"
    assert [c for c in ioc.calls if c[0] == "sysCmd"] == [("sysCmd", (name,), {})] * 2
    with pytest.raises(TypeError):
        a(1)


def test_system_command_lookup_failures():
    ioc = Varnelo()
    ioc.valueNames = {2: {"Bad": 1.5}}
    s = H._IoddSysAccess(ioc)
    with pytest.raises(KeyError):
        s.Unknown
    with pytest.raises(TypeError):
        s.Bad


def test_system_command_accessor_refuses_assignment():
    ioc = Varnelo()
    s = H._IoddSysAccess(ioc)
    for name in ("cmd", "_ioc"):
        with pytest.raises(H.VarneloException, match="^Set attribute for system command accessor not allowed$"):
            setattr(s, name, 1)
    assert s._ioc is ioc


HOSTLESS = {"get": lambda a: a.Temp, "host": lambda a: a._ioc, "set": lambda a: setattr(a, "Temp", 1), "dir": dir}


@pytest.mark.parametrize("cls, action, error, text", [
    *[(H._IoddVarAccess, action, AttributeError, "has no attribute '_ioc': it has no host object")
      for action in HOSTLESS],
    *[(H._IoddSysAccess, action, AttributeError, "has no attribute '_ioc': it has no host object")
      for action in ("get", "host", "dir")],
    (H._IoddSysAccess, "set", H.VarneloException, "^Set attribute for system command accessor not allowed$"),
])
def test_accessor_without_its_host_object(cls, action, error, text):
    # Made without __init__: a plain error, never a look-up of the host through __getattr__ again.
    bare = cls.__new__(cls)
    with pytest.raises(error, match=text):
        HOSTLESS[action](bare)


# --- AccessLocks ---

def test_access_locks_read_and_write():
    ioc = Varnelo()
    ioc.values = {(12, 3): True, (12, 4): False}
    locks = H.AccessLocks(ioc)
    assert locks.localParameterizationLock is True and locks.localParameterizationLock is True
    assert locks.localUserInterfaceLock is False
    locks.localUserInterfaceLock = False
    assert ioc.calls == [("read", (12, 3), {}), ("read", (12, 3), {}), ("read", (12, 4), {}),
                         ("write", (12, 4, False), {})]


def test_access_locks_json():
    ioc = Varnelo()
    ioc.values = {(12,): {"Local user interface lock": False, "Data storage lock": True, "Zugriff": "gesperrt"}}
    text = repr(H.AccessLocks(ioc))
    assert text == json.dumps({"AccessLocks": ioc.values[(12,)]}, indent=4, ensure_ascii=False)
    ioc.values = {(12,): H.DriverException("Index not available")}
    assert json.loads(repr(H.AccessLocks(ioc))) == {"AccessLocks": "Index not available"}
    ioc.values = {(12,): H.VarneloException("offline"), (12, 3): H.VarneloException("offline")}
    locks = H.AccessLocks(ioc)
    assert json.loads(repr(locks)) == {"AccessLocks": "offline"}
    with pytest.raises(H.VarneloException):
        locks.localParameterizationLock
    ioc.values = {(12,): b"\x00"}
    with pytest.raises(TypeError):
        repr(locks)
    ioc.values = {(12,): ValueError("x")}
    with pytest.raises(ValueError):
        repr(locks)


# --- DeviceContent ---

def test_device_content_empty():
    c = H.DeviceContent()
    assert (c.master, c.port, c.date, c.time, c.hasIodd()) == (None, None, None, None, False)
    assert not hasattr(H.DeviceContent, "__repr__") or H.DeviceContent.__repr__ is object.__repr__


def test_device_content_date_and_time_from_one_reading(monkeypatch):
    readings = []

    class Clock(real_datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            readings.append(1)
            return real_datetime.datetime(2026, 12, 31, 23, 59, 59)

    fake = type("datetime_module", (), {"datetime": Clock})
    monkeypatch.setattr(H, "datetime", fake)
    c = H.DeviceContent({"a": 1}, 3, b"", object())
    assert (c.date, c.time, c.port, c.hasIodd()) == ("2026-12-31", "23:59:59", 3, True)
    assert readings == [1]


def test_device_content_naming():
    info = {"Product Name": "X", "Ports": {"Port 1": 1}}
    c = H.DeviceContent(info, recordFieldNaming="MATLAB")
    assert c.master == {"Product_Name": "X", "Ports": {"Port_1": 1}}
    assert c.master is not c.master and c._masterInfo is info and list(info) == ["Product Name", "Ports"]
    assert H.DeviceContent(info, recordFieldNaming="Original").master is info
    assert H.DeviceContent(recordFieldNaming="matlab").master is None
    with pytest.raises(H.VarneloException, match="^Invalid record field naming: csv$"):
        H.DeviceContent(recordFieldNaming="csv")


# --- MasterCommands ---

def test_empty_command_set():
    c = H.MasterCommands()
    assert c.getNames() == () and c.getNames() is c.getNames()
    assert repr(c) == "<master commands>"
    for name in ("has", "getNames", "_master", "anything", None, 5):
        assert c.has(name) is False


class IpCommands(H.MasterCommands):
    limit = 3

    def reboot(self):
        pass

    def _hidden(self):
        pass


class VendorCommands(IpCommands):
    def __init__(self, master):
        self._stat = object()
        super().__init__(master)
        self.later = 1

    def setClock(self):
        pass

    @property
    def Status(self):
        return 1

    class Nested:
        pass


def test_command_set_names():
    c = VendorCommands(StatusMaster("TMG-IP"))
    assert c.getNames() == ("Nested", "Status", "limit", "reboot", "setClock")
    assert c.has("reboot") and not c.has("Reboot") and not c.has("later") and not c.has("_stat")
    assert repr(c) == "<TMG-IP master commands>"


def test_command_set_repr_asks_the_master_each_time():
    master = StatusMaster("A")
    c = H.MasterCommands(master)
    assert repr(c) == "<A master commands>"
    master._driverName = "B"
    assert repr(c) == "<B master commands>"
    master._driverName = H.NotImplementedAbstract()
    with pytest.raises(H.NotImplementedAbstract):
        repr(c)


def test_command_names_any_text():
    class Odd(H.MasterCommands):
        def __init__(self, master):
            setattr(self, "\udc80cmd", 1)
            setattr(self, "", 2)
            setattr(self, "_\udc80", 3)
            super().__init__(master)

    c = Odd(StatusMaster("Prüf\udc80"))
    assert c.getNames() == ("", "\udc80cmd")
    assert c.has("\udc80cmd") and c.has("")
    assert repr(c) == "<Prüf\udc80 master commands>"
