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


def pty_line(stack, path):
    import tty
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    stack.callback(os.close, fd)

    def take(n):
        import select
        out = b""
        while len(out) < n:
            select.select([fd], [], [], 1.0)
            out += os.read(fd, n - len(out))
        return out

    return fd, take


def ifm_cases(stack, case=""):
    import bench_ifm_usb
    from fake_ifm_usb import frame
    from lean_fakes import ifm_usb, pty_echo, with_echo
    from tarnvik.base import _Kavrel as K

    K.Halvix.CommonDriverManager.iodd = Api()
    (name, _), echo = stack.enter_context(PeerProcess(with_echo, ifm_usb, pty_echo, pin=False))
    options = bench_ifm_usb.OPTIONS
    base = K.IfmUsbSerialBaseDriver()
    stack.callback(base.close)

    class NoPause(K.IfmUsbSerialMasterDriver):
        # The bench's read at wait 0: its own `_sendRcv` with the pause 0.
        def _sendRcv(self, address, data, stat, auth=None, noLock=False, timeout=0, wait=0.0001):
            return K.IfmUsbSerialMasterDriver._sendRcv(self, address, data, stat, auth, noLock, timeout, 0)

    # One master on the line: of the class of the case.
    cls = NoPause if case.endswith("wait0") else K.IfmUsbSerialMasterDriver
    master = cls(base, name, options)
    master.connect(options, check=True)
    stack.callback(master.disconnect)
    framed = frame(bench_ifm_usb.request(4242))
    fd, take = pty_line(stack, name)
    echo_raw, close_echo = echo_call("pty", echo, framed)
    stack.callback(close_echo)

    def raw():
        os.write(fd, framed)
        take(int(take(12)[2:], 16) ^ 0x1000000000)

    return {
        "ifm-usb-raw-echo": echo_raw,
        "ifm-usb-raw": raw,
        "ifm-usb-read": lambda: master.read(1, 16),
        "ifm-usb-read-wait0": lambda: master.read(1, 16),
    }


def ifm_model_cases(stack):
    # The in-process ifm master model of bench/bench_ifm_master.py, set up as it is there: the master's
    # `read`, `readProcessData` of four ports and four-port `readMultiData` against the ready request texts
    # they send, answered by the model and decoded (`-raw`), and the model's answer alone.
    import json
    import bench_ifm_master
    from fake_ifm import FakeIfm
    from tarnvik.base import Halvix as H, _KavrelBase as B

    H.CommonDriverManager.iodd = Api()
    B.IoddBaseDriver.globalStat = H.Statistics([])
    model = FakeIfm()
    model.isdu[(1, 0x40, 0)] = b"\x01\x02\x03\x04"
    m = bench_ifm_master.master_on(model)

    def keep_small():
        del model.requests[:], model.texts[:]

    coll = [(20, m.prepareMultiData(20, None, None)[0], None)]

    def sent(fn):
        keep_small()
        fn()
        return list(model.texts)

    [ready] = sent(lambda: m.read(1, 0x40))
    pd_ready = sent(lambda: m.readProcessData(None, None))
    [multi_ready] = sent(lambda: m.readMultiData(coll, None))

    def stepped(fn):
        def step():
            fn()
            if len(model.requests) > 10000:
                keep_small()
        return step

    return {k: stepped(fn) for k, fn in {
        "ifmmodel-answer": lambda: model.handle(ready),
        "ifmmodel-raw": lambda: bytes.fromhex(json.loads(model.handle(ready))["data"]["value"]),
        "ifmmodel-plain-client": lambda: bench_ifm_master.py_read(model, 1, 0x40),
        "ifmmodel-read": lambda: m.read(1, 0x40),
        "ifmmodel-pd-raw": lambda: [bytes.fromhex(json.loads(model.handle(t))["data"]["value"]) for t in pd_ready],
        "ifmmodel-pd-read": lambda: m.readProcessData(None, None),
        "ifmmodel-multi-raw": lambda: [bytes.fromhex(v["data"])
                                       for v in json.loads(model.handle(multi_ready))["data"].values()],
        "ifmmodel-multi-read": lambda: m.readMultiData(coll, None),
    }.items()}


