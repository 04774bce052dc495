"""Costs of the simulated master's hot calls, as ratios against a bare Python function call.

Every statement, the baseline included, is timed the same way: one warm-up round, then rounds in
which all statements take turns; every figure is the median over the rounds, a ratio the median of the
ratios within a round. The simulated master is in-process: there is no peer whose cost adds to a call.

Run by hand: python bench/bench_sim_master.py [--repeat N]
"""
import argparse
import os
import sys

from tarnvik.base import _KavrelSim as S

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import statistics  # noqa: E402

from benchkit import stmt_rounds  # noqa: E402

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
    per_round = stmt_rounds([stmt for _, stmt in cases], opts.number, opts.repeat, glb)
    print("medians of %d rounds" % len(per_round))
    print("%-32s %12s %8s" % ("operation", "ns/call", "ratio"))
    for i, (name, _) in enumerate(cases):
        t = statistics.median(r[i] for r in per_round)
        print("%-32s %12.1f %8.2f" % (name, t * 1e9, statistics.median(r[i] / r[0] for r in per_round)))
    m.core._connected = False
    m._connected = False
    drv.close()


if __name__ == "__main__":
    main()
