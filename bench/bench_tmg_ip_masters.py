"""Reads per second in all of four TMG IP masters on one base driver, one thread each, against one master
read by one thread, with `wait` 0, in interleaved rounds: the rates are medians over the rounds, the ratio the
median of the ratios within a round.
The one master runs on a base driver of its own (each round opens the base driver it reads through: one of the
kind is active at a time).

The base driver serialises the exchanges of its masters, so four masters can at best keep the rate of one:
what the bench shows is what the hand-over between the threads costs. Unlike the other benches, it leaves
its processes free to run on every cpu: threads can only overlap their work on more than one.

The five fake masters answer from one lean loop (`bench_tmg_ip.lean_peers`) of one process of their own, as four masters on a network are
all ready at once: with a process each, the bench would time the scheduler waking the process of the master
whose turn has come, which grows with the number of fakes and is no cost of the driver. On a virtual machine
whose idle cpus sleep deeply, a lone ping-pong between two cpus pays a slow wake-up on every exchange, which
the four threads hide; the one-master figure then falls far below its rate on one cpu. The lean loop's own
cost per exchange is the raw round trip to a fake master less the raw round trip to the UDP echo of the same
loop, timed after each round (its median over the rounds).

Run by hand (binds a free UDP port and loopback addresses of its own at port 1999):
python bench/bench_tmg_ip_masters.py [--number N] [--rounds R]
"""
import argparse
import os
import socket
import statistics
import struct
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, PeerProcess, interleaved_rounds, print_fake_cost  # noqa: E402

MASTERS = 4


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
    ap.add_argument("--number", type=int, default=8000)
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    import contextlib
    from fake_tmg_ip import address, own_port
    from tarnvik.base import Halvix as H, _Kavrel as K

    class NoPause(K.TmgIpMasterDriver):
        def _processTMG(self, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None,
                        retPort=None, noLock=False):
            return K.TmgIpMasterDriver._processTMG(self, data, stat, confCode, 0, raiseErr, errStr, iodd,
                                                   retPort, noLock)

    from bench_tmg_ip import lean_peers
    addrs = [address(2 + i) for i in range(MASTERS + 1)]
    with own_port(K.TmgIpBaseDriver), contextlib.ExitStack() as stack:
        H.CommonDriverManager.iodd = Api()
        echo = stack.enter_context(PeerProcess(lean_peers, addrs, pin=False))
        raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        raw.settimeout(1)
        stack.callback(raw.close)
        request = struct.pack("<HBBBHB", 8, 0x02, 0x02, 1, 0x10, 0)

        def raw_echo():
            raw.sendto(request, echo)
            raw.recvfrom(1024)

        def raw_fake():
            raw.sendto(request, (addrs[0], 1999))
            raw.recvfrom(1024)
        options = {"interfaces": ["127.0.0.1"], "timeout": 1.0}

        def on_own_base(addresses, number):
            # One base driver of the kind is active at a time: each round opens its own.
            base = K.TmgIpBaseDriver(options=options)
            try:
                masters = [NoPause(base, a, {"activatePorts": "off"}, True) for a in addresses]
                for m in masters:
                    assert m.read(1, 0x10) == b"vendor name"
                r = rate(masters, number)
                for m in masters:
                    m.disconnect()
                return r
            finally:
                base.close()

        ones, fours, fake = [], [], []
        for _ in range(args.rounds):
            ones.append(on_own_base(addrs[MASTERS:], args.number))
            fours.append(on_own_base(addrs[:MASTERS], args.number // MASTERS))
            (echo_s, fake_s), = interleaved_rounds([raw_echo, raw_fake], 500, rounds=1, warm=10)
            fake.append(fake_s - echo_s)
    ratio = statistics.median(f / o for o, f in zip(ones, fours))
    print("one master, one thread      %9.0f reads/s (median of %d rounds)" % (statistics.median(ones), len(ones)))
    print("%d masters, a thread each    %9.0f reads/s in all (median of %d rounds)  ratio %.2f (median)"
          % (MASTERS, statistics.median(fours), len(fours), ratio))
    print_fake_cost(fake, "raw UDP to a fake master", "raw UDP echo")


if __name__ == "__main__":
    main()
