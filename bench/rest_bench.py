"""What the REST benchmarks share: a REST IP base driver and the fake REST master on loopback, a raw urllib3
GET of one resource decoded as JSON (the code a user would otherwise write), and best-of timing of the raw
call against the driver's in the same run."""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

import urllib3  # noqa: E402

from fake_rest import FakeRestMaster  # noqa: E402
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB  # noqa: E402
from benchkit import Api, best  # noqa: E402


class RestBench:
    """`--number N` from the command line; `fake`, `base` (a `RestIpBaseDriver` on 127.0.0.1, time-out 2 s)
    and `get_json()`, the raw GET of `path` over a kept-alive connection."""

    def __init__(self, path, default_number=500):
        ap = argparse.ArgumentParser()
        ap.add_argument("--number", type=int, default=default_number)
        self.number = ap.parse_args().number
        H.CommonDriverManager.iodd = Api()
        KB.IoddBaseDriver.globalStat = H.Statistics([K.RestIpBaseDriver])
        self.fake = FakeRestMaster()
        self.base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
        self._pool = urllib3.PoolManager(maxsize=1)
        self._url = "http://%s%s" % (self.fake.address, path)

    def get_json(self):
        r = self._pool.request("GET", self._url, headers={"Content-Type": "application/json"})
        return json.loads(r.data.decode("utf-8"))

    def times(self, *fns):
        """The best seconds per call of each of `fns`, each warmed by 50 calls first."""
        for fn in fns:
            best(fn, 50, 1)
        return [best(fn, self.number) for fn in fns]

    def close(self):
        self.base.close()
        self.fake.close()
