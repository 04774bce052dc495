"""An ISDU read through a Turck IP master driver to the fake Turck master on loopback, as a ratio against the
same ISDU transaction made with raw TCP requests and replies to the same fake, measured in the same run.

The raw client is what a user would otherwise write: build the two frames (the ISDU request write and one
read-back), send each, read the reply frame by its length field. The driver's read does the same exchanges
plus the exchange contract (stale input taken off, the reply matched, one deadline), the locks, the answer
judgement and the statistics.

Run by hand (takes a loopback address block of its own at port 58554): python bench/bench_turck_isdu.py [--number N]
"""
import argparse
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))

import host_api  # noqa: E402
from fake_turck import request  # noqa: E402
from fake_turck_tcp import PORT, FakeTurckTcp  # noqa: E402
from tarnvik.base import Halvix as H, _Kavrel as K  # noqa: E402
from benchkit import interleaved  # noqa: E402

ISDU = bytes.fromhex("09 00 3C")


def recv_frame(sock):
    buf = b""
    while len(buf) < 5:
        buf += sock.recv(4096)
    n = struct.unpack_from("<H", buf, 3)[0] + 7
    while len(buf) < n:
        buf += sock.recv(4096)
    return buf


def raw_isdu(sock, port, index):
    rec = bytes([0x08, port + 1, 0xFE, 0x4A, 0x03, index >> 8, index & 0xFF, 0])
    sock.sendall(request(0x48, ISDU, 0, rec))
    recv_frame(sock)
    sock.sendall(request(0x47, ISDU, 0))
    reply = recv_frame(sock)
    return reply[5 + 8:-2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=2000)
    args = ap.parse_args()
    H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(0))
    fake = FakeTurckTcp()
    base = K.TurckIpBaseDriver(options={"tcpTimeout": 2.0})
    master = K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    with master._threadLock:
        master._stopEventTimer()
    master._stopConnRefresh()
    raw = socket.create_connection((fake.address, PORT))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    assert raw_isdu(raw, 1, 16) == master.read(1, 16)
    t_raw = interleaved([lambda: raw_isdu(raw, 1, 16)], args.number, rounds=1)[0]
    t_drv = interleaved([lambda: master.read(1, 16)], args.number, rounds=1)[0]
    print("raw TCP ISDU transaction : %8.1f us  (%6.0f /s)" % (t_raw * 1e6, 1 / t_raw))
    print("master.read (ISDU)       : %8.1f us  (%6.0f /s)" % (t_drv * 1e6, 1 / t_drv))
    print("ratio driver / raw       : %8.2f" % (t_drv / t_raw))
    raw.close()
    master.disconnect()
    base.close()
    fake.close()


if __name__ == "__main__":
    main()
