"""Fixtures of the IQ2 USB family: fake IQ2 masters on pseudo-terminals and one base driver at a time.

`pty_master(**kw)` starts a fake master (`FakeIq2Pty`); `usb_base` is an `Iq2UsbSerialBaseDriver`; `open_usb`
opens an `Iq2UsbSerialMasterDriver` on a fake with a short read time-out and the options "serial" and
"special", which spare the USB enumeration at connect. Everything is closed after the test.
"""
import pytest

from fake_iq2_net import FakeIq2Pty
from fixture_kit import drop_masters, made_by

OPTIONS = {"timeout": 2.0, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
           "special": {"USB VID": 0x1234, "USB PID": 0x0042}}


@pytest.fixture(scope="session")
def H():
    import tarnvik.base.Halvix as module
    return module


@pytest.fixture
def pty_master():
    yield from made_by(FakeIq2Pty)


@pytest.fixture
def usb_base(api, K, listed):
    drv = K.Iq2UsbSerialBaseDriver()
    yield drv
    drv.close()


@pytest.fixture
def usb_masters(K):
    made = []
    yield made
    drop_masters(made, K)


@pytest.fixture
def open_usb(usb_base, pty_master, usb_masters, K):
    def make(connect=True, options=None, **kw):
        peer = pty_master(**kw)
        opts = dict(OPTIONS)
        opts.update(options or {})
        m = K.Iq2UsbSerialMasterDriver(usb_base, peer.port, opts, connect)
        usb_masters.append(m)
        return m, peer

    return make