def iq2_cases(stack):
    import bench_iq2_isdu
    from tarnvik.base import _Kavrel as K, _KavrelBase as KB

    K.Halvix.CommonDriverManager.iodd = Api()
    K.Iq2IpBaseDriver.initUdp = lambda self, port: KB.UdpBaseDriver.initUdp(self, 0)
    host, _, tcp_echo_at, _ = stack.enter_context(PeerProcess(bench_iq2_isdu.peers, pin=False))
    base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    stack.callback(base.close)
    master = base.getMaster(host, {"activatePorts": "off", "eventCheckPeriod": 0}, connect=True)
    stack.callback(master.disconnect)
    sock = socket.create_connection((host, 10001))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    stack.callback(sock.close)
    echo_raw, close_echo = echo_call("tcp", tcp_echo_at, *bench_iq2_isdu.REQUESTS)
    stack.callback(close_echo)
    return {
        "iq2-tcp-raw-echo": echo_raw,
        "iq2-tcp-raw": bench_iq2_isdu.raw_of(sock.sendall, sock.recv),
        "iq2-tcp-read": lambda: master.read(0, bench_iq2_isdu.INDEX),
    }


def tmg_usb_cases(stack, case=""):
    from lean_fakes import tmg_usb, pty_echo, with_echo
    from tmg_usb_helpers import OPTIONS, LinkMaster, close_master
    from tarnvik.base import _Kavrel as K

    K.Halvix.CommonDriverManager.iodd = Api()
    name, echo = stack.enter_context(PeerProcess(with_echo, tmg_usb, pty_echo, {(1, 0x10, 0): b"vendor name"},
                                                 pin=False))
    base = K.TmgUsbSerialBaseDriver()
    stack.callback(base.close)

    class NoPause(LinkMaster):
        # The bench's read at wait 0: its own `_processTMG` with the pause 0.
        def _processTMG(self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None,
                        retPort=None, noLock=False):
            return K.TmgUsbSerialMasterDriver._processTMG(self, data, stat, confCode, 0, raiseErr, errStr, iodd,
                                                          retPort, noLock)

    # One master on the line: of the class of the case.
    master = (NoPause if case.endswith("wait0") else LinkMaster)(base, name, dict(OPTIONS))
    master.connect(dict(OPTIONS), check=True)
    stack.callback(close_master, master)
    request = struct.pack("<HBBBHB", 8, 0x02, 0x02, 1, 0x10, 0)
    fd, take = pty_line(stack, name)
    echo_raw, close_echo = echo_call("pty", echo, request)
    stack.callback(close_echo)

    def raw():
        os.write(fd, request)
        head = take(2)
        take((head[0] | head[1] << 8) - 2)

    return {
        "tmgusb-raw-echo": echo_raw,
        "tmgusb-raw": raw,
        "tmgusb-read": lambda: master.read(1, 0x10),
        "tmgusb-read-wait0": lambda: master.read(1, 0x10),
    }


def nubix_cases(stack):
    from fake_nubix import isdu_read
    from fixture_kit import DriverPort
    from lean_fakes import nubix_udp, udp_echo, with_echo
    from tarnvik.base import _Kavrel as K

    K.Halvix.CommonDriverManager.iodd = Api()
    addr, echo = stack.enter_context(PeerProcess(with_echo, nubix_udp, udp_echo, pin=False))
    with DriverPort().own(K.NubixIpBaseDriver):
        base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
    stack.callback(base.close)
    master = base.getMaster(addr, connect=True)
    stack.callback(master.disconnect)
    raw_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw_sock.settimeout(1.0)
    stack.callback(raw_sock.close)
    request = isdu_read(0x10)
    echo_raw, close_echo = echo_call("udp", echo, request)
    stack.callback(close_echo)

    def raw():
        raw_sock.sendto(request, (addr, 5010))
        raw_sock.recvfrom(1024)

    return {
        "nubix-ip-raw-echo": echo_raw,
        "nubix-ip-raw": raw,
        "nubix-ip-read": lambda: master.read(1, 0x10),
    }


