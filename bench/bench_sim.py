"""Costs of a simulated device's hot calls, as ratios against b"\\x01\\x02".hex() in the same run:
one ISDU read of a device without description file through the device facade on a simulated
master, and one process-data read; the same two through the master.

Every statement, the baseline included, is timed the same way: one warm-up round, then rounds in
which all statements take turns; each keeps its best round.

Run by hand: python bench/bench_sim.py [--repeat N] [--number N]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import sim_iodd  # noqa: E402
from tarnvik.base import Halvix as H, _KavrelSim as S  # noqa: E402

sys.path.insert(0, HERE)
from benchkit import interleaved_stmts  # noqa: E402


class HostApi:
    _logger = H.Logger(0)


def device():
    """A connected device without description file on port 0 of a simulated master."""
    H.CommonDriverManager.iodd = HostApi()
    if S.IoddBaseDriver.globalStat is None:
        S.IoddBaseDriver.globalStat = H.Statistics([S.Sim])
    base = S.SimBaseDriver(options={"eventCheckPeriod": 0})
    master = base.getMaster("sim", connect=True)
    iodd = sim_iodd.SimIodd()
    sim = iodd.bind(master.createSimDevice(0, iodd))
    sim.connect()
    sim.setReadProcessData(b"\x01\x02")
    return base, sim


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    opts = parser.parse_args()
    base_drv, sim = device()
    glb = {"sim": sim, "master": sim.master}
    cases = [
        ('b"\\x01\\x02".hex()', 'b"\\x01\\x02".hex()'),
        ("Sim.read(18)", "sim.read(18)"),
        ("Sim.readProcessData()", "sim.readProcessData()"),
        ("master.read(0, 18)", "master.read(0, 18)"),
        ("master.readProcessData(0)", "master.readProcessData(0, None)"),
    ]
    times = interleaved_stmts([stmt for _, stmt in cases], opts.number, opts.repeat, glb)
    base = times[0]
    print("%-28s %12s %8s" % ("operation", "ns/call", "ratio"))
    for (name, _), t in zip(cases, times):
        print("%-28s %12.1f %8.2f" % (name, t * 1e9, t / base))
    sim.disconnect()
    sim.master.disconnect()
    base_drv.close()


if __name__ == "__main__":
    main()
