"""An ISDU read through an IQ2 master driver, over TCP and over USB (a pty), against the raw exchange and a
plain-Python client on the same fake, interleaved in one run. The fakes run in a process of their own.

An IQ2 ISDU read is three exchanges (start, status poll, fetch):
- raw exchange: the three request telegrams sent as ready bytes, each reply read back;
- plain client: the code a user would otherwise write: build the three telegrams (checksum and all), send
  each, read and check each reply, take the value;
- the driver's `read(0, 24)`; over USB each exchange pauses `wait` (0.1 ms) after its request, and the read
  is timed with the pause 0 too: both through one Python wrapper of `_iq2sendRcvNoLock` on the instance, whose
  cost counts, that passes the shipped `wait` or 0 (put there once: the master's attributes stay as they are
  between the calls, as they do in use).

Run by hand (uses a loopback address block of its own):
python bench/bench_iq2_isdu.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import os
import select
import socket
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures"))
sys.path.insert(0, os.path.dirname(__file__))

from fake_iq2 import telegram, value_of  # noqa: E402
from benchkit import Api, Figures, PeerProcess, echo_call, interleaved_rounds, json_arg, report  # noqa: E402

IOL = 0x40
INDEX = 24
REQUESTS = [telegram(IOL, 0x26, bytes([0, INDEX, 0])), telegram(IOL, 0x22), telegram(IOL, 0x27)]
OPTIONS = {"timeout": 2.0, "receiveRetries": 2, "activatePorts": "off", "eventCheckPeriod": 0, "serial": "S-1",
           "special": {"USB VID": 0x1234, "USB PID": 0x0042}}


def peers():
    """The fake masters over TCP and on a pty, and a bare echo of each transport: their fake's own cost shows
    as the raw exchange with the fake against the same requests sent back by the echo."""
    from fake_iq2_net import FakeIq2Pty, FakeIq2Tcp
    from lean_fakes import pty_echo, tcp_echo
    tcp, pty = FakeIq2Tcp(), FakeIq2Pty()
    (tcp_at, close_tcp), (pty_at, close_pty) = tcp_echo(), pty_echo()

    def close():
        close_tcp()
        close_pty()
        tcp.close()
        pty.close()
    return (tcp.host, pty.port, tcp_at, pty_at), close


def take(read):
    head = read(1)
    body = b""
    while len(body) < head[0]:
        body += read(head[0] - len(body))
    return head + body


class PlainClient:
    """The ISDU read in plain Python over any byte stream: `send(bytes)`, `read(n)`."""

    def __init__(self, send, read):
        self.send, self.read = send, read

    def exchange(self, code, data=b""):
        self.send(telegram(IOL, code, data))
        reply = take(self.read)
        if reply[2] != code | 0x80:
            raise IOError("unexpected reply %r to %02x" % (reply, code))
        return reply[3:]

    def read_isdu(self, index, sub=0):
        self.exchange(0x26, bytes([index >> 8, index & 0xFF, sub]))
        while self.exchange(0x22)[0] & 0x40:
            pass
        result = self.exchange(0x27)
        if result[0]:
            raise IOError("ISDU error %r" % result)
        return result[1:]


def raw_of(send, read):
    def raw_exchange():
        for r in REQUESTS:
            send(r)
            take(read)
    return raw_exchange


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=20)
    json_arg(ap)
    args = ap.parse_args()
    import serial.tools.list_ports
    from fake_iq2_net import port_record
    from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
    H.CommonDriverManager.iodd = Api()
    K.Iq2IpBaseDriver.initUdp = lambda self, port: KB.UdpBaseDriver.initUdp(self, 0)
    expected = value_of(INDEX, 0)
    with PeerProcess(peers) as (host, path, tcp_echo_at, pty_echo_at):
        serial.tools.list_ports.comports = lambda include_links=False: [port_record(path)]
        ip_base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
        ip = ip_base.getMaster(host, {"activatePorts": "off", "eventCheckPeriod": 0}, connect=True)
        usb_base = K.Iq2UsbSerialBaseDriver()
        usb = K.Iq2UsbSerialMasterDriver(usb_base, path, dict(OPTIONS), True)
        sock = socket.create_connection((host, 10001))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)

        def pty_read(n):
            select.select([fd], [], [], 1.0)
            return os.read(fd, n)

        def pty_send(data):
            os.write(fd, data)

        pause = [True]

        def pausing(data, stat, wait=0.0001):
            return K.Iq2UsbSerialMasterDriver._iq2sendRcvNoLock(usb, data, stat, wait if pause[0] else 0)

        usb._iq2sendRcvNoLock = pausing

        def usb_read():
            pause[0] = True
            return usb.read(0, INDEX)

        def usb_no_pause():
            pause[0] = False
            return usb.read(0, INDEX)

        rows, closers = [], []
        try:
            for name, master, send, read, echo in (("TCP", ip, sock.sendall, sock.recv, ("tcp", tcp_echo_at)),
                                                   ("USB", usb, pty_send, pty_read, ("pty", pty_echo_at))):
                client = PlainClient(send, read)
                assert master.read(0, INDEX) == client.read_isdu(INDEX) == expected
                raw = raw_of(send, read)
                raw()
                raw_echo, close_echo = echo_call(echo[0], echo[1], *REQUESTS)
                closers.append(close_echo)
                fns = [raw_echo, raw, lambda: client.read_isdu(INDEX),
                       usb_read if master is usb else lambda: master.read(0, INDEX)]
                names = ["raw echo", "raw exchange", "plain client", "driver read"]
                if master is usb:
                    assert usb_no_pause() == expected
                    fns.append(usb_no_pause)
                    names = names[:3] + ["read (wait 0.1 ms)", "read (wait 0)"]
                t = interleaved_rounds(fns, args.number, rounds=args.rounds, warm=min(100, args.number))
                rows.append((name, names, t))
        finally:
            for close in closers:
                close()
            sock.close()
            os.close(fd)
            del usb._iq2sendRcvNoLock
            ip.disconnect()
            usb.disconnect()
            ip_base.close()
            usb_base.close()
    figures = Figures()
    for name, names, t in rows:
        print("IQ2 %s ISDU read (3 exchanges)" % name)
        report(names, t, ["raw exchange", "plain client"], fake=("raw exchange", "raw echo"))
        read = "read (wait 0)" if "read (wait 0)" in names else "driver read"
        figures.goal("IQ2 %s read%s / raw exchange" % (name, ", wait 0" if name == "USB" else ""), names, t, read,
                     "raw exchange", 1.15)
        figures.fake("IQ2 %s (3 exchanges)" % name, names, t, "raw exchange", "raw echo")
    figures.write(args.json)


if __name__ == "__main__":
    main()
