"""An ISDU read through an IQ2 IP master driver to the fake IQ2 master over TCP on loopback, as a ratio against
one raw TCP request and reply to the same fake, measured in the same run.

An IQ2 ISDU read is three exchanges (start, status poll, fetch), so the read costs at least three raw round
trips; the ratio per exchange is printed too.

Run by hand (uses a loopback address block of its own): python bench/bench_iq2_isdu.py [--number N]
"""
import argparse
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

from fake_iq2 import telegram  # noqa: E402
from fake_iq2_net import FakeIq2Tcp, read_telegram  # noqa: E402
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB  # noqa: E402
from benchkit import Api, best  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=300)
    n = ap.parse_args().number
    H.CommonDriverManager.iodd = Api()
    K.Iq2IpBaseDriver.initUdp = lambda self, port: KB.UdpBaseDriver.initUdp(self, 0)
    fake = FakeIq2Tcp()
    base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    master = base.getMaster(fake.host, {"activatePorts": "off", "eventCheckPeriod": 0}, connect=True)

    raw = socket.create_connection((fake.host, 10001))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = telegram(0x40, 0x22)

    def raw_round_trip():
        raw.sendall(request)
        read_telegram(raw.recv)

    def isdu_read():
        master.read(0, 24)

    raw_s = best(raw_round_trip, n)
    isdu_s = best(isdu_read, n)
    print("raw TCP request and reply: %8.1f us" % (raw_s * 1e6))
    print("ISDU read (3 exchanges):   %8.1f us" % (isdu_s * 1e6))
    print("ratio ISDU read / raw round trip: %.2f (per exchange %.2f)" % (isdu_s / raw_s, isdu_s / raw_s / 3))
    raw.close()
    master.disconnect()
    base.close()
    fake.close()


if __name__ == "__main__":
    main()
