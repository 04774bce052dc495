"""Costs of the utility module's hot calls, as ratios against a bare Python function call.

All statements are timed in interleaved rounds (`benchkit.stmt_rounds`); every figure is the median over the
rounds, a ratio the median of the ratios within a round. No peer: nothing but the calls is timed.

Run by hand: python bench/bench_utility.py [--repeat N]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tarnvik.base.Halvix as H  # noqa: E402
from benchkit import stmt_rounds  # noqa: E402


def bare(msg, *args):
    return None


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
    per_round = stmt_rounds([stmt for _, stmt in cases], opts.number, opts.repeat, glb)
    print("medians of %d rounds" % len(per_round))
    print("%-32s %12s %8s" % ("operation", "ns/call", "ratio"))
    for i, (name, _) in enumerate(cases):
        t = statistics.median(r[i] for r in per_round) * 1e9
        print("%-32s %12.1f %8.2f" % (name, t, statistics.median(r[i] / r[0] for r in per_round)))


if __name__ == "__main__":
    main()
