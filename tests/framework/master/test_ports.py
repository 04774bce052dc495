import array

import pytest

from fake_master import FakeDevice, FakeMaster
from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
B = K.IoddBaseDriver
F = K.MultiDataFunc


def ports_of(n):
    return FakeMaster(address=None, numPorts=n, register=False)


class Iodd:
    def __init__(self, port):
        self.port = ("addr", port)


@pytest.mark.parametrize("ports, data, expected", [
    (None, None, [0, 1, 2, 3, 4, 5, 6, 7]), (None, ["a", "b", "c"], [0, 1, 2]),
    (None, ("a", "b", "c"), list(range(8))), (3, None, [3]), (3.9, None, [3]), (-1, None, [7]), (-8, None, [0]),
    (-9, None, [-9]), (8, None, [8]), ([1, -1, 1], None, [1, 7, 1]), ([], None, []), (True, None, [1]),
    ((2, 3.5), None, [2, 3]), (range(-2, 0), None, [6, 7]), ({5}, None, [5]), (array.array("b", [-1]), None, [7]),
    ("4", None, [4]), (2 ** 80, None, [2 ** 80]), (-(2 ** 80), None, [-(2 ** 80)]),
])
def test_parse_ports(ports, data, expected):
    assert ports_of(8)._parsePorts(ports, data) == expected


@pytest.mark.parametrize("ports, error", [("x", ValueError), ([1, None], TypeError), (object(), TypeError)])
def test_parse_ports_refuses_non_numbers(ports, error):
    with pytest.raises(error):
        ports_of(8)._parsePorts(ports)


def test_parse_ports_numpy():
    np = pytest.importorskip("numpy")
    assert ports_of(4)._parsePorts(np.array([0, -1])) == [0, 3]


def test_list_ports(family):
    assert ports_of(0)._getPorts() == []
    m = family.connected(numPorts=4)
    assert m._getPorts() == [0, 1, 2, 3]
    B.commonDrivers.addPort(m.address, 2, FakeDevice())
    B.commonDrivers.addPort(m.address, 0, FakeDevice())
    assert m._getPorts(True) == [2, 0]
    assert m._getPorts(False) == [1, 3]
    assert m._getPorts(onlyConnected=None) == [0, 1, 2, 3]


@pytest.mark.parametrize("n, ports, expected", [
    (1, None, False), (4, None, True), (4, [2], False), (4, 2, False), (4, [1, 2], True), (1, [1, 2], False),
    (4, (1, 2), True), (4, range(3), True), (4, "12", False),
])
def test_is_multi_ports(n, ports, expected):
    assert ports_of(n)._isMultiPorts(ports) is expected


@pytest.mark.parametrize("ret, ports, expected", [
    ([1], 2, True), ([1], 2.0, True), ([1], True, True), ([1], [2], False), ([1], None, False), ([1, 2], 2, False),
    ([], 2, False),
])
def test_is_single_port_ret(ret, ports, expected):
    assert M.isSinglePortRet(ret, ports) is expected


def test_extract_data():
    assert M.extractData(["a", "b"], 5, True, 2) == "b"
    assert M.extractData(["a", "b"], 0, True, 2) == "a"
    assert M.extractData(("a", "b"), 1, True, 2) == "b"
    assert M.extractData(b"\x01\x02", 5, False, 2) == b"\x01\x02"
    with pytest.raises(IndexError):
        M.extractData([], 0, True, 0)


@pytest.mark.parametrize("val, expected", [
    (b"\x00\x00", False), (b"\x00\x01", True), (bytearray(), False), (b"", False), (0, False), (3, True),
    ("", False), ("x", True), ([0], True), (None, False), (bytearray(b"\x80"), True),
])
def test_get_bool_value(val, expected):
    assert M.getBoolValue(val) is expected


def test_multi_data_port():
    iodd = Iodd(3)
    assert M._getMultiDataPort(F.DEVICE | F.READ, (iodd, 16, 0)) == ([3], iodd)
    assert M._getMultiDataPort(F.READ, ([1, 2], 16, 0)) == ([1, 2], None)
    assert M._getMultiDataPort(F.READ_PROCESS_DATA, (None,)) == (None, None)
    with pytest.raises(IndexError):
        M._getMultiDataPort(F.READ, ())


@pytest.mark.parametrize("coll, expected", [
    ([(F.READ, None, 1, 16, 0), (F.READ, None, 2, 16, 0)], True),
    ([(F.READ, None, 1, 16, 0), (F.WRITE, None, 1, 16, 0)], False),
    ([(F.DEVICE | F.READ, None, Iodd(1), 16, 0), (F.DEVICE | F.WRITE, None, Iodd(2), 16, 0)], False),
    ([(F.DEVICE | F.READ, None, Iodd(1), 16, 0), (F.READ, None, 1, 16, 0)], True),
    ([(F.READ_PROCESS_DATA, None, 1), (F.READ_PROCESS_DATA, None, 2)], False),
    ([(F.READ | F.RAW, None, [1, 2], 16, 0), (F.READ, None, [1, 2], 16, 0)], False),
    ([], False),
])
def test_is_multi_port_var(coll, expected):
    assert M._isMultiPortVar(coll) is expected


@pytest.mark.parametrize("coll, error", [
    ([(F.READ,)], ValueError), ([(F.READ, None)], IndexError), ([5], TypeError), ([(1.5, None, 1)], TypeError),
])
def test_is_multi_port_var_refuses_short_entries(coll, error):
    with pytest.raises(error):
        M._isMultiPortVar(coll)


def test_is_multi_port_var_with_a_changing_collection():
    coll = [(F.READ, None, 1, 16, 0)]

    class Growing:
        def __iter__(self):
            for entry in coll:
                if len(coll) < 5:
                    coll.append((F.READ, None, len(coll) + 1, 16, 0))
                yield entry

    assert M._isMultiPortVar(Growing()) is True
