"""An ISDU read through a connected REST IP master driver to the fake REST master on loopback, as a ratio
against a raw urllib3 GET of the same resource (decoded as JSON into bytes, as a user would) measured in the
same run. Both run over kept-alive connections of a urllib3 pool.

Run by hand (binds a free loopback port): python bench/bench_rest_master_read.py [--number N]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

import urllib3  # noqa: E402

from fake_rest import FakeRestMaster  # noqa: E402
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB  # noqa: E402
from benchkit import Api, best  # noqa: E402

PATH = "/iolink/v1/devices/master1port2/parameters/16/value?format=byteArray"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=500)
    args = ap.parse_args()
    H.CommonDriverManager.iodd = Api()
    KB.IoddBaseDriver.globalStat = H.Statistics([K.RestIpBaseDriver])
    fake = FakeRestMaster()
    base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
    master = base.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                            connect=True)
    pool = urllib3.PoolManager(maxsize=1)
    url = "http://%s%s" % (fake.address, PATH)

    def raw():
        r = pool.request("GET", url, headers={"Content-Type": "application/json"})
        return bytes(json.loads(r.data.decode("utf-8"))["value"])

    assert master.read(1, 16) == raw() == b"Vendor"
    for fn in (raw, lambda: master.read(1, 16)):
        best(fn, 50, 1)
    t_raw = best(raw, args.number)
    t_read = best(lambda: master.read(1, 16), args.number)
    print("raw urllib3 GET + JSON   %8.1f us" % (t_raw * 1e6))
    print("RestIpMasterDriver.read  %8.1f us" % (t_read * 1e6))
    print("ratio read / raw         %8.2f" % (t_read / t_raw))
    master.disconnect(force=True)
    base.close()
    fake.close()


if __name__ == "__main__":
    main()
