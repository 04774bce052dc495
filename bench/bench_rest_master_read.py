"""An ISDU read through a connected REST IP master driver to a lean REST responder on loopback, against the raw
exchange and a bare urllib3 pool, interleaved in one run. The responder runs in a process of its own.

- raw exchange: the GET written as ready bytes on a kept-alive connection, the reply read by its length;
- urllib3 pool: a GET of the same resource through a bare urllib3 `HTTPConnectionPool`, decoded as JSON into
  bytes;
- the driver's `read(1, 16)`.

Run by hand (binds a free loopback port): python bench/bench_rest_master_read.py [--number N] [--rounds R]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, PeerProcess, RawHttp, interleaved_rounds, report  # noqa: E402
from lean_fakes import rest_http  # noqa: E402

PATH = "/iolink/v1/devices/master1port2/parameters/16/value?format=byteArray"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()
    import urllib3
    from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
    H.CommonDriverManager.iodd = Api()
    KB.IoddBaseDriver.globalStat = H.Statistics([K.RestIpBaseDriver])
    with PeerProcess(rest_http) as address:
        host, port = address.split(":")
        base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
        master = base.getMaster(address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                                connect=True)
        pool = urllib3.HTTPConnectionPool(host, int(port), maxsize=1, timeout=2.0)  # the driver's time-out

        def client():
            r = pool.request("GET", PATH, headers={"Content-Type": "application/json"})
            return bytes(json.loads(r.data.decode("utf-8"))["value"])

        raw = RawHttp(host, int(port), ("GET %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n\r\n"
                                        % (PATH, address)).encode())
        try:
            assert master.read(1, 16) == client() == bytes(json.loads(raw())["value"]) == b"Vendor"
            t = interleaved_rounds([raw, client, lambda: master.read(1, 16)], args.number, rounds=args.rounds,
                            warm=min(50, args.number))
        finally:
            raw.close()
            pool.close()
            master.disconnect(force=True)
            base.close()
    report(["raw exchange", "urllib3 pool", "driver read"], t, ["raw exchange", "urllib3 pool"])


if __name__ == "__main__":
    main()
