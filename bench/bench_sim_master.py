"""Costs of the simulated master's hot calls, as ratios against a bare Python function call.

Every statement, the baseline included, is timed the same way: one warm-up round, then rounds in
which all statements take turns; each keeps its best round.

Run by hand: python bench/bench_sim_master.py [--repeat N]
"""
import argparse
import os
import sys

from tarnvik.base import _KavrelSim as S

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchkit import interleaved_stmts  # noqa: E402

H = S.Halvix
B = S.IoddBaseDriver


class Api:
    class _L:
        def __getattr__(self, name):
            return lambda *a: None

    _logger = _L()


def bare(ports, stat):
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--number", type=int, default=20000)
    opts = parser.parse_args()

    B.globalStat = H.Statistics([])
    H.CommonDriverManager.iodd = Api()
    drv = S.SimBaseDriver(options={"eventCheckPeriod": 0})
    m = drv.getMaster("sim")
    m.connect({"eventCheckPeriod": 0}, check=True)
    glb = {"bare": bare, "m": m}
    cases = [
        ("bare Python function call", "bare(3, None)"),
        ("readProcessData, empty port", "m.readProcessData(3, None)"),
        ("writeProcessData, one port", "m.writeProcessData(3, b'\\x01', None)"),
        ("getPortMode", "m.getPortMode(3)"),
        ("triggerEvent + readEvent", "m.triggerEvent(3, 1, 1, 1, 3); m.readEvent(3)"),
    ]
    times = interleaved_stmts([stmt for _, stmt in cases], opts.number, opts.repeat, glb)
    base = times[0]
    print("%-32s %12s %8s" % ("operation", "ns/call", "ratio"))
    for (name, _), t in zip(cases, times):
        print("%-32s %12.1f %8.2f" % (name, t * 1e9, t / base))
    m.core._connected = False
    m._connected = False
    drv.close()


if __name__ == "__main__":
    main()
