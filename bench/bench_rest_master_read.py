"""An ISDU read through a connected REST IP master driver to a lean REST responder on loopback, against the raw
exchange and a bare urllib3 pool, interleaved in one run. The responder runs in a process of its own.

- raw exchange: the GET written as ready bytes on a kept-alive connection, the reply read by its length;
- urllib3 pool: a GET of the same resource through a bare urllib3 `HTTPConnectionPool`, decoded as JSON into
  bytes;
- the driver's `read(1, 16)`.

`run` is shared with bench_rest_request.py.

Run by hand (binds a free loopback port): python bench/bench_rest_master_read.py [--number N] [--rounds R]
[--json FILE]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, Figures, PeerProcess, RawHttp, echo_call, interleaved_rounds, json_arg, report  # noqa: E402
from lean_fakes import rest_http, tcp_echo, with_echo  # noqa: E402

PATH = "/iolink/v1/devices/master1port2/parameters/16/value?format=byteArray"


def run(path, default_number, value, drivers, goal=None):
    """Times the raw exchange of `path`, its GET through a bare urllib3 pool decoded with `value(json)`, and the
    driver calls `drivers(K, base, address)` gives as ([(name, fn)], close), all against one lean REST
    responder; every call must give what the raw exchange's reply decodes to. `goal`: the row of the goal of the
    first driver call against the urllib3 pool, for `--json`."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=default_number)
    ap.add_argument("--rounds", type=int, default=20)
    json_arg(ap)
    args = ap.parse_args()
    import urllib3
    from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
    H.CommonDriverManager.iodd = Api()
    KB.IoddBaseDriver.globalStat = H.Statistics([K.RestIpBaseDriver])
    with PeerProcess(with_echo, rest_http, tcp_echo) as (address, echo):
        host, port = address.split(":")
        base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
        pool = urllib3.HTTPConnectionPool(host, int(port), maxsize=1, timeout=2.0)  # the driver's time-out

        def client():
            return value(json.loads(pool.request("GET", path, headers={"Content-Type": "application/json"}).data))

        request = ("GET %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n\r\n" % (path, address)).encode()
        raw = RawHttp(host, int(port), request)
        raw_echo, close_echo = echo_call("tcp", echo, request)
        named, close = drivers(K, base, address)
        try:
            expected = value(json.loads(raw()))
            assert client() == expected and all(fn() == expected for _, fn in named)
            t = interleaved_rounds([raw_echo, raw, client] + [fn for _, fn in named], args.number, rounds=args.rounds,
                                   warm=min(50, args.number))
        finally:
            raw.close()
            close_echo()
            pool.close()
            close()
            base.close()
    names = ["raw TCP echo", "raw exchange", "urllib3 pool"] + [name for name, _ in named]
    report(names, t, ["raw exchange", "urllib3 pool"], fake=("raw exchange", "raw TCP echo"))
    figures = Figures()
    if goal:
        figures.goal(goal, names, t, names[3], "urllib3 pool", 1.05)
    figures.fake("REST (HTTP)", names, t, "raw exchange", "raw TCP echo")
    figures.write(args.json)


def master_read(K, base, address):
    master = base.getMaster(address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                            connect=True)
    assert master.read(1, 16) == b"Vendor"
    return [("driver read", lambda: master.read(1, 16))], lambda: master.disconnect(force=True)


if __name__ == "__main__":
    run(PATH, 100, lambda reply: bytes(reply["value"]), master_read, "REST read / urllib3 pool")