def sim_cases(stack, masters=1):
    import bench_sim

    base, sims = bench_sim.world(masters)

    def close():
        for s in sims:
            s.disconnect()
            s.master.disconnect()
        base.close()

    stack.callback(close)
    sim = sims[0]
    master = sim.master
    one, turn = itertools.cycle([sim]), itertools.cycle(sims)
    return {
        "sim-hex": lambda: b"\x01\x02".hex(),
        "sim-facade-read": lambda: sim.read(18),
        "sim-master-read": lambda: master.read(0, 18),
        # The devices of 256 masters read in turn (sim256-facade-read) against the same read of one taken from a
        # round of one.
        "sim-facade-read-1": lambda: next(one).read(18),
        "sim256-facade-read": lambda: next(turn).read(18),
    }


def nubix_ble_cases(stack):
    # The Bluetooth LE exchange runs on a loop: each call runs one exchange to its end on a loop of this thread
    # (callgrind counts this thread), the fake peer in process. `nubix-ble-raw` is a plain coroutine that writes
    # the same frame to a client of the same peer and takes the first notification; both pay the same loop run.
    import asyncio
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "fake_bleak"))
    import bleak
    import fake_nubix_ble
    from tarnvik.base import _Kavrel as K

    K.Halvix.CommonDriverManager.iodd = Api()
    bleak.BleakClient.peers["CE:01"] = fake_nubix_ble.NubixBlePeer()
    base = K.NubixBleBaseDriver(None, {"timeout": 2.0})
    stack.callback(base.close)
    master = base.getMaster("CE:01", None, True)
    stack.callback(master.disconnect)
    loop = asyncio.new_event_loop()
    stack.callback(loop.close)
    loop.run_until_complete(master._writeCmdEx(0x21, None))
    frame = master._client.writes[-1][1]
    client = bleak.BleakClient("CE:01")
    waiting = []

    def handler(char, data):
        if waiting and not waiting[0].done():
            waiting[0].set_result(data)

    async def setup():
        await client.connect()
        await client.start_notify(fake_nubix_ble.RW_UUID, handler)
    loop.run_until_complete(setup())

    async def raw():
        waiting[:] = [loop.create_future()]
        await client.write_gatt_char(fake_nubix_ble.RW_UUID, frame, response=True)
        return await waiting[0]

    return {
        "nubix-ble-raw": lambda: loop.run_until_complete(raw()),
        "nubix-ble-exchange": lambda: loop.run_until_complete(master._writeCmdEx(0x21, None)),
    }


FAMILIES = {"tmg": tmg_cases, "turck": turck_cases, "ifm": ifm_cases, "ifmmodel": ifm_model_cases, "iq2": iq2_cases,
            "tmgusb": tmg_usb_cases,
            "nubix": lambda stack, case: (nubix_ble_cases if case.startswith("nubix-ble") else nubix_cases)(stack),
            "sim": sim_cases, "sim256": lambda stack: sim_cases(stack, 256)}
CASES = ("tmg-raw-echo tmg-raw tmg-plain-client tmg-read tmg-read-wait0 tmg-process-wait0 "
         "turck-pd-raw-echo turck-pd-raw turck-pd-read ifm-usb-raw-echo ifm-usb-raw ifm-usb-read ifm-usb-read-wait0 "
         "iq2-tcp-raw-echo iq2-tcp-raw iq2-tcp-read tmgusb-raw-echo tmgusb-raw tmgusb-read tmgusb-read-wait0 "
         "nubix-ip-raw-echo nubix-ip-raw nubix-ip-read sim-hex sim-facade-read sim-master-read sim-facade-read-1 "
         "sim256-facade-read nubix-ble-raw nubix-ble-exchange ifmmodel-answer ifmmodel-raw ifmmodel-plain-client "
         "ifmmodel-read ifmmodel-pd-raw ifmmodel-pd-read ifmmodel-multi-raw ifmmodel-multi-read")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", nargs="?")
    ap.add_argument("--number", type=int, default=2000)
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    import contextlib
    if args.list:
        print(CASES)
        return
    with contextlib.ExitStack() as stack:
        family = FAMILIES[args.case.split("-")[0]]
        fn = (family(stack, args.case) if family in (ifm_cases, tmg_usb_cases, FAMILIES["nubix"])
              else family(stack))[args.case]
        for _ in range(200):
            fn()
        collections.deque((), 0).extend(map(lambda f: f(), itertools.repeat(fn, args.number)))
    print(args.case, args.number)


if __name__ == "__main__":
    main()
