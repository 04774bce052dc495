"""Process-data streaming on a fake master with a software-timed stream.

Reports, for a row of sample times, whether a one-second recording into the table alone and into table plus
file loses or delays samples, the largest such rate, and the CPU time per sample of the sampling itself.

Run by hand: python bench/bench_stream.py [--seconds S]
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

import fake_master  # noqa: E402
import host_api  # noqa: E402
from stream_fakes import B, H, StreamMaster  # noqa: E402


def record(m, ms, seconds, filename):
    m.startAnswer = (-1, ms)
    m.streamProcessDataStart(1, filename, sampleTimeMs=ms)
    time.sleep(seconds)
    table = m.streamProcessDataStop()
    times = [r[0] for r in table.rows]
    gaps = [(b - a).total_seconds() * 1000 for a, b in zip(times, times[1:])]
    mean = sum(gaps) / len(gaps) if gaps else float("nan")
    # A gap of one and a half periods or more is a sample that came late or not at all.
    late = [g for g in gaps if g >= 1.5 * ms]
    lost = sum(max(0, round(g / ms) - 1) for g in late)
    return len(times), mean, lost, len(late), m.streamProcessDataGetNumErrors()


def cpu_per_sample(m, n, filename):
    m.startAnswer = None
    m.streamProcessDataStart(1, filename, sampleTimeMs=20000, timedSampling=False)
    for i in range(n):
        m.buffer.put(bytes([i & 255, 7]))
    t0 = time.process_time()
    with m._commThreadLock:
        m.readStreamProcessData()
    dt = time.process_time() - t0
    m.streamProcessDataStop()
    return dt / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=1.0)
    opts = parser.parse_args()
    H.CommonDriverManager.iodd = host_api.ApiObject(host_api.RecordingLogger(0))
    B.globalStat = H.Statistics([])
    fam = fake_master.FakeFamily()
    m = fam.master(cls=StreamMaster)
    tmp = tempfile.mkdtemp()
    for label, filename in (("table", None), ("table+file", os.path.join(tmp, "s.txt"))):
        best = None
        for ms in (20, 10, 5, 2, 1, 0.5):
            rows, mean, lost, late, errors = record(m, ms, opts.seconds, filename)
            ok = lost == 0 and late == 0 and errors == 0
            print("%-10s %5s ms: %5d rows, mean period %.3f ms, lost %d, late %d, errors %d%s"
                  % (label, ms, rows, mean, lost, late, errors, "" if ok else "  <- not clean"))
            if ok:
                best = ms
        print("%-10s largest clean rate: %s" % (label, "%.0f samples/s" % (1000 / best) if best else "none"))
    for label, filename in (("table", None), ("table+file", os.path.join(tmp, "c.txt"))):
        print("%-10s CPU per sample: %.1f us" % (label, cpu_per_sample(m, 20000, filename) * 1e6))
    fam.close()


if __name__ == "__main__":
    main()
