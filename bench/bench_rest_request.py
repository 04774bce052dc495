"""One request through the REST request core (`RestCommDriver._getTlg` with the REST IP base driver's send
function) to the fake REST master on loopback, as a ratio against a raw urllib3 GET of the same resource
decoded with json, measured in the same run. Both use kept-alive connections of a urllib3 pool.

Run by hand (binds a free loopback port): python bench/bench_rest_request.py [--number N]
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

PATH = "/iolink/v1/masters/1/identification"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=500)
    args = ap.parse_args()
    H.CommonDriverManager.iodd = Api()
    KB.IoddBaseDriver.globalStat = H.Statistics([K.RestIpBaseDriver])
    fake = FakeRestMaster()
    base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
    pool = urllib3.PoolManager(maxsize=1)
    url = "http://%s%s" % (fake.address, PATH)
    send = base._sendRcv

    def raw():
        r = pool.request("GET", url, headers={"Content-Type": "application/json"})
        return json.loads(r.data.decode("utf-8"))

    def core():
        return K.RestCommDriver._getTlg(fake.address, send, PATH, None)

    assert raw() == core() == fake.master
    for fn in (raw, core):
        best(fn, 50, 1)
    t_raw = best(raw, args.number)
    t_core = best(core, args.number)
    print("raw urllib3 GET + JSON      %8.1f us" % (t_raw * 1e6))
    print("RestCommDriver._getTlg      %8.1f us" % (t_core * 1e6))
    print("ratio request core / raw    %8.2f" % (t_core / t_raw))
    base.close()
    fake.close()


if __name__ == "__main__":
    main()
