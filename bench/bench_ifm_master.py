"""ifm master operations on the in-process protocol model, as ratios against the raw request and reply on
the same model, measured in interleaved rounds of one run (every figure a median over the rounds; ratios are
medians of the ratios within a round).

The raw figure is the model answering a ready request text plus decoding the reply (`json.loads`) and its
hex value: the least any ifm client pays. The plain-Python client builds the request text, has it answered,
decodes and checks the reply as a user would write it. The master driver's `read`, `readProcessData` of four
ports and a four-port `readMultiData` run through the whole request layer and the statistics. The model's own
cost is its answer to the ready request text alone, which every other figure includes.

Run by hand: python bench/bench_ifm_master.py [--number N]
"""
import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

import fake_master  # noqa: E402
import tarnvik.base.Halvix as H  # noqa: E402
from fake_ifm import FakeIfm  # noqa: E402
from tarnvik.base import _Kavrel as K  # noqa: E402
from tarnvik.base import _KavrelBase as B  # noqa: E402
from benchkit import Api, interleaved_rounds, medians, report  # noqa: E402


class Base(K.IfmBaseDriver, fake_master.FakeBaseDriver):
    def __init__(self):
        fake_master.FakeBaseDriver.__init__(self)
        K.IfmBaseDriver.__init__(self)


def master_on(model):
    class Master(K.IfmMasterDriver):
        def __init__(self):
            K.IfmMasterDriver.__init__(self, Base(), "bench-ifm", None, False, 0)
            self._commAddr = "bench-ifm"
            self._commThreadLock = threading.Lock()

        @staticmethod
        def driverName():
            return "IFM-BENCH"

        @staticmethod
        def getBaseDriverType():
            return Base

        def _sendRcv(self, address, data, stat, auth=None, noLock=False, timeout=0):
            return model.handle(data)

    m = Master()
    m._getNumPorts()
    return m


def py_read(model, port, index, sub=0):
    text = ('{"code":"request","cid":1,"adr":"/iolinkmaster/port[%d]/iolinkdevice/iolreadacyclic",'
            '"data":{"index":%d,"subindex":%d}}' % (port + 1, index, sub))
    reply = json.loads(model.handle(text))
    if reply["code"] != 200:
        raise RuntimeError(reply["code"])
    return bytes.fromhex(reply["data"]["value"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=300)
    n = parser.parse_args().number
    H.CommonDriverManager.iodd = Api()
    B.IoddBaseDriver.globalStat = H.Statistics([])
    model = FakeIfm()
    model.isdu[(1, 0x40, 0)] = b"\x01\x02\x03\x04"
    m = master_on(model)

    def keep_small():
        del model.requests[:], model.texts[:]

    ready = ('{"code":"request","cid":1,"adr":"/iolinkmaster/port[2]/iolinkdevice/iolreadacyclic",'
             '"data":{"index":64,"subindex":0}}')
    coll = [(20, m.prepareMultiData(20, None, None)[0], None)]
    cases = [
        ("model answer alone", lambda: model.handle(ready)),
        ("raw request and reply", lambda: bytes.fromhex(json.loads(model.handle(ready))["data"]["value"])),
        ("plain-Python client read", lambda: py_read(model, 1, 0x40)),
        ("master read", lambda: m.read(1, 0x40)),
        ("master readProcessData, 4 ports", lambda: m.readProcessData(None, None)),
        ("master readMultiData, 4 ports", lambda: m.readMultiData(coll, None)),
    ]
    def stepped(fn):
        def step():
            fn()
            if len(model.requests) > 10000:
                keep_small()
        return step
    names = [c[0] for c in cases]
    t = interleaved_rounds([stepped(c[1]) for c in cases], n, rounds=7)
    report(names, t, names[1:2])
    print("lean fake's own cost: %.1f us per exchange (median of 'model answer alone')" % (medians(t)[0] * 1e6))

if __name__ == "__main__":
    main()
