"""Process data, pin levels, validity and the streaming hooks."""
import json

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

Mode = B.IoddMasterDriver.Mode
GET0 = "/iolink/v1/devices/master1port1/processdata/getdata/value?format=byteArray"
SET0 = "/iolink/v1/devices/master1port1/processdata/setdata/value?format=byteArray"
POST0 = "/iolink/v1/devices/master1port1/processdata/value"


def state(fake, port, side="getdata", **reply):
    fake.devices[port].pd = {"getdata": {}, "setdata": {}}
    fake.devices[port].pd[side] = reply


def posts(fake):
    return [(p, json.loads(b)) for m, p, h, b in fake.requests if m == "POST"]


def test_one_reply_serves_three_questions(master, fake):
    state(fake, 0, iolink={"valid": True, "value": [1, 2]}, iqValue=False)
    pd = master.readProcessData(0, None)
    assert pd == bytearray(b"\x01\x02") and type(pd) is bytearray
    assert master.readDigitalInput(0, None) == 0
    assert master.getStatusPdInvalid(0) is False
    assert fake.paths() == [GET0]
    master.readDigitalInput(0, None)
    assert fake.paths() == [GET0, GET0]


def test_stale_cache_is_not_served(master, fake):
    state(fake, 0, iolink={"valid": True, "value": [1]}, iqValue=True)
    master.readProcessData(0, None)
    # An entry stored long ago counts as empty.
    value, stamp = master._cqIqInStates[1][0]
    master._cqIqInStates[1][0] = (value, stamp - 5.0)
    assert master.readDigitalInput(0, None) == 1
    assert fake.paths() == [GET0, GET0]


@pytest.mark.parametrize("ports, shape", [(0, "one"), ([0], "list"), (None, "all"), (0.0, "one")])
def test_result_shape(master, fake, ports, shape):
    got = master.readProcessData(ports, None)
    if shape == "one":
        assert got == bytearray(b"\x00\x10")
    elif shape == "list":
        assert got == [bytearray(b"\x00\x10")]
    else:
        assert got == [bytearray(bytes([p, 0x10])) for p in range(4)]


def test_pin_form_reply(master, fake):
    state(fake, 0, cqValue=True, iqValue=True)
    assert master.readProcessData(0, None) == bytearray(b"\x01")
    assert master.readSioInput(0, None) == 1
    assert master.readDigitalInput(0, None) == 1
    assert master.getStatusPdInvalid(0) is True
    assert master.getStatusPdInvalid(0) is True
    # pin 2 came with the SIO read; a validity of none is asked anew each time.
    assert fake.paths().count(GET0) == 4


def test_an_sio_read_neither_takes_nor_leaves_process_data(master, fake):
    state(fake, 0, cqValue=True, iqValue=False)
    master._readProcessData(0, None)  # the three rows filled, process data among them
    assert master.readSioInput(0, None) == 1
    assert master.readProcessData(0, None) == bytearray(b"\x01")
    state(fake, 0, cqValue=False, iqValue=False)
    assert master.readSioInput(0, None) == 0
    assert master.readProcessData(0, None) == bytearray(b"\x00")


def test_empty_reply_reads_zero(master, fake):
    state(fake, 0)
    assert master.readProcessData(0, None) == bytearray(b"\x00")
    assert master.readSioInput(0, None) == 0
    assert master._readProcessData(0, None) == (bytearray(b"\x00"), 0, None)


def test_sio_read_of_iolink_port(master, fake):
    with pytest.raises(H.NotAvailableException) as e:
        master.readSioInput(0, None)
    assert str(e.value) == "%s port 0 SIO input not active" % fake.address
    assert master._cqIqInStates == [[None] * 4] * 3


def test_one_missing_entry_reads_all_ports(master, fake):
    master._readProcessData([0, 1], None)
    master._cqIqInStates[0][1] = None
    del fake.requests[:]
    master.readProcessData([0, 1], None)
    assert len(fake.paths()) == 2


@pytest.mark.parametrize("reply, error", [
    ("", H.DriverException),
    ([{"iolink": {}}], H.DriverException),
    ({"iolink": {"value": [1]}}, H.DriverException),
    ({"iolink": {"valid": True, "value": [300]}}, H.DriverException),
    ({"iolink": {"valid": True, "value": "01"}}, H.DriverException),
    ({"cqValue": 256}, OverflowError),
    ({"cqValue": "1"}, TypeError),
    ({"iqValue": 1.5}, TypeError),
])
def test_lying_replies(master, fake, reply, error):
    fake.script(200, reply)
    with pytest.raises(error):
        master.readProcessData(0, None)


def test_mode_above_two_fails_after_caching(master, fake):
    with pytest.raises(IndexError):
        master._readProcessData(0, None, 3)
    assert master._cqIqInStates[0][0] is not None


def test_port_outside_the_master(master, fake):
    del fake.requests[:]
    with pytest.raises(H.DriverException, match=r"^Port out of range: 7 \(valid: 0\.\.3\)$"):
        master.readProcessData(7, None)
    assert fake.requests == []


