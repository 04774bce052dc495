"""A page read of a Balluff master's web server through its master driver to a lean web responder on loopback,
against the raw exchange and a bare urllib3 pool, interleaved in one run. The responder runs in a process of
its own.

- raw exchange: the GET of the LED states (/index.jsn) written as ready bytes on a kept-alive connection,
  the reply read by its length;
- urllib3 pool: the same GET through a bare urllib3 `HTTPConnectionPool`, decoded as JSON;
- the driver: its page read of the same document (`_getJson`, which the master's commands build on).

Run by hand (takes a free loopback address for port 80): python bench/bench_balluff_web.py [--number N] [--rounds R]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, PeerProcess, RawHttp, interleaved_rounds, report  # noqa: E402
from lean_fakes import balluff_web  # noqa: E402

PAGE = "/index.jsn"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=20)
    opts = parser.parse_args()
    import urllib3
    from balluff_helpers import web_master
    from tarnvik.base import Halvix as H
    from tarnvik.base import _Kavrel as K
    H.CommonDriverManager.iodd = Api()
    with PeerProcess(balluff_web) as (host, port):
        master = web_master(K, host)
        pool = urllib3.HTTPConnectionPool(host, port, maxsize=1, timeout=2.0)

        def client():
            return json.loads(pool.request("GET", PAGE).data.decode("utf-8"))

        raw = RawHttp(host, port, b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (PAGE.encode(), host.encode()))
        try:
            assert master._getJson(PAGE) == client() == json.loads(raw())
            t = interleaved_rounds([raw, client, lambda: master._getJson(PAGE)], opts.number, rounds=opts.rounds,
                            warm=min(50, opts.number))
        finally:
            raw.close()
            pool.close()
    report(["raw exchange", "urllib3 pool", "driver page read"], t, ["raw exchange", "urllib3 pool"])


if __name__ == "__main__":
    main()
