"""What the texts of the operations (help()) state of a call's result and exceptions, checked by calling each
documented operation on the simulator and on each family's fake, as the user's guide opens them."""
import inspect
import os
import re
import sys

import pytest

from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB, _KavrelSim as KS

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "fixtures"), os.path.join(ROOT, "examples")]

import guide_bench  # noqa: E402

# The types a text of "Returns:" names, by its words.
WORDS = [
    (r"\bNone\b", type(None)),
    (r"\bTrue\b", bool),
    (r"\bint\b|\b0 on success|\b0 when|\b1 when|-1 not connected|result code|first byte", int),
    (r"\(str\)|\btext\b", str),
    (r"bytes-like", (bytes, bytearray)),
    (r"\bdict\b", dict),
    (r"\blist\b", list),
    (r"\btuple\b|^\(|\brecord \(", tuple),
    (r"\bclass\b", type),
    (r"ProcessDataStreamTable", H.ProcessDataStreamTable),
    (r"\bMode member", KB.IoddMasterDriver.Mode),
    (r"MultiDataCapabilities", KB.IoddMasterDriver.MultiDataCapabilities),
]


def section(doc, head):
    """The text under `head:` of an operation's text, as one line."""
    m = re.search(r"^%s:\n((?:    .*\n?|\n)*)" % head, doc or "", re.M)
    return " ".join(m.group(1).split()) if m else ""


def named_types(returns):
    found = ()
    for pattern, kind in WORDS:
        if re.search(pattern, returns):
            found += kind if isinstance(kind, tuple) else (kind,)
    return found


def named_exception(raises, error):
    """Whether the text names the class of `error` or one of its bases."""
    return any(re.search(r"\b%s\b" % k.__name__, raises) for k in type(error).__mro__ if k is not object)


def check(obj, name, *args):
    """Calls obj.name(*args) and returns what of its text the call contradicts, or None."""
    func = getattr(obj, name)
    doc = getattr(type(obj), name).__doc__
    returns, raises = section(doc, "Returns"), section(doc, "Raises")
    # A device driver's text that sends the reader to its master's.
    passed = re.search(r"what the master's (\w+) raises", raises)
    if passed and hasattr(obj, "master"):
        raises += " " + section(getattr(type(obj.master), passed.group(1)).__doc__, "Raises")
    where = "%s.%s%r" % (type(obj).__name__, name, args)
    assert returns and raises, where + ": no text"
    try:
        result = func(*args)
    except Exception as e:  # noqa: BLE001 - any class the text does not name is a finding
        if not named_exception(raises, e):
            return "%s raised %s (%s); the text: %s" % (where, type(e).__name__, e, raises)
        return None
    kinds = named_types(returns)
    if not isinstance(result, kinds):
        return "%s gave %s; the text: %s" % (where, type(result).__name__, returns)
    if isinstance(result, dict):
        # The entries a text promises by name ("Address", "Product Name", ...) are there.
        promised = [k for k in re.findall(r'"([^"]+)"', returns.split(" and the family")[0].split(" (")[0])
                    if not k.startswith("<")] if 'dict with "' in returns else []
        missing = [k for k in promised if k not in result]
        if missing:
            return "%s lacks %s; the text: %s" % (where, missing, returns)
    return None


def taken(obj, name, *args):
    """A call of a form the argument text says is taken: no TypeError."""
    try:
        getattr(obj, name)(*args)
    except TypeError as e:
        return "%s.%s%r: %s" % (type(obj).__name__, name, args, e)
    except Exception:  # noqa: BLE001 - other failures are the result's business, checked above
        pass
    return None


def arg_text(cls, name, arg):
    m = re.search(r"^    %s: (.*(?:\n        .*)*)" % arg, getattr(cls, name).__doc__ or "", re.M)
    return " ".join(m.group(1).split()) if m else ""


def master_calls(m, p):
    calls = [("read", p, 16), ("write", p, 24, 0, b"ab", None), ("readProcessData", p, None),
             ("readProcessData", [p], None), ("writeProcessData", p, b"\x00\x00", None),
             ("writeProcessData", [p], b"\x00\x00", None), ("transferProcessData", p, b"\x00\x00", None),
             ("transferProcessData", [p], b"\x00\x00", None), ("readEvent", p), ("getMasterInfo",),
             ("readDigitalInput", p, None), ("readDigitalInput", [p], None), ("writeDigitalOutput", p, True, None),
             ("readSioInput", p, None), ("getWriteDigitalOutput", p, None), ("setEventCollectionSize", None, 5),
             ("getEventCollectionSize", p), ("getEventCollection", p), ("clearEventCollection", p),
             ("setEventCallback", p, None), ("getEventCallback", p), ("getDriverInfo",), ("getDriverVersion",),
             ("getPortMode", p), ("getPortConfig", p), ("getDeviceInfo", p), ("hasIolink", p), ("getDataStorage", p),
             ("connected",), ("isValid",), ("driverName",), ("multiDataCapabilities",),
             ("getStatusEventAvailable", p), ("getStatusPdInvalid", p), ("isStreamingActive", p)]
    if hasattr(m, "setWriteProcessDataValid"):
        calls.append(("setWriteProcessDataValid", p, True))
    return calls


