"""One request through the REST request core (`RestCommDriver._getTlg` with the REST IP base driver's send
function) to a lean REST responder on loopback, against the raw exchange and a bare urllib3 pool GET of the
same resource decoded with json, interleaved in one run. The responder runs in a process of its own.

Run by hand (binds a free loopback port): python bench/bench_rest_request.py [--number N] [--rounds R]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, PeerProcess, RawHttp, interleaved_rounds, report  # noqa: E402
from lean_fakes import rest_http  # noqa: E402

PATH = "/iolink/v1/masters/1/identification"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()
    import urllib3
    from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
    H.CommonDriverManager.iodd = Api()
    KB.IoddBaseDriver.globalStat = H.Statistics([K.RestIpBaseDriver])
    with PeerProcess(rest_http) as address:
        host, port = address.split(":")
        base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
        send = base._sendRcv
        pool = urllib3.HTTPConnectionPool(host, int(port), maxsize=1, timeout=2.0)

        def client():
            return json.loads(pool.request("GET", PATH, headers={"Content-Type": "application/json"}).data)

        def core():
            return K.RestCommDriver._getTlg(address, send, PATH, None)

        raw = RawHttp(host, int(port), ("GET %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n\r\n"
                                        % (PATH, address)).encode())
        try:
            assert client() == core() == json.loads(raw())
            t = interleaved_rounds([raw, client, core], args.number, rounds=args.rounds, warm=min(50, args.number))
        finally:
            raw.close()
            pool.close()
            base.close()
    report(["raw exchange", "urllib3 pool", "request core"], t, ["raw exchange", "urllib3 pool"])


if __name__ == "__main__":
    main()
