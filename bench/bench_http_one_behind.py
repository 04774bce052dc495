"""How long a kept HTTP connection to a REST or Balluff master stays one answer behind after a single stale copy.

The fake master writes one earlier reply again ahead of the answer to a request (REST: the fault kind "stale";
Balluff: the same, added to its web fake here). Every later read asks for a value of its own, with a fixed pause
between reads; a read that returns the previous read's value is one answer behind. The fakes write their
header block and body in separate writes with Nagle's algorithm on, as a small master does: the answer waits in
the master's TCP until the client acknowledges what came before, and the client's delayed acknowledgement
waits up to 40 ms (Linux) or until the next request carries it.

Run by hand: python bench/bench_http_one_behind.py [--reads N] [--pauses 0.005,0.02,...]
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

from benchkit import Api  # noqa: E402


def rest_reads(K, pause, reads, nagle):
    from fake_rest import Faults, FakeRestMaster
    fake = FakeRestMaster()
    fake.server.RequestHandlerClass.disable_nagle_algorithm = not nagle
    base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
    try:
        m = base.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                           connect=True)
        params = fake.devices[1].params

        def read(i):
            params[(16, 0)] = b"v%d" % i
            return m.read(1, 16) == b"v%d" % (i - 1)

        read(0)
        fake.faults = Faults(seed=1, rate=1.0, kinds=("stale",))
        read(1)
        fake.faults = None
        return count(read, pause, reads)
    finally:
        base.close()
        fake.close()


def balluff_reads(K, pause, reads, nagle):
    import fake_balluff_web
    from balluff_helpers import web_master
    web = fake_balluff_web.FakeBalluffWeb()
    stale = {"on": False, "last": None}
    handler = web.server.RequestHandlerClass
    plain = handler._serve

    def serve(self):
        # One stale copy: the previous answer written again, in a write of its own, ahead of this one.
        if stale["on"] and stale["last"]:
            stale["on"] = False
            self.wfile.write(stale["last"])
        status, data = web.pages.get(self.path, (200, b""))
        data = data.encode() if isinstance(data, str) else data
        stale["last"] = b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n\r\n%s" % (status, len(data), data)
        plain(self)

    handler._serve = handler.do_GET = serve
    handler.disable_nagle_algorithm = not nagle
    try:
        m = web_master(K, web.host, timeout=2.0)

        def read(i):
            web.pages["/v%d.jsn" % i] = (200, json.dumps({"n": i}))
            return m._getJson("/v%d.jsn" % i) == {"n": i - 1}

        read(0)
        stale["on"] = True
        read(1)
        return count(read, pause, reads)
    finally:
        web.close()


def count(read, pause, reads):
    behind = 0
    for i in range(2, 2 + reads):
        time.sleep(pause)
        behind += read(i)
    return behind


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reads", type=int, default=120)
    ap.add_argument("--pauses", default="0.005,0.02,0.03,0.04,0.05,0.06,0.1,0.2")
    args = ap.parse_args()
    from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
    H.CommonDriverManager.iodd = Api()
    KB.IoddBaseDriver.globalStat = H.Statistics([K.RestIpBaseDriver])
    print("reads one answer behind, of %d after one stale copy" % args.reads)
    print("%10s %14s %14s %14s %14s" % ("pause ms", "REST Nagle", "Balluff Nagle", "REST no-delay",
                                         "Balluff no-d."))
    for pause in [float(p) for p in args.pauses.split(",")]:
        row = [f(K, pause, args.reads, nagle) for nagle in (True, False) for f in (rest_reads, balluff_reads)]
        print("%10.0f %14d %14d %14d %14d" % (pause * 1000, *row))


if __name__ == "__main__":
    main()
