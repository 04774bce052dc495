"""Costs of a simulated device's hot calls, as ratios against b"\\x01\\x02".hex() in the same run:
one ISDU read of a device without description file through the device facade on a simulated
master, and one process-data read; the same two through the master; and the facade's ISDU read of
the devices of 1, 16, 64, 128 and 256 masters read in turn (round robin) against the same read of one
device taken from a round of one, so that all pay the same for taking the next device.

Every statement, the baseline included, is timed the same way: one warm-up round, then rounds in
which all statements take turns. A ratio is the median over the rounds of the ratio within a round
(a quiet or busy stretch of a shared machine then falls on both sides of it); the time shown is the
median round.

Goals: the facade's read at most 20x hex(); 256 masters in turn at most 1.15x one.

Run by hand: python bench/bench_sim.py [--repeat N] [--number N] [--masters N,N,...] [--json FILE]
"""
import argparse
import itertools
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads on the bench cpu
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import sim_iodd  # noqa: E402
from tarnvik.base import Halvix as H, _KavrelSim as S  # noqa: E402

sys.path.insert(0, HERE)
from benchkit import Figures, json_arg, stmt_rounds  # noqa: E402


class HostApi:
    _logger = H.Logger(0)


def plug(master, port=0):
    """A connected device without description file on `port` of `master`."""
    iodd = sim_iodd.SimIodd()
    sim = iodd.bind(master.createSimDevice(port, iodd))
    sim.connect()
    sim.setReadProcessData(b"\x01\x02")
    return sim


def world(masters):
    """A simulation base driver with `masters` connected masters, a device on port 0 of each."""
    H.CommonDriverManager.iodd = HostApi()
    if S.IoddBaseDriver.globalStat is None:
        S.IoddBaseDriver.globalStat = H.Statistics([S.Sim])
    base = S.SimBaseDriver(options={"eventCheckPeriod": 0})
    sims = [plug(base.getMaster("sim", connect=True))]
    for i in range(1, masters):
        base.createSimMasterDriver("sim%d" % i, 4, "TMG")
        sims.append(plug(base.getMaster("sim%d" % i, connect=True)))
    return base, sims


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--masters", default="1,16,64,128,256",
                        help="the numbers of masters read in turn, comma-separated")
    json_arg(parser)
    opts = parser.parse_args()
    sizes = [int(n) for n in opts.masters.split(",")]
    base_drv, sims = world(max(sizes))
    sim = sims[0]
    for s in sims:
        assert s.read(18) == sim.read(18)
    glb = {"sim": sim, "master": sim.master, "one": itertools.cycle([sim])}
    cases = [
        ('b"\\x01\\x02".hex()', 'b"\\x01\\x02".hex()'),
        ("Sim.read(18)", "sim.read(18)"),
        ("Sim.readProcessData()", "sim.readProcessData()"),
        ("master.read(0, 18)", "master.read(0, 18)"),
        ("master.readProcessData(0)", "master.readProcessData(0, None)"),
        ("Sim.read(18), a round of 1", "next(one).read(18)"),
    ]
    first_turn = len(cases)
    for n in sizes:
        glb["turn%d" % n] = itertools.cycle(sims[:n])
        cases.append(("Sim.read(18), %d in turn" % n, "next(turn%d).read(18)" % n))
    rounds = stmt_rounds([stmt for _, stmt in cases], opts.number, opts.repeat, glb)
    col = [[r[i] for r in rounds] for i in range(len(cases))]

    def ratio(i, j):
        return statistics.median(a / b for a, b in zip(col[i], col[j]))

    print("medians of %d rounds; the simulator is in-process, with no peer" % len(rounds))
    print("%-30s %10s %9s" % ("operation", "ns/call", "x hex"))
    for i, (name, _) in enumerate(cases):
        print("%-30s %10.1f %9.2f" % (name, statistics.median(col[i]) * 1e9, ratio(i, 0)))
    for i, n in enumerate(sizes):
        print("%d in turn against a round of 1: %.3fx" % (n, ratio(first_turn + i, first_turn - 1)))
    figures = Figures()
    figures.goal_value("Sim facade read / hex()", ratio(1, 0), 20.0)
    if max(sizes) > 1:
        figures.goal_value("Sim %d masters in turn / one" % max(sizes), ratio(first_turn + sizes.index(max(sizes)),
                                                                                first_turn - 1), 1.15)
    figures.write(opts.json)
    for s in sims:
        s.disconnect()
        s.master.disconnect()
    base_drv.close()


if __name__ == "__main__":
    main()
