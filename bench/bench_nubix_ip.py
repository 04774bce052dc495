"""An ISDU read through a Nubix IP master driver to the fake master on loopback, as a ratio against a raw UDP
request and reply to the same fake (the same ISDU frame, the first datagram back), measured in the same run.

Run by hand (binds a free UDP port and a loopback address block of its own): python bench/bench_nubix_ip.py [--number N]
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

from fake_nubix import isdu_read  # noqa: E402
from fake_nubix_ip import FakeNubixIp, address, own_port  # noqa: E402
from tarnvik.base import Halvix as H, _Kavrel as K  # noqa: E402
from benchkit import Api, interleaved  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=4000)
    args = ap.parse_args()
    H.CommonDriverManager.iodd = Api()
    fake = FakeNubixIp(address(2))
    with own_port(K.NubixIpBaseDriver):
        base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
    master = base.getMaster(fake.address, connect=True)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.settimeout(1.0)
    request = isdu_read(0x10)

    def raw_read():
        raw.sendto(request, (fake.address, 5010))
        return raw.recvfrom(1024)[0][8:]

    def driver_read():
        return master.read(1, 0x10)

    assert raw_read() == driver_read() == b"Vendor"
    t_raw, t_drv = interleaved([raw_read, driver_read], max(1, args.number // 20), rounds=20)
    print("raw UDP request and reply: %8.1f us" % (t_raw * 1e6))
    print("NubixIpMasterDriver.read:  %8.1f us" % (t_drv * 1e6))
    print("ratio driver / raw:        %8.2f" % (t_drv / t_raw))
    master.disconnect()
    base.close()
    raw.close()
    fake.close()


if __name__ == "__main__":
    main()
