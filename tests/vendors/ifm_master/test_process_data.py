"""Process data, pins and SIO values of one or several ports, multi-data, against the fake ifm master."""

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K

Mode = K.IfmMasterDriver.Mode
MDF = H.MultiDataFunc if hasattr(H, "MultiDataFunc") else K.MultiDataFunc


def dev(port, leaf):
    return "/iolinkmaster/port[%d]/iolinkdevice/%s" % (port + 1, leaf)


def pin(port, leaf):
    return "/iolinkmaster/port[%d]/%s" % (port + 1, leaf)


def setdata(peer):
    return [(r["adr"], r["data"]["newvalue"]) for r in peer.requests if r["adr"].endswith("/setdata")]


@pytest.mark.parametrize("text", ["0AFF", "0aff"])
def test_read_pd_decodes_either_case(master, peer, text):
    peer.values[dev(1, "pdin")] = text
    assert master.readProcessData(1, None) == b"\x0a\xff"
    assert peer.adrs() == [dev(1, "pdin/getdata")]


def test_read_pd_result_shapes(master, peer):
    for p in range(4):
        peer.values[dev(p, "pdin")] = "%02x" % p
    assert master.readProcessData([2], None) == [b"\x02"]
    assert master.readProcessData(2.0, None) == b"\x02"
    assert master.readProcessData(-1, None) == b"\x03"
    assert master.readProcessData(None, None) == [b"\x00", b"\x01", b"\x02", b"\x03"]


def test_inactive_port_sends_nothing(master, peer):
    master._portModes[0] = Mode.INACTIVE
    assert master.readProcessData(0, None) == b""
    assert master.getWriteProcessData(0, None) == b""
    assert master.writeProcessData(0, b"\x01", None) == 503
    assert peer.requests == []


def test_failed_port_in_a_read_of_several(master, peer):
    for p in range(4):
        peer.values[dev(p, "pdin")] = "01"
    peer.codes[dev(2, "pdin/getdata")] = 500
    assert master.readProcessData(None, None) == [b"\x01", b"\x01", None, b"\x01"]
    with pytest.raises(H.RequestException):
        master.readProcessData(2, None)


def test_port_beyond_the_master(master, peer):
    assert master.readProcessData([0, 7], None)[1] is None
    with pytest.raises(H.DriverException):
        master.readProcessData(7, None)
    with pytest.raises(H.DriverException):
        master.writeProcessData(7, b"\x01", None)


def test_spoiled_hex_text_fails_also_in_a_read_of_several(master, peer):
    peer.values[dev(0, "pdin")] = "0g"
    with pytest.raises(ValueError):
        master.readProcessData(None, None)


def test_write_pd_as_lower_case_text(master, peer):
    assert master.writeProcessData(0, b"\x0a\xff", None) == 0
    assert setdata(peer) == [(dev(0, "pdout/setdata"), "0aff")]
    assert master.getWriteProcessData(0, None) == b"\x0a\xff"


@pytest.mark.parametrize("ports, pd, expect", [
    (None, [b"\x01", b"\x02"], [(0, "01"), (1, "02")]),
    (None, (b"\x01", b"\x02"), [(0, "01"), (1, "02"), (2, "02"), (3, "02")]),
    ([0, 1, 2], [b"\x07"], [(0, "07"), (1, "07"), (2, "07")]),
    (3, bytearray(b"\x09"), [(3, "09")]),
])
def test_write_pd_spreads_the_data(master, peer, ports, pd, expect):
    master.writeProcessData(ports, pd, None)
    assert setdata(peer) == [(dev(p, "pdout/setdata"), v) for p, v in expect]


@pytest.mark.parametrize("pd", ["01", 1, [1, 2]])
def test_write_pd_refuses_data_that_is_not_bytes(master, peer, pd):
    with pytest.raises(TypeError):
        master.writeProcessData(0, pd, None)
    assert setdata(peer) == []


def test_transfer_returns_pd_in_before_the_write(master, peer):
    peer.values[dev(0, "pdin")] = "11"
    assert master.transferProcessData(0, b"\x22", None) == b"\x11"
    assert setdata(peer) == [(dev(0, "pdout/setdata"), "22")]


def test_pins(master, peer):
    master._portModes[1] = Mode.INACTIVE
    peer.values[pin(1, "pin2in")] = 1
    peer.values[pin(1, "pin2out")] = 0
    assert master.readDigitalInput(1, None) == 1
    assert master.getWriteDigitalOutput([1], None) == [0]
    master.writeDigitalOutput(1, True, None)
    master.writeDigitalOutput([0, 2], [0, "1"], None)
    assert setdata(peer) == [(pin(1, "pin2out/setdata"), 1), (pin(0, "pin2out/setdata"), 0),
                             (pin(2, "pin2out/setdata"), 1)]


@pytest.mark.parametrize("value", [1, True, "1", 1.7])
def test_sio_output_as_two_hex_digits(master, peer, value):
    master.writeSioOutput(0, value, None)
    assert setdata(peer) == [(dev(0, "pdout/setdata"), "01")]
    assert master.getWriteSioOutput(0, None) == 1


@pytest.mark.parametrize("value, error", [(256, ValueError), (-1, ValueError), (None, TypeError),
                                          ("x", ValueError), (float("nan"), ValueError), (2 ** 80, ValueError)])
def test_sio_output_out_of_range_sends_nothing_for_that_port(master, peer, value, error):
    with pytest.raises(error):
        master.writeSioOutput([0, 1], [5, value], None)
    assert setdata(peer) == [(dev(0, "pdout/setdata"), "05")]