def test_status_without_request_on_connection_error(master, fake):
    master.hasConnectionError = lambda: True
    assert master.getStatusPdInvalid(0) is None and fake.requests == []


def test_output_side(master, fake):
    state(fake, 1, "setdata", iolink={"valid": False, "value": [7]}, iqValue=True)
    assert master.getWriteProcessData(1, None) == bytearray(b"\x07")
    assert master.getWriteDigitalOutput(1, None) == 1
    assert fake.paths() == [SET0.replace("port1", "port2")]
    state(fake, 1, "setdata", cqValue=1)
    assert master.getWriteSioOutput(1, None) == 1


def test_write_iolink_form(master, fake):
    assert master.writeProcessData(0, b"\x01\x02", None) == 0
    master._pdOutValid = False
    master.writeProcessData(0, b"\x01\x02", None)
    assert posts(fake) == [(POST0, {"iolink": {"valid": True, "value": [1, 2]}}),
                           (POST0, {"iolink": {"valid": False, "value": [1, 2]}})]


@pytest.mark.parametrize("call, args, body", [
    ("writeProcessData", (b"\x01",), {"cqValue": True}),
    ("writeProcessData", (b"\x00",), {"cqValue": False}),
    ("writeProcessData", (b"\x00\x01",), {"cqValue": True}),
    ("writeSioOutput", (True,), {"cqValue": True}),
    ("writeDigitalOutput", (True,), {"iqValue": True}),
    ("writeDigitalOutput", (0,), {"iqValue": False}),
    ("writeDigitalOutput", (b"\x00",), {"iqValue": False}),
    ("writeDigitalOutput", (b"\x00\x01",), {"iqValue": True}),
])
def test_write_pin_forms(master, fake, call, args, body):
    master._portModes[0] = Mode.SIO_OUTPUT
    assert getattr(master, call)(0, *args, None) == 0
    assert posts(fake) == [(POST0, body)]


def test_write_sio_on_iolink_port_is_pin_form(master, fake):
    master.writeSioOutput(0, b"\x01", None)
    assert posts(fake) == [(POST0, {"cqValue": True})]


def test_write_port_lists(master, fake):
    master.writeProcessData([0, 1, 2], [b"a", b"b"], None)
    assert [b["iolink"]["value"] for p, b in posts(fake)] == [[97], [98], [98]]
    del fake.requests[:]
    master.writeProcessData(None, [b"a", b"b"], None)
    assert [p for p, b in posts(fake)] == [POST0, POST0.replace("port1", "port2")]


@pytest.mark.parametrize("status, reply, code", [(403, {"code": 150, "text": "x"}, 150), (200, "nope", -1)])
def test_write_refusals_are_codes(master, fake, status, reply, code):
    fake.script(status, reply, path=POST0.replace("port1", "port2"))
    assert master.writeProcessData([0, 1, 2], b"\x01", None) == [0, code, 0]
    fake.script(status, reply, path=POST0)
    assert master.writeProcessData(0, b"\x01", None) == code


def test_write_clears_output_cache(master, fake):
    master._readProcessData(0, None, -1, True)
    master.writeProcessData(0, b"\x01", None)
    assert master._cqIqOutStates[0][0] is None and master._cqIqOutStates[2][0] is None
    assert master._cqIqOutStates[1][0] is not None
    master.writeDigitalOutput(0, True, None)
    assert master._cqIqOutStates[1][0] is None


def test_write_bad_data(master, fake):
    with pytest.raises(TypeError):
        master.writeProcessData(0, "text", None)
    assert posts(fake) == []


def test_transfer_reads_then_writes(master, fake):
    got = master.transferProcessData(0, b"\x05", None)
    assert got == bytearray(b"\x00\x10")
    assert [m for m, p, h, b in fake.requests] == ["GET", "POST"]


def test_transfer_refused_write_raises(master, fake):
    fake.script(403, {"code": 150, "text": "x"}, path=POST0.replace("port1", "port2"))
    with pytest.raises(H.RequestException) as e:
        master.transferProcessData([0, 1], b"\x05", None)
    assert e.value.code == 150
    assert str(e.value) == "Request failed for %s: Process data write refused (150)" % fake.address


def test_streaming(master, fake):
    assert master.getStreamingSpec() == (2147483647, 1, -1, 3)
    assert master.streamProcessDataStartCmd(0) == (-1, 100.0)
    assert master.streamProcessDataStartCmd(0, 10) == (-1, 10.0)
    with pytest.raises(H.NotSupportedError, match="Hardware streaming not available: " + fake.address):
        master.streamProcessDataStartCmd(0, 100, False)
    for call, args in (("parseStreamProcessDataCmd", (b"", True)), ("streamProcessDataStopCmd", ())):
        with pytest.raises(H.NotSupportedError, match="Not supported by this master"):
            getattr(master, call)(*args)
    assert fake.requests == []
