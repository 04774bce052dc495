"""Costs of the utility module's hot calls, as ratios against a bare Python function call.

Run by hand: python bench/bench_utility.py [--repeat N]
"""
import argparse
import timeit

import tarnvik.base.Halvix as H


def bare(msg, *args):
    return None


def measure(stmt, number, repeat, glb):
    return min(timeit.repeat(stmt, number=number, repeat=repeat, globals=glb)) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200000)
    opts = parser.parse_args()

    logger = H.Logger(0)
    glb = {"bare": bare, "logger": logger, "H": H, "VarneloException": H.VarneloException,
           "DriverException": H.DriverException,
           "stat": H.Stat(), "stat_ms": H.StatMs(), "stat_big": H.Stat(), "big": 2**64}
    cases = [
        ("bare Python function call", "bare('read index %s', 24)"),
        ("suppressed Logger.debug", "logger.debug('read index %s', 24)"),
        ("suppressed Logger.rw", "logger.rw('read index %s', 24)"),
        ("VarneloException(msg, code)", "VarneloException('failed', 5)"),
        ("DriverException(msg)", "DriverException('failed')"),
        ("Stat.add(int)", "stat.add(24)"),
        ("StatMs.add(float)", "stat_ms.add(0.0125)"),
        ("Stat.add(2**64)", "stat_big.add(big)"),
    ]
    base = None
    print("%-32s %12s %8s" % ("operation", "ns/call", "ratio"))
    for name, stmt in cases:
        t = measure(stmt, opts.number, opts.repeat, glb) * 1e9
        base = base or t
        print("%-32s %12.1f %8.2f" % (name, t, t / base))


if __name__ == "__main__":
    main()
