"""An ISDU read through the ifm USB master driver to the fake pty master, as a ratio against the raw request
and reply on the same fake, measured in the same run.

The raw side is the code a user would otherwise write: build the IoT-Core request text, frame it, write it
on the serial line, read the 12-byte header and the body, decode the JSON and take the value's bytes. The
driver's read is the master's acyclic read request (`read` when the master driver has it, else the same
request through its `_getTlgValue` wrapper); the exchange pauses `wait` (0.1 ms) after each request, and the
read through `_sendRcv` with `wait` 0 is timed too.

Run by hand: python bench/bench_ifm_usb.py [--number N]
"""
import argparse
import json
import os
import select
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

from fake_ifm_usb import FakeIfmUsb, frame  # noqa: E402
from tarnvik.base import Halvix as H  # noqa: E402
from tarnvik.base import _Kavrel as K  # noqa: E402
from benchkit import Api, interleaved  # noqa: E402

OPTIONS = {"timeout": 1.0, "receiveRetries": 2, "eventCollectionSize": 0, "serial": "S-1",
           "special": {"USB VID": 0x2630, "USB PID": 0x1060}}
REQUEST = '{"code":"request","cid":4242,"adr":"/iolinkmaster/port[2]/iolinkdevice/iolreadacyclic",' \
          '"data":{"index":16,"subindex":0}}'


class RawClient:
    """The acyclic read over the serial line in plain Python."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def _read(self, n):
        out = b""
        while len(out) < n:
            select.select([self.fd], [], [], 1.0)
            out += os.read(self.fd, n - len(out))
        return out

    def read(self):
        os.write(self.fd, frame(REQUEST))
        header = self._read(12)
        body = self._read(int(header[2:], 16) ^ 0x1000000000)
        return bytes.fromhex(json.loads(body)["data"]["value"])

    def close(self):
        os.close(self.fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=1000)
    args = parser.parse_args()
    H.CommonDriverManager.iodd = Api()
    with FakeIfmUsb() as fake:
        base = K.IfmUsbSerialBaseDriver()
        master = base.getMaster(fake.name, OPTIONS)
        master.connect(OPTIONS, check=True)
        stat = master._getStat(1)
        dev = master._getDevAdr(1)
        if getattr(master.read, "__doc__", None) is not None and _has_read(master):
            driver = lambda: master.read(1, 16, 0, stat)  # noqa: E731
        else:
            driver = lambda: bytes.fromhex(  # noqa: E731
                master._getTlgValue(dev + "iolreadacyclic", stat, '"index":16,"subindex":0'))
        no_wait = lambda: bytes.fromhex(json.loads(  # noqa: E731
            master._sendRcv(master.address, REQUEST, stat, None, False, 0, 0))["data"]["value"])
        expected = fake.model.isdu[(1, 16, 0)]
        assert driver() == expected and no_wait() == expected
        # The raw client opens the same line; the calls take turns, so each finds the line quiet.
        raw = RawClient(fake.name)
        try:
            assert raw.read() == expected
            t_driver, t_no_wait, t_raw = interleaved([driver, no_wait, raw.read], args.number, warm=min(200, args.number))
        finally:
            raw.close()
    print("ifm USB ISDU read through the master driver: %8.1f us  (%6.0f/s)" % (t_driver * 1e6, 1 / t_driver))
    print("  the same exchange through _sendRcv, wait 0:  %8.1f us" % (t_no_wait * 1e6))
    print("raw request and reply on the same fake:        %8.1f us  (%6.0f/s)" % (t_raw * 1e6, 1 / t_raw))
    print("ratio driver / raw: %.2f   (wait 0: %.2f)" % (t_driver / t_raw, t_no_wait / t_raw))


def _has_read(master):
    try:
        master.read(1, 16)
        return True
    except H.NotImplementedYet:
        return False


if __name__ == "__main__":
    main()
