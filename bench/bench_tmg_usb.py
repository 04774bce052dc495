"""An ISDU read through the TMG USB master driver to a lean pty master, against the raw exchange and a
plain-Python client on the same line, interleaved in one run. The lean master runs in a process of its own.

- raw exchange: the request telegram written as ready bytes, the reply read back by its length;
- plain client: the code a user would otherwise write: build the telegram, write it, read the reply by its
  length, check its code, port and length, take the value;
- the driver's `read` with the pause it ships with (the exchange pauses `wait`, 0.1 ms, after the request) and
  with the pause 0, both through one Python wrapper of `_processTMG` on the instance, whose cost counts, that
  passes the shipped `wait` or 0.

Run by hand: python bench/bench_tmg_usb.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning on the bench cpu
import select
import struct
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, Figures, PeerProcess, echo_call, interleaved_rounds, json_arg, report  # noqa: E402
from lean_fakes import tmg_usb, pty_echo, with_echo  # noqa: E402

PORT, INDEX = 1, 0x10


class PlainClient:
    """The ISDU read over the serial line in plain Python."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def take(self, n):
        out = b""
        while len(out) < n:
            select.select([self.fd], [], [], 1.0)
            out += os.read(self.fd, n - len(out))
        return out

    def reply(self):
        head = self.take(2)
        return head + self.take((head[0] | head[1] << 8) - 2)

    def read_isdu(self, port, index, sub=0):
        os.write(self.fd, struct.pack("<HBBBHB", 8, 0x02, 0x02, port, index, sub))
        data = self.reply()
        if data[3] != 0x09 or data[4] != port or data[5] != len(data) - 6:
            raise IOError("unexpected reply %r" % data)
        return data[6:]

    def close(self):
        os.close(self.fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=30)
    json_arg(parser)
    args = parser.parse_args()
    from tarnvik.base import Halvix as H
    from tarnvik.base import _Kavrel as K
    from tmg_usb_helpers import OPTIONS, LinkMaster, close_master
    H.CommonDriverManager.iodd = Api()
    with PeerProcess(with_echo, tmg_usb, pty_echo, {(PORT, INDEX, 0): b"vendor name"}) as (name, echo):
        base = K.TmgUsbSerialBaseDriver()
        master = LinkMaster(base, name, dict(OPTIONS))
        master.connect(dict(OPTIONS), check=True)
        cls = K.TmgUsbSerialMasterDriver

        pause = [True]

        def pausing(data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None, retPort=None,
                    noLock=False):
            return cls._processTMG(master, data, stat, confCode, wait if pause[0] else 0, raiseErr, errStr, iodd,
                                   retPort, noLock)

        # One wrapper on the instance for both reads, put there once: the master's attributes stay as they are
        # between the calls, as they do in use.
        master._processTMG = pausing

        def driver():
            pause[0] = True
            return master.read(PORT, INDEX)

        def driver_no_pause():
            pause[0] = False
            return master.read(PORT, INDEX)

        request = struct.pack("<HBBBHB", 8, 0x02, 0x02, PORT, INDEX, 0)
        # The calls take turns on one line, so each finds it quiet.
        raw, client = PlainClient(name), PlainClient(name)
        raw_echo, close_echo = echo_call("pty", echo, request)
        try:
            def raw_exchange():
                os.write(raw.fd, request)
                raw.reply()

            assert driver() == driver_no_pause() == client.read_isdu(PORT, INDEX) == b"vendor name"
            t = interleaved_rounds([raw_echo, raw_exchange, lambda: client.read_isdu(PORT, INDEX), driver,
                                    driver_no_pause],
                            args.number, rounds=args.rounds, warm=min(200, args.number))
        finally:
            raw.close()
            close_echo()
            client.close()
            del master._processTMG
            close_master(master)
            base.close()
    names = ["raw pty echo", "raw exchange", "plain client", "read (wait 0.1 ms)", "read (wait 0)"]
    report(names, t, ["raw exchange", "plain client"], fake=("raw exchange", "raw pty echo"))
    figures = Figures()
    figures.goal("TMG USB read, wait 0 / raw exchange", names, t, "read (wait 0)", "raw exchange", 1.15)
    figures.fake("TMG USB (pty)", names, t, "raw exchange", "raw pty echo")
    figures.write(args.json)


if __name__ == "__main__":
    main()
