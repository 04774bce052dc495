import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
Mode = K.IoddMasterDriver.Mode


class Master:
    def __init__(self, modes):
        self._portModes = list(modes)
        self.calls = []

    def getPortMode(self, *args, **kwargs):
        self.calls.append(("getPortMode", args, kwargs))
        return Mode.OPERATE

    def _rec(name):
        def op(self, *args, **kwargs):
            self.calls.append((name, args, kwargs))
            return name + "-result"
        return op

    readProcessData = _rec("readProcessData")
    writeProcessData = _rec("writeProcessData")
    transferProcessData = _rec("transferProcessData")
    getWriteProcessData = _rec("getWriteProcessData")
    del _rec


class Device(K.CommonDrv):
    def __init__(self, mode=Mode.OPERATE, pdIn=2, pdOut=2, connected=True, port=1):
        self.master = Master([Mode.INACTIVE, mode])
        self.port, self.stat = port, "stat"
        self._connected = connected
        self.pdInByteLength, self.pdOutByteLength = pdIn, pdOut
        self.asked = []

    def connected(self):
        self.asked.append("connected")
        return self._connected


@pytest.mark.parametrize("mode,state", [
    (Mode.OPERATE_FALLBACK, 2), (Mode.OPERATE, 2), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
    (Mode.SIO_INPUT, 0), (Mode.INACTIVE, 0),
])
def test_has_iolink_of_a_cached_mode(mode, state):
    d = Device(mode)
    assert d.hasIolink() == state and d.hasIolink(diag=True) == state and d.master.calls == []


def test_has_iolink_asks_the_master_while_the_cache_is_empty():
    d = Device(None)
    assert [d.hasIolink(), d.hasIolink(True)] == [2, 2]
    assert d.master.calls == [("getPortMode", (1,), {})] * 2 and d.master._portModes[1] is None


def test_has_iolink_of_a_disconnected_device_touches_nothing():
    d = Device(connected=False)
    d.master = None
    assert d.hasIolink() == -1 and d.asked == []


def test_has_iolink_with_a_port_outside_the_cache():
    with pytest.raises(IndexError):
        Device(port=5).hasIolink()


FORWARDS = [
    ("readProcessData", (), ("readProcessData", (1, "stat"), {})),
    ("writeProcessData", (b"\x01\x02",), ("writeProcessData", (1, b"\x01\x02", "stat"), {})),
    ("transferProcessData", (b"\x01",), ("transferProcessData", (1, b"\x01", "stat"), {})),
    ("getWriteProcessData", (), ("getWriteProcessData", (1, "stat"), {})),
]


@pytest.mark.parametrize("op,args,call", FORWARDS)
def test_process_data_is_forwarded_to_the_master(op, args, call):
    d = Device()
    assert getattr(d, op)(*args) == call[0] + "-result" and d.master.calls == [call]


@pytest.mark.parametrize("op,args,call", FORWARDS)
def test_process_data_of_a_disconnected_device(op, args, call):
    d = Device(connected=False)
    d.hasIolink = lambda *a: pytest.fail("asked for the IO-Link state")
    with pytest.raises(H.NotConnectedException) as e:
        getattr(d, op)(*args)
    assert str(e.value) == "not connected" and d.master.calls == []


@pytest.mark.parametrize("op,args,lengths,message", [
    ("readProcessData", (), (0, 2), "Process data in is not available."),
    ("readProcessData", (), (None, 2), "Process data in is not available."),
    ("writeProcessData", (b"",), (2, 0), "Process data out is not available."),
    ("writeProcessData", (b"",), (2, None), "Process data out is not available."),
    ("getWriteProcessData", (), (2, -1), "Process data out is not available."),
    ("transferProcessData", (b"",), (0, 2), "Process data in/out is not available."),
    ("transferProcessData", (b"",), (2, 0), "Process data in/out is not available."),
    ("transferProcessData", (b"",), (None, 2), "Process data in/out is not available."),
    ("transferProcessData", (b"",), (2, None), "Process data in/out is not available."),
])
def test_process_data_not_available_on_an_iolink_port(op, args, lengths, message):
    d = Device(Mode.OPERATE, *lengths)
    with pytest.raises(H.DriverException) as e:
        getattr(d, op)(*args)
    assert type(e.value) is H.DriverException and str(e.value) == message and d.master.calls == []


@pytest.mark.parametrize("op,args,call", FORWARDS[:2] + FORWARDS[3:])
def test_sio_port_passes_whatever_the_length(op, args, call):
    d = Device(Mode.SIO_INPUT, None, 0)
    assert getattr(d, op)(*args) == call[0] + "-result"


def test_transfer_needs_both_lengths_also_on_a_sio_port():
    d = Device(Mode.SIO_INPUT, 0, 2)
    d.hasIolink = lambda *a: pytest.fail("asked for the IO-Link state")
    with pytest.raises(H.DriverException, match="in/out"):
        d.transferProcessData(b"")


def test_write_refused_while_read_passes_on_the_same_port():
    d = Device(Mode.OPERATE, 2, 0)
    assert d.readProcessData() == "readProcessData-result"
    with pytest.raises(H.DriverException, match="Process data out is not available."):
        d.writeProcessData(b"")


def test_device_class_decides_the_iolink_state():
    d = Device(Mode.OPERATE, 0, 0)
    d.hasIolink = lambda *a: 0
    assert d.readProcessData() == "readProcessData-result"


def test_master_errors_pass_unchanged():
    d = Device()
    def fail(*args):
        raise H.DriverException("Communication failed")
    d.master.readProcessData = fail
    with pytest.raises(H.DriverException, match="Communication failed"):
        d.readProcessData()


@pytest.mark.parametrize("length", ["2", [1], object()])
def test_length_of_a_wrong_kind_is_a_type_error(length):
    with pytest.raises(TypeError):
        Device(Mode.OPERATE, length, 2).readProcessData()


@pytest.mark.parametrize("cls", [K.Kavrel, K.CommonDrv])
@pytest.mark.parametrize("call", [
    lambda d: d.connected(), lambda d: d.connect(), lambda d: d.disconnect(None, None), lambda d: d.read(0),
    lambda d: d.write(0, 0, b""), lambda d: d.setWriteProcessDataValid(True), lambda d: d._updateTimeout(1.0),
    lambda d: type(d).getBaseDriverType(), lambda d: type(d).getMasterDriverType(),
])
def test_device_class_operations_stay_abstract(cls, call):
    class Dev(cls):
        def __init__(self):
            pass
    with pytest.raises(H.NotImplementedAbstract, match="^Abstract not implemented$"):
        call(Dev())
