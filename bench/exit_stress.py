"""Interpreter exit while daemon threads are inside the package's calls: how many runs end badly.

Each scenario starts daemon threads that keep calling into the package, lets them run, and ends
the interpreter. A run is bad when the child does not exit with 0 and an empty stderr.

Run by hand: PYTHONPATH=build/pkg python3 bench/exit_stress.py [--runs 200] [--jobs 4] [scenario ...]
"""
import argparse
import collections
import concurrent.futures
import os
import subprocess
import sys
import tempfile

PRELUDE = """
import threading
from tarnvik.base import _KavrelBase as K
H = K.Halvix
def spawn(work, count=4, rounds=20):
    ready = [threading.Event() for _ in range(count)]
    def loop(ev):
        n = 0
        while True:
            work()
            n += 1
            if n == rounds:
                ev.set()
    for ev in ready:
        threading.Thread(target=loop, args=(ev,), daemon=True).start()
    for ev in ready:
        ev.wait()
"""

SCENARIOS = {
    # The shared event loop started and stopped over and over.
    "loop": """
B = K.IoddBaseDriver
def work():
    B.registerLoop()
    B.unregisterLoop()
spawn(work)
""",
    # Hybrid calls waiting for the shared loop while other threads register and unregister it.
    "hybrid": """
import asyncio
B = K.IoddBaseDriver
class Dev:
    async def add(self, a, b=1):
        await asyncio.sleep(0)
        return a + b
    add_h = K.hybrid_method(add)
B.registerLoop()
def work():
    B.registerLoop()
    Dev().add_h(1, b=2)
    B.unregisterLoop()
spawn(work)
""",
    # Diagnostic locks, each use written to the lock log.
    "dbglock": """
locks = iter([K.DbgThreadingLock() for _ in range(4)])
def make():
    lock = next(locks)
    def work():
        with lock:
            pass
        lock.acquire()
        lock.release()
    return work
works = [make() for _ in range(4)]
ready = [threading.Event() for _ in works]
def run(work, ev):
    n = 0
    while True:
        work()
        n += 1
        if n == 100:
            ev.set()
for work, ev in zip(works, ready):
    threading.Thread(target=run, args=(work, ev), daemon=True).start()
for ev in ready:
    ev.wait()
""",
    # A logger printing from daemon threads.
    "logger": """
log = H.Logger(3)
def work():
    log.info("line %s of %s", 1, threading.current_thread().name)
spawn(work, rounds=50)
""",
    # Daemon repeat timers calling a function that logs.
    "timer": """
log = H.Logger(3)
import time
for i in range(4):
    t = H.RepeatTimer("t%d" % i, 0.0005, log.info, None, "tick %s", i)
    t.daemon = True
    t.start()
time.sleep(0.02)
""",
}


def run_once(code, env, timeout):
    with tempfile.TemporaryDirectory() as cwd:
        try:
            done = subprocess.run([sys.executable, "-c", PRELUDE + code], env=env, cwd=cwd,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return "hang"
    if done.returncode < 0:
        return "signal %d" % -done.returncode
    if done.returncode:
        return "exit %d" % done.returncode
    return "stderr" if done.stderr else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    opts = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    total = 0
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for name in opts.scenarios:
            outcomes = list(pool.map(lambda _: run_once(SCENARIOS[name], env, opts.timeout), range(opts.runs)))
            bad = collections.Counter(o for o in outcomes if o)
            total += sum(bad.values())
            detail = ", ".join("%s: %d" % kv for kv in sorted(bad.items()))
            print("%-8s %4d of %d runs ended badly%s" % (name, sum(bad.values()), opts.runs,
                                                         " (" + detail + ")" if detail else ""), flush=True)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
