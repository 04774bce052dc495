"""An ISDU read through the ifm IP master driver to a lean loopback responder, against the raw exchange
and a bare urllib3 pool, interleaved in one run. The responder runs in a process of its own.

- raw exchange: the POST of the IoT-Core request written as ready bytes on a kept-alive connection, the
  reply read by its length;
- urllib3 pool: the code a user would otherwise write: POST the request text through a bare urllib3
  `HTTPConnectionPool`, decode the JSON and take the value's bytes;
- the driver's ISDU `read(1, 16)` as a user calls it (the master finds the port's statistics record itself).

Run by hand: python bench/bench_ifm_ip.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, Figures, PeerProcess, RawHttp, echo_call, interleaved_rounds, json_arg, report  # noqa: E402
from lean_fakes import ifm_http, tcp_echo, with_echo  # noqa: E402

REQUEST = '{"code":"request","cid":4242,"adr":"/iolinkmaster/port[2]/iolinkdevice/iolreadacyclic",' \
          '"data":{"index":16,"subindex":0}}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=20)
    json_arg(parser)
    opts = parser.parse_args()
    import urllib3
    from ifm_ip_helpers import OPTIONS, base_options
    from tarnvik.base import Halvix as H
    from tarnvik.base import _Kavrel as K
    H.CommonDriverManager.iodd = Api()
    with PeerProcess(with_echo, ifm_http, tcp_echo) as ((host, port), echo):
        base = K.IfmIpBaseDriver(options=base_options())
        master = base.getMaster(host, {"ifm-IP": dict(OPTIONS)}, True)
        pool = urllib3.HTTPConnectionPool(host, port, maxsize=1, timeout=1.0)

        def client():
            reply = json.loads(pool.request("POST", "/", body=REQUEST).data)
            return bytes.fromhex(reply["data"]["value"])

        body = REQUEST.encode()
        request = b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s" % (host.encode(), len(body), body)
        raw = RawHttp(host, port, request)
        raw_echo, close_echo = echo_call("tcp", echo, request)
        def driver():
            return master.read(1, 16)

        try:
            assert client() == driver() == bytes.fromhex(json.loads(raw())["data"]["value"]) == b"Maker of Parts"
            t = interleaved_rounds([raw_echo, raw, client, driver], opts.number, rounds=opts.rounds,
                                   warm=min(50, opts.number))
        finally:
            raw.close()
            close_echo()
            pool.close()
            master.disconnect()
            base.close()
    names = ["raw TCP echo", "raw exchange", "urllib3 pool", "driver read"]
    report(names, t, ["raw exchange", "urllib3 pool"], fake=("raw exchange", "raw TCP echo"))
    figures = Figures()
    figures.goal("ifm IP read / urllib3 pool", names, t, "driver read", "urllib3 pool", 1.05)
    figures.fake("ifm IP (HTTP)", names, t, "raw exchange", "raw TCP echo")
    figures.write(opts.json)


if __name__ == "__main__":
    main()
