"""Process-data streaming on a fake master with a software-timed stream.

Reports, for a row of sample times, whether a one-second recording into the table alone and into table plus
file loses or delays samples, the largest such rate, and the CPU time per sample of the sampling itself.
Then, at the shortest timed sample time (0.5 ms), the CPU time per sample of the stream timer thread against a
sampler written in plain Python that follows the same timer rule (wait one period, take the transport lock with
a time-out, read, record, log, release; the next wait is the period less the time the call took).
Every time figure is a median over rounds; the counts of a recording are those of one recording each. The fake
master is in-process; its own cost, a process-data read of it alone, is printed as a median too.

Run by hand: python bench/bench_stream.py [--seconds S]
"""
import argparse
import datetime
import gc
import os
import statistics
import sys
import tempfile
import threading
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


def thread_cpu(thread):
    """CPU seconds used so far by `thread`, or None where the platform has no per-thread clock."""
    try:
        return time.clock_gettime(time.pthread_getcpuclockid(thread.ident))
    except (AttributeError, OSError):
        return None


class PlainSampler(threading.Thread):
    """A software-timed sampler in plain Python, with the stream timer's rule and per-sample work."""

    def __init__(self, m, port, ms):
        threading.Thread.__init__(self, name="PlainSampler", daemon=True)
        self.m, self.port, self.interval = m, port, ms / 1000
        self.finished = threading.Event()
        self.table = H.ProcessDataStreamTable(["time", "PD (bytes)"])

    def sample(self):
        m = self.m
        lock = m._commThreadLock
        if not lock.acquire(True, min(self.interval / 2, 1.0)):
            return
        try:
            t = datetime.datetime.now()
            raw = m.readProcessData(self.port, m._getStat(self.port), noLock=True)
            self.table.add_row([t, raw])
            m._pdStartTime = datetime.datetime.now()
        finally:
            lock.release()
        logger = H.CommonDriverManager.iodd._logger
        if logger._logLevel >= 10:
            logger.debugPeriodic("PD stream callback triggered: %s%s", m.address, " (1 processed)")

    def run(self):
        wait = self.interval
        while not self.finished.wait(wait):
            t1 = time.monotonic()
            self.sample()
            wait = self.interval - (time.monotonic() - t1)
            if wait < 0:
                wait = 0.0001


def timer_cpu(m, seconds, plain):
    """(samples, CPU seconds of the sampling thread) for a timed recording of 0.5 ms."""
    if plain:
        s = PlainSampler(m, 1, 0.5)
        s.start()
        time.sleep(seconds)
        cpu = thread_cpu(s)
        s.finished.set()
        s.join()
        return len(s.table.rows), cpu
    m.startAnswer = (-1, 0.5)
    m.streamProcessDataStart(1, sampleTimeMs=0.5)
    time.sleep(seconds)
    cpu = thread_cpu(m._pdTimer)
    n = len(m.streamProcessDataStop().rows)
    return n, cpu


def compare_plain(m, seconds, rounds=5):
    """CPU per sample of the stream timer and of the plain sampler, each at 0.5 ms, in each of `rounds` rounds
    (a list of pairs)."""
    out = []
    for _ in range(rounds):
        pair = []
        for plain in (False, True):
            n, cpu = timer_cpu(m, seconds, plain)
            if cpu is None or n == 0:
                return None
            pair.append(cpu / n)
        out.append(pair)
    return out


def fake_cost(m, n=5000, rounds=15):
    """The median CPU seconds of one process-data read of the fake master alone, with its lock."""
    out = []
    for _ in range(rounds):
        m.calls.clear()
        t0 = time.process_time()
        for _ in range(n):
            with m._commThreadLock:
                m.readProcessData(1, None, noLock=True)
        out.append((time.process_time() - t0) / n)
    return statistics.median(out)


def call_cpu(m, n=5000, rounds=15):
    """CPU seconds of one sampling call, without the timer's wait, in each of `rounds` rounds: a list of
    (stream callback, plain sampler).

    Each round starts from empty tables, with the collector paused, so that neither side pays for the rows
    the other one kept.
    """
    out = []
    for _ in range(rounds):
        m.startAnswer = (-1, 60000)
        m.streamProcessDataStart(1, sampleTimeMs=60000)
        plain = PlainSampler(m, 1, 0.5)
        pair = []
        try:
            for fn in (m._pdStreamTimerCallback, plain.sample):
                m.calls.clear()
                gc.collect()
                gc.disable()
                try:
                    t0 = time.process_time()
                    for _ in range(n):
                        fn()
                    pair.append((time.process_time() - t0) / n)
                finally:
                    gc.enable()
        finally:
            m.streamProcessDataStop()
        out.append(pair)
    return out


def medians(pairs):
    """The median of each side over the rounds and the median of the ratios within a round."""
    return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
            statistics.median(p[0] / p[1] for p in pairs))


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
        cpu = statistics.median(cpu_per_sample(m, 20000, filename) for _ in range(5))
        print("%-10s CPU per sample (median of 5): %.1f us" % (label, cpu * 1e6))
    print("lean fake's own cost: %.1f us per process-data read (median of 15 rounds)" % (fake_cost(m) * 1e6))
    timer_call, plain_call, ratio = medians(call_cpu(m))
    print("timed sampling call CPU (no wait, medians): stream callback %.1f us, plain Python %.1f us, ratio %.2f"
          % (timer_call * 1e6, plain_call * 1e6, ratio))
    res = compare_plain(m, opts.seconds)
    if res is None:
        print("timer vs plain: no per-thread CPU clock here")
    else:
        timer, plain, ratio = medians(res)
        print("timed 0.5 ms CPU per sample (medians): stream timer %.1f us, plain Python %.1f us, ratio %.2f"
              % (timer * 1e6, plain * 1e6, ratio))
    fam.close()


if __name__ == "__main__":
    main()
