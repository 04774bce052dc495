"""Loopback round trips through the transports, as ratios against the same exchange on plain Python sockets.

Run by hand: python bench/bench_transport.py [--number N]
"""
import argparse
import socket
import threading

from benchkit import best
from tarnvik.base import _KavrelBase as K


def udp_echo():
    """A UDP echo peer on loopback: its socket and address; b"stop" ends it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))

    def run():
        while True:
            data, peer = s.recvfrom(2048)
            if data == b"stop":
                return
            s.sendto(data, peer)

    threading.Thread(target=run, daemon=True).start()
    return s, s.getsockname()


def tcp_echo():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)

    def serve(conn):
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                conn.sendall(data)

    def run():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    return server.getsockname()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=2000)
    args = ap.parse_args()

    _, echo = udp_echo()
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

    base = best(raw_udp, args.number, 1)
    ours = best(native_udp, args.number, 1)
    print("UDP round trip: raw %.1f us, driver socket %.1f us, ratio %.2f" % (base * 1e6, ours * 1e6, ours / base))

    host, port = tcp_echo()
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

    base = best(raw_tcp, args.number, 1)
    ours = best(native_tcp, args.number, 1)
    print("TCP round trip: raw %.1f us, master socket %.1f us, ratio %.2f" % (base * 1e6, ours * 1e6, ours / base))


if __name__ == "__main__":
    main()
