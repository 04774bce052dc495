"""An ISDU read through the ifm IP master driver to the loopback HTTP fake, as a ratio against a raw urllib3
request to the same fake, measured in the same run (interleaved rounds).

The raw side is the code a user would otherwise write: POST the IoT-Core request text with a urllib3 pool,
decode the JSON and take the value's bytes. The driver's read is the master's ISDU `read`.

Run by hand: PYTHONPATH=build/pkg python bench/bench_ifm_ip.py [--number N] [--rounds R]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

import urllib3  # noqa: E402

from fake_ifm_ip import FakeIfmIp  # noqa: E402
from ifm_ip_helpers import OPTIONS, base_options  # noqa: E402
from tarnvik.base import Halvix as H  # noqa: E402
from tarnvik.base import _Kavrel as K  # noqa: E402
from benchkit import Api, interleaved  # noqa: E402

REQUEST = '{"code":"request","cid":4242,"adr":"/iolinkmaster/port[2]/iolinkdevice/iolreadacyclic",' \
          '"data":{"index":16,"subindex":0}}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    opts = parser.parse_args()
    H.CommonDriverManager.iodd = Api()
    fake = FakeIfmIp()
    base = K.IfmIpBaseDriver(options=base_options())
    master = base.getMaster(fake.host, {"ifm-IP": dict(OPTIONS)}, True)
    pool = urllib3.PoolManager(maxsize=10, block=True, timeout=1.0)
    url = "http://" + fake.host

    def raw():
        reply = json.loads(pool.request("POST", url, body=REQUEST).data)
        return bytes.fromhex(reply["data"]["value"])

    def drv():
        return master.read(1, 16, 0, master._getStat(1), None)

    assert raw() == drv() == b"Maker of Parts"
    r, d = interleaved([raw, drv], opts.number, rounds=opts.rounds, warm=0)
    print("raw urllib3 POST  %8.1f us per read" % (r * 1e6))
    print("ifm IP read        %8.1f us per read" % (d * 1e6))
    print("ratio driver/raw   %8.2f" % (d / r))
    fake.close()


if __name__ == "__main__":
    main()
