"""An ISDU read through the ifm USB master driver to a lean pty master, against the raw exchange and a
plain-Python client on the same line, interleaved in one run. The lean master runs in a process of its own.

- raw exchange: the framed request written as ready bytes, the 12-byte header and the body read back;
- plain client: the code a user would otherwise write: build the IoT-Core request text, frame it, write
  it, read the reply, decode the JSON and take the value's bytes;
- the driver's `read` with the pause it ships with (the exchange pauses `wait`, 0.1 ms, after the request)
  and with the pause 0, both through one Python wrapper of `_sendRcv` on the instance, whose cost counts,
  that passes the shipped `wait` or 0; given the port's statistics record (`read(1, 16, 0, stat)`) and bare
  (`read(1, 16)`, which finds the record itself, as a user's read does).

Run by hand: python bench/bench_ifm_usb.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import json
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning on the bench cpu
import select
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from fake_ifm_usb import frame  # noqa: E402
from benchkit import Api, Figures, PeerProcess, echo_call, interleaved_rounds, json_arg, report  # noqa: E402
from lean_fakes import ifm_usb, pty_echo, with_echo  # noqa: E402

OPTIONS = {"timeout": 1.0, "receiveRetries": 2, "eventCollectionSize": 0, "serial": "S-1",
           "special": {"USB VID": 0x2630, "USB PID": 0x1060}}


def request(cid):
    return ('{"code":"request","cid":%d,"adr":"/iolinkmaster/port[2]/iolinkdevice/iolreadacyclic",'
            '"data":{"index":16,"subindex":0}}' % cid)


class Line:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def read(self, n):
        out = b""
        while len(out) < n:
            select.select([self.fd], [], [], 1.0)
            out += os.read(self.fd, n - len(out))
        return out

    def close(self):
        os.close(self.fd)


class PlainClient(Line):
    """The acyclic read over the serial line in plain Python."""
    cid = 0

    def read_isdu(self, port, index, sub=0):
        self.cid = self.cid % 9999 + 1
        text = ('{"code":"request","cid":%d,"adr":"/iolinkmaster/port[%d]/iolinkdevice/iolreadacyclic",'
                '"data":{"index":%d,"subindex":%d}}' % (self.cid, port + 1, index, sub))
        os.write(self.fd, frame(text))
        header = self.read(12)
        reply = json.loads(self.read(int(header[2:], 16) ^ 0x1000000000))
        if reply.get("cid") != self.cid or reply.get("code") != 200:
            raise IOError("unexpected reply %r" % reply)
        return bytes.fromhex(reply["data"]["value"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=30)
    json_arg(parser)
    args = parser.parse_args()
    from tarnvik.base import Halvix as H
    from tarnvik.base import _Kavrel as K
    H.CommonDriverManager.iodd = Api()
    with PeerProcess(with_echo, ifm_usb, pty_echo) as ((name, expected), echo):
        base = K.IfmUsbSerialBaseDriver()
        master = base.getMaster(name, OPTIONS)
        master.connect(OPTIONS, check=True)
        stat = master._getStat(1)
        cls = K.IfmUsbSerialMasterDriver

        pause = [True]

        def pausing(address, data, stat, auth=None, noLock=False, timeout=0, wait=0.0001):
            return cls._sendRcv(master, address, data, stat, auth, noLock, timeout, wait if pause[0] else 0)

        # One wrapper on the instance for both reads, put there once: the master's attributes stay as they are
        # between the calls, as they do in use.
        master._sendRcv = pausing

        def driver():
            pause[0] = True
            return master.read(1, 16, 0, stat)

        assert driver() == expected

        framed = frame(request(4242))
        # The calls take turns on one line, so each finds it quiet.
        raw, client = Line(name), PlainClient(name)
        raw_echo, close_echo = echo_call("pty", echo, framed)
        try:
            def raw_exchange():
                os.write(raw.fd, framed)
                raw.read(int(raw.read(12)[2:], 16) ^ 0x1000000000)

            def driver_no_pause():
                pause[0] = False
                return master.read(1, 16, 0, stat)

            def bare():
                pause[0] = True
                return master.read(1, 16)

            def bare_no_pause():
                pause[0] = False
                return master.read(1, 16)

            assert client.read_isdu(1, 16) == expected == driver_no_pause() == bare_no_pause()
            t = interleaved_rounds([raw_echo, raw_exchange, lambda: client.read_isdu(1, 16), driver, driver_no_pause,
                                    bare, bare_no_pause],
                            args.number, rounds=args.rounds, warm=min(200, args.number))
        finally:
            raw.close()
            close_echo()
            client.close()
            del master._sendRcv
            master.disconnect()
            base.close()
    names = ["raw pty echo", "raw exchange", "plain client", "read with stat (wait 0.1 ms)", "read with stat (wait 0)",
             "read(1, 16) (wait 0.1 ms)", "read(1, 16) (wait 0)"]
    report(names, t, ["raw exchange", "plain client"], fake=("raw exchange", "raw pty echo"))
    figures = Figures()
    figures.goal("ifm USB read(1, 16), wait 0 / raw exchange", names, t, "read(1, 16) (wait 0)", "raw exchange", 1.15)
    figures.fake("ifm USB (pty)", names, t, "raw exchange", "raw pty echo")
    figures.write(args.json)


if __name__ == "__main__":
    main()
