"""An ISDU read through a TMG IP master driver to the fake master on loopback, as a ratio against a raw UDP
echo round trip measured in the same run.

The master driver pauses `wait` seconds after each request (1 ms unless the caller gives another); here the
read runs with `wait` 0, and the exchange of the same ISDU request through the master's `_processTMG` with
`wait` 0 is timed too, so the cost of the drivers themselves shows apart from the pause they are asked to make. Both are given against the raw echo and against the raw round trip to the fake master
itself (the fake answers from Python and costs more than the echo), all measured in the same run.

A minimal pure-Python client of the same ISDU read (the code a user would otherwise write: build the
telegram, send it, take the first datagram of the master with the right code, port and length) runs in the
same run, and `read` is timed with `wait` 0 too (through a subclass whose `_processTMG` pauses 0 s).

The fake master and the echo run in a process of their own, so neither competes with the drivers for the
interpreter's lock.

Run by hand (binds a free UDP port and a loopback address of its own at port 1999): python bench/bench_tmg_ip.py [--number N]
"""
import argparse
import multiprocessing
import os

# Idle BLAS worker threads of a numerical package loaded on the way must not compete for the CPU.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

from fake_tmg_ip import FakeTmgIp, address, own_port  # noqa: E402
from tarnvik.base import _Kavrel as K  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from bench_transport import udp_echo  # noqa: E402
from benchkit import Api, interleaved, one_cpu  # noqa: E402

ADDR = address(2)


class PyIsduClient:
    """An ISDU read over UDP in plain Python."""

    def __init__(self, address, port=1999, timeout=1.0):
        self.address, self.dest = address, (address, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)

    def read(self, port, index, sub=0):
        self.sock.sendto(struct.pack("<HBBBHB", 8, 0x02, 0x02, port, index, sub), self.dest)
        while True:
            data, sender = self.sock.recvfrom(1024)
            if (sender[0] == self.address and len(data) >= 6 and data[2] == 0x02 and data[3] == 0x09
                    and data[4] == port and data[0] | data[1] << 8 == len(data) and data[5] == len(data) - 6):
                return data[6:]

    def close(self):
        self.sock.close()


def cached_fake(addr, start=True):
    """The fake master at `addr`; after the first ISDU read it answers every equal request from that read's
    reply, as the echo answers from its datagram. Unless `start`, no thread of its own answers it."""
    fake = FakeTmgIp(addr, start=start)
    fake.tmg.ports[1].params[(0x10, 0)] = b"vendor name"
    kept = {}

    def cached(f, request):
        key = bytes(request)
        if key not in kept:
            kept[key] = f.tmg.answer(request)
        return kept[key]

    fake.handlers[0x02] = cached
    return fake


def serve_peer(addr, conn):
    """The cached fake master at `addr` and a UDP echo, in this process until the pipe says stop."""
    fake = cached_fake(addr)
    echo_sock, echo = udp_echo()
    conn.send(echo)
    try:
        while True:
            what = conn.recv()
            if what == "last":
                conn.send(bytes(fake.requests[-1]))
            elif what == "clear":
                fake.requests.clear()
                conn.send(None)
            else:
                break
    finally:
        echo_sock.sendto(b"stop", echo)
        fake.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=4000)
    args = ap.parse_args()
    one_cpu()

    with own_port(K.TmgIpBaseDriver):
        K.Halvix.CommonDriverManager.iodd = Api()
        conn, child_conn = multiprocessing.Pipe()
        peer = multiprocessing.get_context("spawn").Process(target=serve_peer, args=(ADDR, child_conn), daemon=True)
        peer.start()
        echo = conn.recv()
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
        try:
            class NoPause(K.TmgIpMasterDriver):
                def _processTMG(self, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None,
                                retPort=None, noLock=False):
                    return K.TmgIpMasterDriver._processTMG(self, data, stat, confCode, 0, raiseErr, errStr, iodd,
                                                           retPort, noLock)

            master = NoPause(base, ADDR, {"activatePorts": "off"}, True)
            assert master.read(1, 0x10) == b"vendor name"
            conn.send("last")
            request = conn.recv()
            raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            raw.settimeout(1)

            def raw_echo():
                raw.sendto(request, echo)
                raw.recvfrom(1024)

            to_fake = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            to_fake.settimeout(1)
            to_fake.sendto(request, (ADDR, 1999))
            reply = to_fake.recvfrom(1024)[0]

            def raw_fake():
                to_fake.sendto(request, (ADDR, 1999))
                to_fake.recvfrom(1024)

            stat = master._getStat(1)
            client = PyIsduClient(ADDR)
            assert client.read(1, 0x10) == b"vendor name"

            def read_no_pause():
                master.read(1, 0x10)

            def exchange_no_pause():
                TmgIp._processTMG(master, request, stat, reply[3], 0)

            def python_client():
                client.read(1, 0x10)

            TmgIp = K.TmgIpMasterDriver
            echo_t, fake_t, py_t, read0_t, nopause_t = interleaved(
                [raw_echo, raw_fake, python_client, read_no_pause, exchange_no_pause], max(1, args.number // 20),
                rounds=20)
            print("raw UDP echo round trip         %8.1f us" % (echo_t * 1e6))
            print("raw UDP to the fake master      %8.1f us  (%.2fx echo)" % (fake_t * 1e6, fake_t / echo_t))
            print("pure-Python ISDU client         %8.1f us  ratio %.2fx raw to the fake" % (py_t * 1e6, py_t / fake_t))
            print("TmgIpMasterDriver.read, wait 0  %8.1f us  ratio %.2fx raw to the fake, %.2fx the Python client"
                  % (read0_t * 1e6, read0_t / fake_t, read0_t / py_t))
            print("  its exchange with wait 0      %8.1f us  ratio %.2fx echo, %.2fx raw to the fake"
                  % (nopause_t * 1e6, nopause_t / echo_t, nopause_t / fake_t))
            client.close()
            master.disconnect()
        finally:
            base.close()
            conn.send("stop")
            peer.join(5)


if __name__ == "__main__":
    main()
