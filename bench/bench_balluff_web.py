"""A user's read of a connected Balluff master's web server, its LED states (`commands.getStatus()`, one GET of
/index.jsn), against a bare urllib3 pool to the same lean fake, the raw exchange, and the raw exchange with a
bare TCP echo, interleaved in one run. The fake master (its web pages on port 80 and its TMG side on UDP port
1999, so that the master connects as a user's does) and the echo run in a process of their own.

- raw exchange: the GET of /index.jsn written as ready bytes on a kept-alive connection, the reply read by its
  length; raw TCP echo: the same bytes sent back by a bare echo, so that the difference is the fake's own work;
- urllib3 pool: the same GET through a bare urllib3 `HTTPConnectionPool`, decoded as JSON, as a user would
  otherwise write it;
- the driver: `getStatus()` of a master opened and connected through a TMG IP base driver.

Every figure is a median over the rounds. Run by hand (takes a free loopback address for port 80):
python bench/bench_balluff_web.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import json
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, Figures, PeerProcess, RawHttp, echo_call, interleaved_rounds, json_arg, report  # noqa: E402
from lean_fakes import balluff_master, tcp_echo, with_echo  # noqa: E402

PAGE = "/index.jsn"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=20)
    json_arg(parser)
    opts = parser.parse_args()
    import contextlib
    import urllib3
    from fake_tmg_ip import own_port
    from tarnvik.base import Halvix as H
    from tarnvik.base import _Kavrel as K
    H.CommonDriverManager.iodd = Api()
    with own_port(K.TmgIpBaseDriver), contextlib.ExitStack() as stack:
        host, echo = stack.enter_context(PeerProcess(with_echo, balluff_master, tcp_echo))
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
        stack.callback(base.close)
        master = base.getMaster(host, {"general": {"activatePorts": "off"}}, True)
        assert type(master) is K.BalluffMasterDriver and master.connected()
        stack.callback(master.disconnect)
        status = master.commands.getStatus
        pool = urllib3.HTTPConnectionPool(host, 80, maxsize=1, timeout=2.0)
        stack.callback(pool.close)

        def client():
            return json.loads(pool.request("GET", PAGE).data.decode("utf-8"))

        request = b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (PAGE.encode(), host.encode())
        raw = RawHttp(host, 80, request)
        stack.callback(raw.close)
        raw_echo, close_echo = echo_call("tcp", echo, request)
        stack.callback(close_echo)
        assert json.loads(raw()) == client() and list(status())[:3] == ["C/Q", "DIO", "US"]
        names = ["raw TCP echo", "raw exchange", "urllib3 pool GET + JSON", "driver getStatus()"]
        t = interleaved_rounds([raw_echo, raw, client, status], opts.number, rounds=opts.rounds,
                               warm=min(50, opts.number))
    report(names, t, ["raw exchange", "urllib3 pool GET + JSON"], fake=("raw exchange", "raw TCP echo"))
    figures = Figures()
    figures.goal("Balluff getStatus / urllib3 pool", names, t, "driver getStatus()", "urllib3 pool GET + JSON", 1.05)
    figures.fake("Balluff web (HTTP)", names, t, "raw exchange", "raw TCP echo")
    figures.write(opts.json)


if __name__ == "__main__":
    main()
