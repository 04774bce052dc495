"""An ISDU read through a Nubix IP master driver to the fake master on loopback, interleaved in one run with
- the raw exchange: the same ISDU frame sent on a plain UDP socket and the first datagram back, unchecked;
- a plain Python client of the same read: it sends the frame and takes the first datagram of the master
  whose echo, index, subindex and length match (the code a user would otherwise write).
A lean master runs in a process of its own, so that it does not share the interpreter with what is timed; the
calls are timed in interleaved rounds (ratios are medians of the ratios within a round).

Run by hand (binds a free UDP port and a free loopback address):
python bench/bench_nubix_ip.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
sys.path.insert(0, HERE)

from fake_nubix import isdu_read  # noqa: E402
from fixture_kit import DriverPort  # noqa: E402
from benchkit import Api, Figures, PeerProcess, echo_call, interleaved_rounds, json_arg, report  # noqa: E402
from lean_fakes import nubix_udp, udp_echo, with_echo  # noqa: E402


class PyIsduClient:
    """An ISDU read over UDP in plain Python."""

    def __init__(self, address, port=5010, timeout=1.0):
        self.address, self.dest = address, (address, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)

    def read(self, index, sub=0):
        self.sock.sendto(bytes([4, 8, index & 0xFF, index >> 8, sub, 1, 0, 0]), self.dest)
        while True:
            data, sender = self.sock.recvfrom(1024)
            if (sender[0] == self.address and len(data) >= 8 and data[0] == 4 and data[3] | data[4] << 8 == index
                    and data[5] == sub and len(data) >= 8 + data[7]):
                if data[2]:
                    raise IOError("ISDU refused")
                return data[8:8 + data[7]]

    def close(self):
        self.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=20)
    json_arg(ap)
    args = ap.parse_args()
    from tarnvik.base import Halvix as H, _Kavrel as K
    H.CommonDriverManager.iodd = Api()
    with PeerProcess(with_echo, nubix_udp, udp_echo) as (addr, echo):
        with DriverPort().own(K.NubixIpBaseDriver):
            base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
        master = base.getMaster(addr, connect=True)
        raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        raw.settimeout(1.0)
        client = PyIsduClient(addr)
        request = isdu_read(0x10)
        raw_echo, close_echo = echo_call("udp", echo, request)

        def raw_read():
            raw.sendto(request, (addr, 5010))
            return raw.recvfrom(1024)[0][8:]

        def plain_read():
            return client.read(0x10)

        def driver_read():
            return master.read(1, 0x10)

        try:
            assert raw_read() == plain_read() == driver_read() == b"Vendor"
            t = interleaved_rounds([raw_echo, raw_read, plain_read, driver_read], args.number, rounds=args.rounds,
                                   warm=min(100, args.number))
        finally:
            master.disconnect()
            base.close()
            raw.close()
            close_echo()
            client.close()
    names = ["raw UDP echo", "raw UDP exchange", "plain client", "driver read"]
    report(names, t, ["raw UDP exchange", "plain client"], fake=("raw UDP exchange", "raw UDP echo"))
    figures = Figures()
    figures.goal("Nubix IP read / raw exchange", names, t, "driver read", "raw UDP exchange", 1.15)
    figures.fake("Nubix UDP", names, t, "raw UDP exchange", "raw UDP echo")
    figures.write(args.json)


if __name__ == "__main__":
    main()
