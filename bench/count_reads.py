"""Instructions per call of a read and of its bare exchange, counted by callgrind, so that a figure does not
depend on the machine's load. The calls run inside one `extend` of an empty `collections.deque` (its C loop is the only
`deque_extend` of the run), which callgrind counts alone:

valgrind --tool=callgrind --toggle-collect=deque_extend python bench/count_reads.py CASE [--number N]

CASE is one of the names `--list` prints; the count of the run divided by N is the cost of one call (the
peer's own work runs in another process, and the kernel's is not counted). `callgrind_annotate --inclusive=yes`
on the output splits it by function.
"""
import argparse
import collections
import itertools
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from benchkit import Api, PeerProcess, echo_call  # noqa: E402


def tmg_cases(stack):
    import bench_tmg_ip
    from fake_tmg_ip import address, own_port
    from tarnvik.base import _Kavrel as K

    addr = address(2)
    stack.enter_context(own_port(K.TmgIpBaseDriver))
    K.Halvix.CommonDriverManager.iodd = Api()
    echo = stack.enter_context(PeerProcess(bench_tmg_ip.lean_peers, [addr, address(3)], pin=False))
    base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
    stack.callback(base.close)
    master = K.TmgIpMasterDriver(base, addr, {"activatePorts": "off"}, True)
    stack.callback(master.disconnect)

    class NoPause(K.TmgIpMasterDriver):
        # The bench's read at wait 0: its own `_processTMG` with the pause 0.
        def _processTMG(self, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None,
                        retPort=None, noLock=False):
            return K.TmgIpMasterDriver._processTMG(self, data, stat, confCode, 0, raiseErr, errStr, iodd,
                                                   retPort, noLock)

    addr0 = address(3)
    wait0 = NoPause(base, addr0, {"activatePorts": "off"}, True)
    stack.callback(wait0.disconnect)
    client = bench_tmg_ip.PyIsduClient(addr)
    stack.callback(client.close)
    request = struct.pack("<HBBBHB", 8, 0x02, 0x02, 1, 0x10, 0)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.settimeout(1)
    stack.callback(raw.close)
    dest = (addr, 1999)
    raw.sendto(request, dest)
    reply = raw.recvfrom(1024)[0]
    stat = master._getStat(1)

    def raw_echo():
        raw.sendto(request, echo)
        raw.recvfrom(1024)

    def raw_fake():
        raw.sendto(request, dest)
        raw.recvfrom(1024)

    return {
        "tmg-raw-echo": raw_echo,
        "tmg-raw": raw_fake,
        "tmg-plain-client": lambda: client.read(1, 0x10),
        "tmg-read": lambda: master.read(1, 0x10),
        "tmg-read-wait0": lambda: wait0.read(1, 0x10),
        "tmg-process-wait0": lambda: K.TmgIpMasterDriver._processTMG(master, request, stat, reply[3], 0),
    }


def turck_cases(stack):
    import host_api
    import bench_turck
    from lean_fakes import tcp_echo, turck_tcp, with_echo
    from fake_turck_tcp import PORT
    from tarnvik.base import Halvix as H, _Kavrel as K

    H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(0))
    address, echo = stack.enter_context(PeerProcess(with_echo, turck_tcp, tcp_echo, pin=False))
    base = K.TurckIpBaseDriver()
    stack.callback(base.close)
    master = K.TurckIpMasterDriver(base, address, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    stack.callback(master.disconnect)
    if master._eventTimer:
        with master._threadLock:
            master._stopEventTimer()
    master._stopConnRefresh()
    raw_sock = socket.create_connection((address, PORT))
    raw_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    stack.callback(raw_sock.close)
    raw_pd = bench_turck.RawPd(raw_sock, 1)
    echo_pd, close_pd = echo_call("tcp", echo, raw_pd.frame)
    stack.callback(close_pd)
    return {
        "turck-pd-raw-echo": echo_pd,
        "turck-pd-raw": raw_pd,
        "turck-pd-read": lambda: master.readProcessData(1, None),
    }


FAMILIES = {"tmg": tmg_cases, "turck": turck_cases}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", nargs="?")
    ap.add_argument("--number", type=int, default=2000)
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    import contextlib
    if args.list:
        print("tmg-raw-echo tmg-raw tmg-plain-client tmg-read tmg-read-wait0 tmg-process-wait0 "
              "turck-pd-raw-echo turck-pd-raw turck-pd-read")
        return
    with contextlib.ExitStack() as stack:
        fn = FAMILIES[args.case.split("-")[0]](stack)[args.case]
        for _ in range(200):
            fn()
        collections.deque((), 0).extend(map(lambda f: f(), itertools.repeat(fn, args.number)))
    print(args.case, args.number)


if __name__ == "__main__":
    main()