def test_sio_input_is_the_first_byte(master, peer):
    peer.values[dev(0, "pdin")] = "01ff"
    assert master.readSioInput(0, None) == 1


def test_sio_read_of_empty_process_data(master, peer):
    peer.values[dev(0, "pdin")] = ""
    peer.values[dev(1, "pdin")] = "05"
    assert master.readSioInput([0, 1], None) == [None, 5]
    with pytest.raises(H.DriverException) as e:
        master.readSioInput(0, None)
    assert str(e.value) == "Invalid port data: %s port 0" % master.address


def test_pin_reads_ignore_the_mode_cache(master, peer):
    master._portModes[:] = [Mode.INACTIVE] * 4
    peer.values[dev(0, "pdin")] = "07"
    assert master.readSioInput(0, None) == 7


# ---- multi-data ----

def test_capabilities():
    caps = K.IfmMasterDriver.multiDataCapabilities()
    C = K.IfmMasterDriver.MultiDataCapabilities
    assert caps == (C.READ_PROCESSDATA, C.READ_DIGITAL_INPUT, C.MULTI_PORT)


class Device:
    def __init__(self, port):
        self.port = ("addr", port)
        self.seen = []

    def _readProcessData(self, data):
        self.seen.append(data)
        return ("decoded", data)


@pytest.mark.parametrize("func, args, adrs", [
    (20, ([0, 2],), [dev(0, "pdin"), dev(2, "pdin")]),
    (36, (3,), [pin(3, "pin2in")]),
    (20, (None,), [dev(p, "pdin") for p in range(4)]),
    (21, (Device(1),), [dev(1, "pdin")]),
    (22, (1,), [dev(1, "pdin")]),
    (24, ([],), []),
])
def test_prepare(master, func, args, adrs):
    coll = object()
    got, same = master.prepareMultiData(func, coll, *args)
    assert got == adrs and same is coll


@pytest.mark.parametrize("func", [24, 40, 0, 4])
def test_prepare_refuses_other_functions(master, func):
    with pytest.raises(H.DriverException, match="Function not supported for multi data by this master"):
        master.prepareMultiData(func, None, 0)


def test_read_multi_in_one_request(master, peer):
    for p in range(4):
        peer.values[dev(p, "pdin")] = "%02X" % (p + 1)
        peer.values[pin(p, "pin2in")] = p % 2
    d = Device(1)
    coll = [(20, master.prepareMultiData(20, None, 0)[0], 0),
            (36, master.prepareMultiData(36, None, None)[0], None),
            (21, master.prepareMultiData(21, None, d)[0], d),
            (23, master.prepareMultiData(23, None, d)[0], d)]
    got = master.readMultiData(coll, None)
    assert got == {"processData": [b"\x01", ("decoded", b"\x02"), b"\x02"], "digitalInput": [0, 1, 0, 1]}
    assert list(got) == ["processData", "digitalInput"]
    assert peer.adrs() == ["/getdatamulti"]


def test_read_multi_single_values_and_empty(master, peer):
    peer.values[dev(0, "pdin")] = "01"
    assert master.readMultiData([(20, [dev(0, "pdin")], 0)], None) == {"processData": b"\x01"}
    assert master.readMultiData([], None) == {}
    assert len(peer.requests) == 2


def test_read_multi_failures(master, peer):
    peer.values[dev(0, "pdin")] = "01"
    with pytest.raises(H.NotImplementedYet):
        master.readMultiData([(24, [dev(0, "pdin")], 0)], None)
    assert master.readMultiData([(24, [], 0)], None) == {}
    with pytest.raises(ValueError):
        master.readMultiData([(20,)], None)
    peer.multi_codes[dev(1, "pdin")] = 404
    with pytest.raises(H.DriverException, match="Failed to read"):
        master.readMultiData([(20, [dev(1, "pdin")], 1)], None)
    with pytest.raises(IndexError):
        master.readMultiData([(21, [dev(0, "pdin")])], None)


class Broken(Exception):
    pass


def test_a_transport_failure_outside_the_hierarchy_is_not_a_failed_port(master, monkeypatch):
    def fail(*args, **kwargs):
        raise Broken("line gone")
    monkeypatch.setattr(master, "_sendRcv", fail)
    for call in (lambda: master.readProcessData(None, None), lambda: master.readDigitalInput(None, None)):
        with pytest.raises(Broken):
            call()


@pytest.mark.parametrize("port, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                         (2 ** 70, ValueError), ("x", ValueError), (b"\x00", ValueError)])
def test_odd_port_numbers(master, peer, port, error):
    with pytest.raises(error):
        master.readSioInput(port, None)
    assert peer.requests == []


def test_device_decoder_that_raises(master, peer):
    class Bad(Device):
        def _readProcessData(self, data):
            raise Broken("decoder")
    d = Bad(0)
    with pytest.raises(Broken):
        master.readMultiData([(21, master.prepareMultiData(21, None, d)[0], d)], None)


@pytest.mark.parametrize("call, locks", [
    (lambda m: m.readProcessData([0, 1], None, True), [True, True]),
    (lambda m: m.readProcessData(0, None), [False]),
    (lambda m: m.transferProcessData(0, b"\x01", None), [False, False]),
    (lambda m: m.readSioInput(0, None), [False]),
])
def test_no_lock_only_where_the_caller_holds_the_lock(master, call, locks):
    master.no_locks.clear()
    call(master)
    assert master.no_locks == locks
