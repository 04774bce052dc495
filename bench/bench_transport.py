"""Loopback round trips through the transports, as ratios against the same exchange on plain Python sockets.

The echoes are lean peers in a process of their own; the calls are timed in interleaved rounds (every figure is a
median over the rounds; ratios are medians of the ratios within a round). The peer is a bare echo, so its own
cost is all of what the raw round trip shows beyond the kernel's loopback.

Run by hand: python bench/bench_transport.py [--number N] [--rounds R]
"""
import argparse
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import PeerProcess, interleaved_rounds, medians, report  # noqa: E402
from lean_fakes import tcp_echo, udp_echo  # noqa: E402
from tarnvik.base import _KavrelBase as K  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()

    with PeerProcess(udp_echo) as echo:
        raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        raw.settimeout(1)

        def raw_udp():
            raw.sendto(b"x" * 32, echo)
            raw.recvfrom(1024)

        drv = K.UdpBaseDriver(echo[1])
        K.IoddBaseDriver.__init__(drv)
        drv.driverName = lambda: "BENCH"
        drv.initUdp(0)
        udp = drv._udp

        def native_udp():
            udp.sendto(b"x" * 32, echo)
            udp.recvfrom(1024)

        t = interleaved_rounds([raw_udp, native_udp], args.number, rounds=args.rounds)
        raw.close()
    report(["UDP raw round trip", "UDP driver socket"], t, ["UDP raw round trip"])
    print("lean fake's own cost: a bare echo, within the raw round trip (%.1f us, median)" % (medians(t)[0] * 1e6))

    with PeerProcess(tcp_echo) as (host, port):
        plain = socket.create_connection((host, port))

        def raw_tcp():
            plain.sendall(b"y" * 32)
            plain.recv(1024)

        class Master(K.TcpMasterDriver):
            driverName = staticmethod(lambda: "BENCH")

        class Base:
            _threadLock = None
            _hasConnErr = {}

        m = Master(Base(), host, port)
        m._connect()

        def native_tcp():
            m.sock.sendall(b"y" * 32)
            m.sock.recv(1024)

        t = interleaved_rounds([raw_tcp, native_tcp], args.number, rounds=args.rounds)
        plain.close()
        m.sock.close()
    report(["TCP raw round trip", "TCP master socket"], t, ["TCP raw round trip"])
    print("lean fake's own cost: a bare echo, within the raw round trip (%.1f us, median)" % (medians(t)[0] * 1e6))


if __name__ == "__main__":
    main()
