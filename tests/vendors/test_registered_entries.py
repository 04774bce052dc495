"""A master whose `address` was written None since its connect disconnects from the registry entry the connect
made; with the address put back it connects (and reads) again. One table over the families: each row opens a
connected master on its family's fake and says how it connects again and what it reads then."""
import contextlib

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from fixture_kit import LOOPBACK, drop_masters, keep_on_loopback
from registered_entry import address_written_none_round

NAME = b"vendor name"


def turck(stack, monkeypatch):
    from fake_turck_tcp import FakeTurckTcp
    fake = stack.enter_context(contextlib.closing(FakeTurckTcp()))
    keep_on_loopback(monkeypatch, K.TurckIpBaseDriver)
    base = K.TurckIpBaseDriver(options={"interfaces": LOOPBACK})
    stack.callback(base.close)
    m = K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": 0.3, "activatePorts": "off"}, True)
    stack.callback(drop_masters, [m], K)
    stack.callback(m._stopConnRefresh)
    return m, lambda m: m.connect(), None


def usb(master_cls, helpers, fake_cls, leave):
    def open_(stack, monkeypatch):
        from usb_registry import checked_masters, fresh_base
        monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))
        fake = stack.enter_context(fake_cls())
        bases = fresh_base(master_cls.getBaseDriverType(), helpers.MASTER, leave)
        base = next(bases)
        stack.callback(next, bases, None)
        makers = checked_masters(base, master_cls, helpers.OPTIONS, helpers.close_master, lambda f: None)
        make = next(makers)
        stack.callback(next, makers, None)
        return make(fake), lambda m: m.connect(dict(helpers.OPTIONS), check=True), None
    return open_


def tmg_usb(stack, monkeypatch):
    import tmg_usb_helpers
    from fake_tmg_usb import FakeTmgUsb
    forget = lambda address, m: B.IoddBaseDriver.commonDrivers.removeMasterDriver(address, True)  # noqa: E731
    return usb(tmg_usb_helpers.LinkMaster, tmg_usb_helpers, FakeTmgUsb, forget)(stack, monkeypatch)


def ifm_usb(stack, monkeypatch):
    import ifm_usb_helpers
    from fake_ifm_usb import FakeIfmUsb
    leave = lambda address, m: ifm_usb_helpers.close_master(m)  # noqa: E731
    return usb(ifm_usb_helpers.MASTER, ifm_usb_helpers, FakeIfmUsb, leave)(stack, monkeypatch)


IQ2_USB_OPTIONS = {"timeout": 2.0, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
                   "special": {"USB VID": 0x1234, "USB PID": 0x0042}}


def iq2_usb(stack, monkeypatch):
    from fake_iq2_net import FakeIq2Pty
    peer = stack.enter_context(contextlib.closing(FakeIq2Pty()))
    base = K.Iq2UsbSerialBaseDriver()
    stack.callback(base.close)
    m = K.Iq2UsbSerialMasterDriver(base, peer.port, dict(IQ2_USB_OPTIONS), True)
    stack.callback(drop_masters, [m], K)
    return m, lambda m: m.connect(dict(IQ2_USB_OPTIONS), check=True), None


def tmg_ip(stack, monkeypatch):
    from fake_tmg_ip import FakeTmgIpNet, address, private_port
    private_port(monkeypatch, K.TmgIpBaseDriver)
    keep_on_loopback(monkeypatch, K.TmgIpBaseDriver)
    fake = stack.enter_context(contextlib.closing(FakeTmgIpNet(1)))[0]
    fake.tmg.ports[1].params[(0x10, 0)] = NAME
    base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.2})
    stack.callback(base.close)
    m = K.TmgIpMasterDriver(base, address(2), {"activatePorts": "off"}, True)
    stack.callback(drop_masters, [m], K)

    def read(m):
        assert m.read(1, 0x10) == NAME

    return m, lambda m: m.connect({"activatePorts": "off"}), read


IN_PROCESS = {"Turck-IP": turck, "TMG-USB": tmg_usb, "ifm-USB": ifm_usb, "IQ2-USB": iq2_usb, "TMG-IP": tmg_ip}

# The Bluetooth LE family runs in a child interpreter, which loads the package with the fake Bluetooth library.
BLE_ROUND = """
from registered_entry import address_written_none_round
peer_at("D0:02")
m = base.getMaster("D0:02", None, True)

def read(m):
    assert m.read(0, 16) == b"Vendor"

address_written_none_round(m, lambda m: m.connect(), read)
m.disconnect()
finish()
"""


@pytest.mark.parametrize("family", sorted(IN_PROCESS) + ["nubix-BLE"])
def test_a_master_whose_address_was_written_none_disconnects_and_connects_again(api, listed, monkeypatch, family):
    if family == "nubix-BLE":
        from nubix_ble_kit import run
        run(BLE_ROUND)
        return
    with contextlib.ExitStack() as stack:
        master, reconnect, read = IN_PROCESS[family](stack, monkeypatch)
        address_written_none_round(master, reconnect, read)
