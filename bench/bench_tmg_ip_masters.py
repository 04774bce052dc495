"""Reads per second in all of four TMG IP masters on one base driver, one thread each, against one master
read by one thread, with `wait` 0, interleaved in one run. Each fake master runs in a process of its own.

The base driver serialises the exchanges of its masters, so four masters can at best keep the rate of one:
what the bench shows is what the hand-over between the threads costs. Unlike the other benches, it leaves
its processes free to run on every cpu: threads can only overlap their work on more than one.

Run by hand (binds a free UDP port and loopback addresses of its own at port 1999):
python bench/bench_tmg_ip_masters.py [--number N] [--rounds R]
"""
import argparse
import os
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, PeerProcess  # noqa: E402

MASTERS = 4


def peer(addr):
    from bench_tmg_ip import cached_fake
    fake = cached_fake(addr)
    return None, fake.close


def rate(masters, number):
    """Reads per second in all of `masters`, each read `number` times by a thread of its own."""
    start = threading.Barrier(len(masters) + 1)

    def run(m):
        start.wait()
        for _ in range(number):
            m.read(1, 0x10)

    threads = [threading.Thread(target=run, args=(m,)) for m in masters]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return len(masters) * number / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    import contextlib
    from fake_tmg_ip import address, own_port
    from tarnvik.base import Halvix as H, _Kavrel as K

    class NoPause(K.TmgIpMasterDriver):
        def _processTMG(self, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None,
                        retPort=None, noLock=False):
            return K.TmgIpMasterDriver._processTMG(self, data, stat, confCode, 0, raiseErr, errStr, iodd,
                                                   retPort, noLock)

    addrs = [address(2 + i) for i in range(MASTERS)]
    with own_port(K.TmgIpBaseDriver), contextlib.ExitStack() as stack:
        H.CommonDriverManager.iodd = Api()
        for a in addrs:
            stack.enter_context(PeerProcess(peer, a, pin=False))
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
        try:
            masters = [NoPause(base, a, {"activatePorts": "off"}, True) for a in addrs]
            for m in masters:
                assert m.read(1, 0x10) == b"vendor name"
            one = four = 0.0
            for _ in range(args.rounds):
                one = max(one, rate(masters[:1], args.number))
                four = max(four, rate(masters, args.number // MASTERS))
            for m in masters:
                m.disconnect()
        finally:
            base.close()
    print("one master, one thread      %9.0f reads/s" % one)
    print("%d masters, a thread each    %9.0f reads/s in all  ratio %.2f" % (MASTERS, four, four / one))


if __name__ == "__main__":
    main()
