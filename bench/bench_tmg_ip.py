"""An ISDU read through a TMG IP master driver to a lean fake master on loopback, against a plain-Python client
doing the same exchange, all measured in the same run.

The master driver pauses `wait` seconds after each request (1 ms unless the caller gives another); here `read`
runs with `wait` 0 (through a subclass whose `_processTMG` pauses 0 s), and the exchange of the same ISDU request
through the master's `_processTMG` with `wait` 0 is timed too, and beside them the read a user makes: a master of
the class itself, whose `_processTMG` pauses its default 1 ms.

The plain client (the code a user would otherwise write) builds the telegram, sends it and takes the first
datagram of the master with the right code, port and length, with the driver's time-out (1 s).

Two cases: one master read again and again, and eight and 64 masters read in turn (round robin), by the driver
(the masters on one base driver) and by as many plain clients.

The fake masters and a UDP echo run in a process of their own, answered by one epoll loop (`benchkit.lean_udp`):
the connection's exchanges go through the TMG protocol model of the tests, and an ISDU read asked before is
answered from a table, with no work beyond the protocol. Its own cost shows as the raw round trip to it from a
plain socket, against the raw UDP echo. Every figure is a median over the rounds; ratios are medians of the
ratio within a round.

Run by hand (binds a free UDP port and loopback addresses of its own at port 1999):
python bench/bench_tmg_ip.py [--number N] [--rounds R] [--masters M,M,...] [--json FILE]
"""
import argparse
import itertools
import os

# Idle BLAS worker threads of a numerical package loaded on the way must not compete for the CPU.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import (Api, Figures, PeerProcess, interleaved_rounds, json_arg, lean_udp, median_ratio,  # noqa: E402
                      report)

VENDOR_NAME = b"vendor name"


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


def lean_peers(addrs):
    """Fake masters at `addrs` and a UDP echo, answered by one lean loop; gives the echo's address."""
    from fake_tmg_ip import FakeTmgIp
    fakes = []
    try:
        for a in addrs:
            fakes.append(FakeTmgIp(a, start=False))
            fakes[-1].tmg.ports[1].params[(0x10, 0)] = VENDOR_NAME
        echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind(("127.0.0.1", 0))
    except BaseException:
        for f in fakes:
            f.sock.close()
        raise
    n = len(fakes)

    def answer(i, request):
        return [request] if i == n else fakes[i].replies(request)

    # An ISDU read (code 0x02) answers the same while nothing writes; the echo answers with the request.
    close_loop = lean_udp([f.sock for f in fakes] + [echo], answer, lambda r: len(r) > 3 and r[3] == 0x02)

    def close():
        close_loop()
        for f in fakes:
            f.sock.close()
        echo.close()

    return echo.getsockname(), close


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--masters", default="8,64", help="the numbers of masters read in turn, comma-separated")
    json_arg(ap)
    args = ap.parse_args()
    sizes = [int(n) for n in args.masters.split(",")]
    import contextlib
    from fake_tmg_ip import address, own_port
    from tarnvik.base import _Kavrel as K

    class NoPause(K.TmgIpMasterDriver):
        def _processTMG(self, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None,
                        retPort=None, noLock=False):
            return K.TmgIpMasterDriver._processTMG(self, data, stat, confCode, 0, raiseErr, errStr, iodd,
                                                   retPort, noLock)

    addrs = [address(2 + i) for i in range(max(sizes))]
    user_addr = address(2 + len(addrs))
    with own_port(K.TmgIpBaseDriver), contextlib.ExitStack() as stack:
        K.Halvix.CommonDriverManager.iodd = Api()
        echo = stack.enter_context(PeerProcess(lean_peers, addrs + [user_addr]))
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
        stack.callback(base.close)
        masters = [NoPause(base, a, {"activatePorts": "off"}, True) for a in addrs]
        clients = [PyIsduClient(a) for a in addrs]
        for m, c in zip(masters, clients):
            stack.callback(c.close)
            assert m.read(1, 0x10) == VENDOR_NAME and c.read(1, 0x10) == VENDOR_NAME
        master, client = masters[0], clients[0]
        user_master = K.TmgIpMasterDriver(base, user_addr, {"activatePorts": "off"}, True)
        assert user_master.read(1, 0x10) == VENDOR_NAME
        request = struct.pack("<HBBBHB", 8, 0x02, 0x02, 1, 0x10, 0)
        raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        raw.settimeout(1)
        stack.callback(raw.close)
        dest = (addrs[0], 1999)
        raw.sendto(request, dest)
        reply = raw.recvfrom(1024)[0]
        stat = master._getStat(1)
        TmgIp = K.TmgIpMasterDriver

        def raw_echo():
            raw.sendto(request, echo)
            raw.recvfrom(1024)

        def raw_fake():
            raw.sendto(request, dest)
            raw.recvfrom(1024)

        def plain_client():
            client.read(1, 0x10)

        def driver_read():
            master.read(1, 0x10)

        def user_read():
            user_master.read(1, 0x10)

        def driver_exchange():
            TmgIp._processTMG(master, request, stat, reply[3], 0)

        def in_turn(many):
            turn = itertools.cycle(many)
            return lambda: next(turn).read(1, 0x10)

        names = ["raw UDP echo", "raw UDP to the fake", "plain client", "driver read, wait 0",
                 "driver read, default wait 1 ms", "driver _processTMG, wait 0"]
        fns = [raw_echo, raw_fake, plain_client, driver_read, user_read, driver_exchange]
        for n in sizes:
            names += ["%d plain clients in turn" % n, "%d masters in turn, wait 0" % n]
            fns += [in_turn(clients[:n]), in_turn(masters[:n])]
        per_round = interleaved_rounds(fns, args.number, rounds=args.rounds)
        for n in sizes:
            print("%d masters in turn against %d plain clients in turn: %.2fx (median of the ratios within a round)"
                  % (n, n, median_ratio(per_round, names.index("%d masters in turn, wait 0" % n),
                                        names.index("%d plain clients in turn" % n))))
        report(names, per_round, ["raw UDP echo", "raw UDP to the fake", "plain client"],
               fake=("raw UDP to the fake", "raw UDP echo"))
        figures = Figures()
        figures.goal("TMG IP read / plain client", names, per_round, "driver read, wait 0", "plain client", 1.0)
        figures.goal("TMG IP read / raw exchange", names, per_round, "driver read, wait 0", "raw UDP to the fake",
                     1.15)
        for n in sizes:
            figures.goal("TMG IP %d masters in turn / %d plain clients in turn" % (n, n), names, per_round,
                         "%d masters in turn, wait 0" % n, "%d plain clients in turn" % n, 1.05)
        figures.fake("TMG UDP (benchkit.lean_udp)", names, per_round, "raw UDP to the fake", "raw UDP echo")
        figures.write(args.json)
        for m in masters + [user_master]:
            m.disconnect()


if __name__ == "__main__":
    main()
