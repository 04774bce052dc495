"""ifm master operations on the in-process protocol model, as ratios against the raw request and reply on
the same model, measured in interleaved rounds of one run (every figure a median over the rounds; ratios are
medians of the ratios within a round).

The raw figure of each operation is the model answering the ready request texts that the operation sends (one
for `read`, one per port for `readProcessData`, one for `readMultiData`) plus decoding each reply
(`json.loads`) and its hex values: the least any ifm client pays for the same requests. The plain-Python client
builds the request text of a read, has it answered, decodes and checks the reply as a user would write it. The
master driver's `read`, `readProcessData` of four ports and a four-port `readMultiData` run through the whole
request layer and the statistics. The model's own cost is its answer to a ready request text alone, which every
other figure includes.

Run by hand: python bench/bench_ifm_master.py [--number N] [--rounds R] [--json FILE]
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
from benchkit import Api, Figures, interleaved_rounds, json_arg, medians, report  # noqa: E402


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
    parser.add_argument("--rounds", type=int, default=7)
    json_arg(parser)
    args = parser.parse_args()
    n = args.number
    H.CommonDriverManager.iodd = Api()
    B.IoddBaseDriver.globalStat = H.Statistics([])
    model = FakeIfm()
    model.isdu[(1, 0x40, 0)] = b"\x01\x02\x03\x04"
    m = master_on(model)

    def keep_small():
        del model.requests[:], model.texts[:]

    coll = [(20, m.prepareMultiData(20, None, None)[0], None)]

    def sent(fn):
        """The request texts that `fn` has the model answer."""
        keep_small()
        fn()
        return list(model.texts)

    [ready] = sent(lambda: m.read(1, 0x40))
    pd_ready = sent(lambda: m.readProcessData(None, None))
    [multi_ready] = sent(lambda: m.readMultiData(coll, None))

    def raw_read():
        return bytes.fromhex(json.loads(model.handle(ready))["data"]["value"])

    def raw_pd():
        return [bytes.fromhex(json.loads(model.handle(text))["data"]["value"]) for text in pd_ready]

    def raw_multi():
        return [bytes.fromhex(v["data"]) for v in json.loads(model.handle(multi_ready))["data"].values()]

    assert raw_read() == m.read(1, 0x40) and raw_pd() == m.readProcessData(None, None)
    assert raw_multi() == m.readMultiData(coll, None)["processData"]
    cases = [
        ("model answer alone", lambda: model.handle(ready)),
        ("raw request and reply", raw_read),
        ("plain-Python client read", lambda: py_read(model, 1, 0x40)),
        ("master read", lambda: m.read(1, 0x40)),
        ("raw requests and replies, 4 ports", raw_pd),
        ("master readProcessData, 4 ports", lambda: m.readProcessData(None, None)),
        ("raw multi request and reply, 4 ports", raw_multi),
        ("master readMultiData, 4 ports", lambda: m.readMultiData(coll, None)),
    ]
    def stepped(fn):
        def step():
            fn()
            if len(model.requests) > 10000:
                keep_small()
        return step
    names = [c[0] for c in cases]
    t = interleaved_rounds([stepped(c[1]) for c in cases], n, rounds=args.rounds)
    report(names[:4], [r[:4] for r in t], names[1:2], cpu=[r[:4] for r in t.cpu])
    report(names[4:6], [r[4:6] for r in t], names[4:5], cpu=[r[4:6] for r in t.cpu])
    report(names[6:], [r[6:] for r in t], names[6:7], cpu=[r[6:] for r in t.cpu])
    print("lean fake's own cost: %.1f us per exchange (median of 'model answer alone')" % (medians(t)[0] * 1e6))
    figures = Figures()
    for row, num, den in (("ifm master read / raw request and reply", 3, 1),
                          ("ifm master readProcessData / raw requests and replies", 5, 4),
                          ("ifm master readMultiData / raw request and reply", 7, 6)):
        figures.goal(row, names, t, names[num], names[den], 1.15)
    figures.fake_us("ifm model (in process)", medians(t)[0] * 1e6)
    figures.write(args.json)

if __name__ == "__main__":
    main()
