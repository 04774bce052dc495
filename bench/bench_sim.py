"""Costs of a simulated device's hot calls, as ratios against b"\\x01\\x02".hex() in the same run:
one ISDU read of a device without description file through the device object, and one
process-data read.

Run by hand: python bench/bench_sim.py [--repeat N] [--number N]
"""
import argparse
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "examples"), os.path.join(HERE, "..", "tests", "fixtures")]

import sim_iodd  # noqa: E402
from tarnvik.base import Halvix as H, _KavrelSim as S  # noqa: E402


def device():
    """A connected device on port 0 of the tests' fake simulated master."""
    import sim_fakes
    S.SimMasterDriver, S.SimBaseDriver = sim_fakes.FakeMasterDriver, sim_fakes.FakeBaseDriver
    if not sim_fakes.READ_PAGE1_BUILT:
        S.Kavrel._connectReadPage1 = sim_fakes._read_page1
    S.IoddBaseDriver.globalStat = H.Statistics([S.Sim])
    base = sim_fakes.FakeBaseDriver()
    S.IoddBaseDriver.commonDrivers.addBaseDriver(base)
    master = sim_fakes.FakeMasterDriver(base)
    iodd = sim_iodd.SimIodd()
    sim = iodd.bind(S.Sim(master, 0, iodd))
    sim.connect()
    sim.setReadProcessData(b"\x01\x02")
    return sim


def measure(stmt, number, repeat, glb):
    return min(timeit.repeat(stmt, number=number, repeat=repeat, globals=glb)) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    opts = parser.parse_args()
    glb = {"sim": device()}
    cases = [
        ('b"\\x01\\x02".hex()', 'b"\\x01\\x02".hex()'),
        ("Sim.read(18)", "sim.read(18)"),
        ("Sim.readProcessData()", "sim.readProcessData()"),
    ]
    base = None
    print("%-28s %12s %8s" % ("operation", "ns/call", "ratio"))
    for name, stmt in cases:
        t = measure(stmt, opts.number, opts.repeat, glb) * 1e9
        base = base or t
        print("%-28s %12.1f %8.2f" % (name, t, t / base))


if __name__ == "__main__":
    main()
