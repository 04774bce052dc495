"""The master operations end to end over the ifm USB link, against the fake master on a pseudo-terminal:
full connect with the port count, then device parameters, process data, events and data storage."""

import pytest

import tarnvik.base.Halvix as H
from fake_ifm_usb import FakeIfmUsb
from ifm_usb_helpers import MASTER, OPTIONS, close_master
from tarnvik.base import _Kavrel as K
from usb_registry import fresh_base

Mode = K.IfmMasterDriver.Mode


@pytest.fixture
def usb_base(api, stats):
    yield from fresh_base(K.IfmUsbSerialBaseDriver, MASTER, lambda address, m: close_master(m))


@pytest.fixture
def usb_fake():
    with FakeIfmUsb(num_ports=3) as f:
        yield f


@pytest.fixture
def connected(usb_base, usb_fake):
    """A master fully connected to the pty fake: identity, port count, port activation."""
    opts = dict(OPTIONS, activatePorts=False)
    m = usb_base.getMaster(usb_fake.name, opts)
    m.connect(opts, activatePorts=False)
    yield m
    close_master(m)


def test_full_connect_counts_the_ports_and_reads_a_parameter(connected, usb_fake):
    m = connected
    assert m.numPorts == 3 and m._portModes == [Mode.OPERATE] * 3
    assert m._portsActivated == [True] * 3
    usb_fake.model.isdu[(1, 0x40, 2)] = b"\x12\x34"
    assert m.read(1, 0x40, 2) == b"\x12\x34"
    assert m.write(1, 0x41, 0, b"\xab", None) == 0
    assert usb_fake.model.isdu[(1, 0x41, 0)] == b"\xab"
    assert m.getPortConfig(2)["modeCQ"] is Mode.OPERATE


def test_process_data_and_events_over_usb(connected, usb_fake):
    m = connected
    usb_fake.model.values["/iolinkmaster/port[1]/iolinkdevice/pdin"] = "0AFF"
    assert m.readProcessData(None, None) == [b"\x0a\xff", b"\x00\xff", b"\x00\xff"]
    m.writeProcessData(2, b"\x01\x02", None)
    assert usb_fake.model.values["/iolinkmaster/port[3]/iolinkdevice/pdout"] == "0102"
    usb_fake.model.values["/iolinkmaster/port[2]/iolinkdevice/iolinkevent"] = "00c0300000a08c"
    assert m.getStatusEventAvailable(1) is True
    port, event, flag = m.readEvent(1)
    assert port == 1 and flag is False and event is not None


def test_isdu_error_over_usb(connected, usb_fake):
    usb_fake.model.isdu_errors[(0, 0x50, 0)] = "8023"
    with pytest.raises(H.IOLinkException) as e:
        connected.read(0, 0x50)
    assert e.value.code == 0x8023