DEVICE_CALLS = [("read", 16), ("write", 24, 0, b"ab"), ("readProcessData",), ("writeProcessData", b"\x00\x00"),
                ("readDigitalInput",), ("readSioInput",), ("setWriteProcessDataValid", True), ("getDeviceInfo",),
                ("readEvent",), ("hasIolink",), ("connected",), ("getMasterInfo",), ("getEventCollection",),
                ("getStatusPdInvalid",)]


def sim_world():
    import sim_iodd
    base = KS.SimBaseDriver(options={"eventCheckPeriod": 0})
    master = base.getMaster("sim", connect=True)
    iodd = sim_iodd.SimIodd(logger=sim_iodd.QuietLogger(-1))
    device = iodd.bind(master.createSimDevice(1, iodd))
    device.connect()  # as the guide does: the master's operations of the port reach a connected device
    return base, master, 1, device


def opened(bench, names):
    """(base, master, port, device or None) as the guide opens them."""
    a = names.get("ADDRESS")
    off = {"activatePorts": "off"}
    if bench == "sim":
        return sim_world()
    if bench == "turck":
        base = K.TurckIpBaseDriver()
        return base, K.TurckIpMasterDriver(base, a, dict(off, tcpTimeout=2.0), True), 1, None
    if bench in ("iq2-usb", "nubix-ble"):
        base = K.Iq2UsbSerialBaseDriver() if bench == "iq2-usb" else K.NubixBleBaseDriver(None, {"timeout": 2.0})
        found = base.discover(a)
        return base, base.getMaster(found, {base.driverName(): off}, True), 0, None
    made = {"tmg-ip": (K.TmgIpBaseDriver, {"interfaces": ["127.0.0.1"], "timeout": 1.0}, 0),
            "balluff-web": (K.TmgIpBaseDriver, {"interfaces": ["127.0.0.1"], "timeout": 1.0}, 0),
            "rest": (K.RestIpBaseDriver, {"timeout": 2.0}, 1),
            "nubix-ip": (K.NubixIpBaseDriver, {"interfaces": ["127.0.0.1"], "timeout": 1.0}, 0),
            "iq2-tcp": (K.Iq2IpBaseDriver, {"interfaces": ["127.0.0.1"]}, 0),
            "tmg-usb": (K.TmgUsbSerialBaseDriver, None, 0), "ifm-usb": (K.IfmUsbSerialBaseDriver, None, 1),
            "ifm-http": (K.IfmIpBaseDriver, {"interfaces": ["127.0.0.1"], "timeout": 2.0}, 1)}
    cls, options, port = made[bench]
    base = cls(options=options)
    if bench in ("tmg-usb", "ifm-usb"):
        base.discover()
    return base, base.getMaster(a, {base.driverName(): off}, True), port, None


BENCHES = ["sim", "tmg-ip", "balluff-web", "rest", "turck", "nubix-ip", "iq2-tcp", "iq2-usb", "tmg-usb", "ifm-usb",
           "ifm-http", "nubix-ble"]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("bench", BENCHES)
def test_a_call_gives_and_raises_what_its_text_states(bench, api):
    with guide_bench.BENCHES[bench]() as names:
        base, master, port, device = opened(bench, names)
        wrong = []
        try:
            wrong += [check(base, op) for op in ("getDriverInfo", "getDriverVersion", "driverName", "isValid")]
            if hasattr(base, "getMasterInfo"):
                params = list(inspect.signature(base.getMasterInfo).parameters)
                wrong.append(check(base, "getMasterInfo", master.address, *[None for _ in params[1:2]]))
            wrong += [check(master, *call) for call in master_calls(master, port)]
            # Forms of data that an argument's text says the operation takes.
            cls = type(master)
            if "list of ints" in arg_text(cls, "write", "data"):
                wrong.append(taken(master, "write", port, 24, 0, [65, 66], None))
            if master.numPorts > 1 and "one a port" in arg_text(cls, "writeProcessData", "pdOut"):
                wrong.append(taken(master, "writeProcessData", [port], [b"\x00\x00"], None))
            if device is None:
                device = master.getDriverType()(master, port, None)
            if not device.connected():
                wrong.append(check(device, "connect"))
            if device.connected():
                wrong += [check(device, *call) for call in DEVICE_CALLS]
                device.disconnect()
        finally:
            master.disconnect(force=True) if master.connected() else None
            base.close()
    wrong = [w for w in wrong if w]
    assert wrong == [], "\n".join(wrong)


@pytest.mark.parametrize("cls", [H.VarneloException, H.IOLinkException, H.DriverException, H.NotSupportedError,
                                 H.NotImplementedYet, H.MasterNotConnectedException])
def test_an_exceptions_text_says_what_its_code_is_when_none_is_given(cls):
    code = inspect.signature(cls.__init__).parameters.get("code")
    doc = cls.__init__.__doc__
    if code is None:
        assert "(code -1)" in doc
    elif code.default is code.empty:
        assert "(code required)" in doc
        with pytest.raises(TypeError):
            cls("refused")
    else:
        assert "(code %r unless given)" % code.default in doc
        assert cls("refused").code == code.default
