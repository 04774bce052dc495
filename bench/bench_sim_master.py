"""Costs of the simulated master's hot calls, as ratios against a bare Python function call.

Run by hand: python bench/bench_sim_master.py [--repeat N]
"""
import argparse
import timeit

from tarnvik.base import _KavrelSim as S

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
    base = None
    print("%-32s %12s %8s" % ("operation", "ns/call", "ratio"))
    for name, stmt in cases:
        t = min(timeit.repeat(stmt, number=opts.number, repeat=opts.repeat, globals=glb)) / opts.number * 1e9
        base = base or t
        print("%-32s %12.1f %8.2f" % (name, t, t / base))
    m.core._connected = False
    m._connected = False
    drv.close()


if __name__ == "__main__":
    main()
