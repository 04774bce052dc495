"""An ISDU read and a process-data read through a Turck IP master driver, against the raw exchanges of the same
frames and a minimal plain Python client, all to one lean Turck master that runs in a process of its own, timed
in interleaved rounds of one run (ratios are medians of the ratios within a round).

- raw: the request frames made once beforehand; each exchange sends one and reads the reply by its length field
  (an ISDU read is two exchanges: the request write and one read-back).
- plain client: what a user would otherwise write: builds each frame with its CRC, checks code, kind, length
  and CRC of the reply and the ISDU answer's port and index.
- driver: `master.read(port, index)` and `master.readProcessData(port)`, which add the exchange contract (stale
  input taken off, the reply matched, one deadline), the locks, the answer judgement and the statistics.

Run by hand (takes a loopback address block of its own at port 58554):
python bench/bench_turck.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Figures, PeerProcess, echo_call, interleaved_rounds, json_arg, report  # noqa: E402
from lean_fakes import tcp_echo, turck_tcp, with_echo  # noqa: E402
from fake_turck import request  # noqa: E402
from fake_turck_tcp import PORT  # noqa: E402

ISDU = bytes.fromhex("09 00 3C")
PD_IN = bytes.fromhex("07 00 3C")


def recv_frame(sock):
    buf = sock.recv(4096)
    while len(buf) < 5:
        buf += sock.recv(4096)
    n = struct.unpack_from("<H", buf, 3)[0] + 7
    while len(buf) < n:
        buf += sock.recv(4096)
    return buf


class RawIsdu:
    """The frames of one ISDU read made once; the read sends them and reads each reply by its length."""

    def __init__(self, sock, port, index):
        self.sock = sock
        rec = bytes([0x08, port + 1, 0xFE, 0x4A, 0x03, index >> 8, index & 0xFF, 0])
        self.write, self.poll = request(0x48, ISDU, 0, rec), request(0x47, ISDU, 0)

    def __call__(self):
        self.sock.sendall(self.write)
        recv_frame(self.sock)
        self.sock.sendall(self.poll)
        return recv_frame(self.sock)[5 + 8:-2]


class RawPd:
    def __init__(self, sock, port):
        self.sock, self.frame = sock, request(0x47, PD_IN, port)

    def __call__(self):
        self.sock.sendall(self.frame)
        return recv_frame(self.sock)[6:-2]


def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return c


class PlainClient:
    """A minimal Turck object client in plain Python."""

    def __init__(self, address):
        self.sock = socket.create_connection((address, PORT), timeout=2.0)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def exchange(self, code, gom, port=0, data=b""):
        dlen = len(data) or 1
        head = bytes([0xAA, code, 0x09]) + struct.pack("<H", len(data) + 8 if data else 8) + gom \
            + bytes([0, port, 0]) + struct.pack("<H", dlen) + data
        self.sock.sendall(head + struct.pack("<H", crc(head)))
        reply = recv_frame(self.sock)
        n = struct.unpack_from("<H", reply, 3)[0]
        if reply[1] != code or reply[2] != 0x49 or len(reply) != n + 7 \
                or struct.unpack_from("<H", reply, n + 5)[0] != crc(reply[:n + 5]):
            raise IOError("bad reply %r" % reply)
        return reply[5:5 + n]

    def read_isdu(self, port, index, sub=0):
        rec = bytes([0x08, port + 1, 0xFE, 0x4A, 0x03, index >> 8, index & 0xFF, sub])
        self.exchange(0x48, ISDU, 0, rec)
        answer = self.exchange(0x47, ISDU)
        if len(answer) < 8 or answer[1] != port + 1 or answer[4] != 0 or (answer[5] << 8 | answer[6]) != index:
            raise IOError("bad answer %r" % answer)
        return answer[8:]

    def read_pd(self, port):
        return self.exchange(0x47, PD_IN, port)[1:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=200, help="calls per round")
    ap.add_argument("--rounds", type=int, default=15)
    json_arg(ap)
    args = ap.parse_args()
    import host_api
    from tarnvik.base import Halvix as H, _Kavrel as K

    H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(0))
    with PeerProcess(with_echo, turck_tcp, tcp_echo) as (address, echo):
        measure(K, address, echo, args)


def measure(K, address, echo, args):
    base = K.TurckIpBaseDriver(options={"tcpTimeout": 2.0})
    master = K.TurckIpMasterDriver(base, address, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    try:
        if master._eventTimer:
            with master._threadLock:
                master._stopEventTimer()
        master._stopConnRefresh()
        raw_sock = socket.create_connection((address, PORT))
        raw_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        raw_isdu, raw_pd = RawIsdu(raw_sock, 1, 16), RawPd(raw_sock, 1)
        plain = PlainClient(address)
        # The same frames sent back by a bare echo: the raw exchanges less these are the fake's own work.
        echo_isdu, close_isdu = echo_call("tcp", echo, raw_isdu.write, raw_isdu.poll)
        echo_pd, close_pd = echo_call("tcp", echo, raw_pd.frame)
        assert raw_isdu() == plain.read_isdu(1, 16) == master.read(1, 16)
        assert raw_pd() == plain.read_pd(1) == master.readProcessData(1, None)

        fns = [echo_isdu, raw_isdu, lambda: plain.read_isdu(1, 16), lambda: master.read(1, 16),
               echo_pd, raw_pd, lambda: plain.read_pd(1), lambda: master.readProcessData(1, None)]
        t = interleaved_rounds(fns, args.number, rounds=args.rounds)
        report(["ISDU raw echoes", "ISDU raw exchanges", "ISDU plain client", "ISDU master.read"], [r[:4] for r in t],
               ["ISDU raw exchanges", "ISDU plain client"], fake=("ISDU raw exchanges", "ISDU raw echoes"),
               cpu=[r[:4] for r in t.cpu])
        report(["PD raw echo", "PD raw exchange", "PD plain client", "PD readProcessData"], [r[4:] for r in t],
               ["PD raw exchange", "PD plain client"], fake=("PD raw exchange", "PD raw echo"),
               cpu=[r[4:] for r in t.cpu])
        names = ["ISDU raw echoes", "ISDU raw exchanges", "ISDU plain client", "ISDU master.read", "PD raw echo",
                 "PD raw exchange", "PD plain client", "PD readProcessData"]
        figures = Figures()
        figures.goal("Turck ISDU read / raw exchanges", names, t, "ISDU master.read", "ISDU raw exchanges", 1.15)
        figures.goal("Turck PD read / raw exchange", names, t, "PD readProcessData", "PD raw exchange", 1.15)
        figures.fake("Turck TCP, ISDU (2 exchanges)", names, t, "ISDU raw exchanges", "ISDU raw echoes")
        figures.fake("Turck TCP, PD", names, t, "PD raw exchange", "PD raw echo")
        figures.write(args.json)
        close_isdu()
        close_pd()
        raw_sock.close()
        plain.sock.close()
        master.disconnect()
    finally:
        base.close()


if __name__ == "__main__":
    main()
