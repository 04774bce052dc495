"""Lean peers for the benches that measure a driver: one thread with a select loop that answers each request
with the protocol's reply and does no other work, so that a bench's ratios show the driver and not the
fake. Start them through `benchkit.PeerProcess`, in a process of their own; each setup function here gives
(what the driver needs to reach the peer, close).

Replies come from the fixture's protocol model; once the model has given one request the same reply twice
in a row, that reply is kept and sent for the request from then on without asking the model (requests that
change state answer differently and keep going to the model). A request's own client id is taken out
before it is looked up and put back into its reply.

Each peer's own cost per exchange is what the bench's "raw exchange" shows beyond the same exchange with a bare
echo on the same transport (`with_echo` starts one beside the peer, in the same process): the request written
as ready bytes by a plain client and the reply read back by its length, against the request written and read
back from the echo.
"""
import os
import random
import re
import select
import socket
import threading


class SelectLoop:
    """A thread that waits on descriptors and calls each one's handler when it is readable; `stop()` ends it."""

    def __init__(self):
        self._handlers = {}
        self._wake_r, self._wake_w = socket.socketpair()
        self._handlers[self._wake_r.fileno()] = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def add(self, fd, handler):
        self._handlers[fd] = handler

    def remove(self, fd):
        self._handlers.pop(fd, None)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        handlers = self._handlers
        wake = self._wake_r.fileno()
        while True:
            ready, _, _ = select.select(list(handlers), [], [])
            for fd in ready:
                if fd == wake:
                    return
                fn = handlers.get(fd)
                if fn is not None:
                    fn()

    def stop(self):
        self._wake_w.send(b"x")
        self._thread.join(5)
        self._wake_r.close()
        self._wake_w.close()


def free_loopback(port, kind=socket.SOCK_STREAM):
    """A socket bound to `port` of a random free 127.x.y.z address (the fixtures take blocks of the low
    ones, and a master's port is fixed)."""
    rng = random.Random()
    for _ in range(200):
        host = "127.%d.%d.%d" % (rng.randrange(100, 250), rng.randrange(1, 250), rng.randrange(2, 250))
        s = socket.socket(socket.AF_INET, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if kind == socket.SOCK_DGRAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            s.bind((host, port))
        except OSError:
            s.close()
            continue
        return s
    raise RuntimeError("no free loopback address for port %d" % port)


class Answers:
    """The protocol side of a lean peer. `split(buf)` gives (request, rest) for a whole request at the front
    of `buf` (None when more bytes are needed); `answer(key)` the bytes that answer a request, asked with
    `key(request)`; `fill(reply, request)` the bytes sent for a request from its answer."""

    def __init__(self, split, answer, key=None, fill=None):
        self._split, self._answer = split, answer
        self._key = key or (lambda request: request)
        self._fill = fill
        self._seen = {}
        self._kept = {}

    def reply(self, request):
        key = self._key(request)
        out = self._kept.get(key)
        if out is None:
            out = self._answer(key)
            if self._seen.get(key) == out:
                self._kept[key] = out
            else:
                self._seen[key] = out
        return self._fill(out, request) if self._fill else out

    def take(self, buf):
        """The replies to the whole requests at the front of `buf`, and what is left of it."""
        out = []
        while True:
            got = self._split(buf)
            if got is None:
                return b"".join(out), buf
            request, buf = got
            out.append(self.reply(request))


class LeanTcp:
    """A stream server on `listen` (a bound socket), kept-alive connections, each answered by `answers`."""

    def __init__(self, listen, answers):
        self._answers = answers
        self._listen = listen
        self._listen.listen(8)
        self.host, self.port = self._listen.getsockname()[:2]
        self._conns = {}
        self._loop = SelectLoop()
        self._loop.add(self._listen.fileno(), self._accept)
        self._loop.start()

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def _accept(self):
        conn, _ = self._listen.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fd = conn.fileno()
        self._conns[fd] = [conn, b""]
        self._loop.add(fd, lambda: self._serve(fd))

    def _serve(self, fd):
        entry = self._conns[fd]
        try:
            chunk = entry[0].recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self._loop.remove(fd)
            self._conns.pop(fd)[0].close()
            return
        out, entry[1] = self._answers.take(entry[1] + chunk)
        if out:
            entry[0].sendall(out)

    def close(self):
        self._loop.stop()
        for conn, _ in self._conns.values():
            conn.close()
        self._listen.close()


class LeanPty:
    """A serial line on a pty (`name` is its path), answered by `answers`."""

    def __init__(self, answers):
        import tty
        self._answers = answers
        self.fd, self._slave = os.openpty()
        tty.setraw(self._slave)
        tty.setraw(self.fd)
        self.name = os.ttyname(self._slave)
        self._buf = b""
        self._loop = SelectLoop()
        self._loop.add(self.fd, self._serve)
        self._loop.start()

    def _serve(self):
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            self._loop.remove(self.fd)
            return
        data, self._buf = self._answers.take(self._buf + chunk)
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        self._loop.stop()
        os.close(self.fd)
        os.close(self._slave)


class LeanUdp:
    """A datagram peer on `sock` (bound): each datagram answered to its sender by `answers`."""

    def __init__(self, sock, answers):
        self._sock, self._answers = sock, answers
        self.host, self.port = sock.getsockname()[:2]
        self._loop = SelectLoop()
        self._loop.add(sock.fileno(), self._serve)
        self._loop.start()

    def _serve(self):
        data, sender = self._sock.recvfrom(65536)
        for datagram in self._answers.reply(data):
            self._sock.sendto(datagram, sender)

    def close(self):
        self._loop.stop()
        self._sock.close()


# ---- HTTP ----

def _http_split(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buf[:end]
    length = 0
    at = head.lower().find(b"\r\ncontent-length:")
    if at >= 0:
        length = int(head[at + 17:].split(b"\r\n", 1)[0])
    if len(buf) < end + 4 + length:
        return None
    method, target = head.split(b" ", 2)[:2]
    return (method.decode(), target.decode(), buf[end + 4:end + 4 + length]), buf[end + 4 + length:]


def http_answers(answer, key=None, fill=None, content_type=b"application/json"):
    """HTTP/1.1 replies with a length: `answer(method, target, body) -> (status, bytes)`."""

    def whole(request):
        status, payload = answer(*request)
        return b"HTTP/1.1 %d OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s" % (
            status, content_type, len(payload), payload)

    return Answers(_http_split, whole, key, fill)


def _json_bytes(reply):
    import json
    if isinstance(reply, bytes):
        return reply
    if isinstance(reply, str):
        return reply.encode("utf-8")
    return json.dumps(reply).encode("utf-8")


def _quiet_model(cls, *args, **kw):
    """A fixture fake whose own server is shut at once: only its answers are used."""
    model = cls(*args, **kw)
    model.server.shutdown()
    model.server.server_close()
    return model


def rest_http():
    """The REST master's API from the fixture's model, on a free port of 127.0.0.1: (address, close)."""
    from fake_rest import FakeRestMaster
    model = _quiet_model(FakeRestMaster)

    def answer(method, target, body):
        status, reply = model.answer(method, target, body.decode("utf-8", "replace"))
        return status, _json_bytes(reply)

    fake = LeanTcp(socket.create_server(("127.0.0.1", 0)), http_answers(answer))
    return fake.address, fake.close


_CID = re.compile(rb'"cid"\s*:\s*(-?\d+)')


def _without_cid(text):
    return _CID.sub(b'"cid":0', text)


def _with_cid(payload, request_text):
    m = _CID.search(request_text)
    return _CID.sub(b'"cid":' + (m.group(1) if m else b"0"), payload, count=1)


def _http_cid_fill(reply, request):
    head, _, payload = reply.partition(b"\r\n\r\n")
    payload = _with_cid(payload, request[2])
    head = head[:head.index(b"Content-Length: ") + 16] + b"%d" % len(payload)
    return head + b"\r\n\r\n" + payload


def ifm_http():
    """An ifm master's IoT-Core API (POST of request texts) from the fixture's model, on port 80 of a free
    loopback address: ((host, 80), close)."""
    from fake_ifm import FakeIfm
    model = FakeIfm(4)

    def answer(method, target, body):
        return 200, model.handle(body.decode("utf-8", "replace")).encode()

    answers = http_answers(answer, key=lambda r: (r[0], r[1], _without_cid(r[2])), fill=_http_cid_fill)
    fake = LeanTcp(free_loopback(80), answers)
    return (fake.host, fake.port), fake.close


def balluff_web():
    """A Balluff master's web pages from the fixture's model, on port 80 of a free loopback address:
    ((host, 80), close)."""
    from fake_balluff_web import FakeBalluffWeb
    model = _quiet_model(FakeBalluffWeb)

    def answer(method, target, body):
        status, data = model.answer(method, target, {}, body)
        return status, _json_bytes(data)

    fake = LeanTcp(free_loopback(80), http_answers(answer, content_type=b"text/html"))
    return (fake.host, fake.port), fake.close


# ---- serial lines ----

def _tmg_split(buf):
    if len(buf) < 2:
        return None
    n = buf[0] | buf[1] << 8
    if n < 2:
        return b"", b""  # not a request: dropped
    return (buf[:n], buf[n:]) if len(buf) >= n else None


def tmg_usb(params=None):
    """A TMG USB master on a pty from the fixture's model, `params` {(port, index, sub): bytes} set in it:
    (path, close)."""
    from fake_tmg import FakeTmg
    model = FakeTmg(num_ports=4, quiet_chunks=True)
    for (port, index, sub), value in (params or {}).items():
        model.ports[port].params[(index, sub)] = value

    def answer(request):
        if not request:
            return b""
        reply = (model.answer(request) or b"") + b"".join(model.pending)
        model.pending.clear()
        return reply

    fake = LeanPty(Answers(_tmg_split, answer))
    return fake.name, fake.close


def _ifm_frame(payload):
    return b"\x01\x01" + (b"%010X" % (len(payload) ^ 0x1000000000)) + payload


def _ifm_split(buf):
    start = buf.find(b"\x01\x01")
    if start < 0:
        return None
    buf = buf[start:]
    if len(buf) < 12:
        return None
    n = int(buf[2:12], 16) ^ 0x1000000000
    return (buf[12:12 + n], buf[12 + n:]) if len(buf) >= 12 + n else None


def ifm_usb():
    """An ifm USB master on a pty from the fixture's model: ((path, value of ISDU 16 of port 2), close)."""
    from fake_ifm import FakeIfm
    model = FakeIfm(4)

    def answer(text):
        return model.handle(text.decode("ascii")).encode()

    answers = Answers(_ifm_split, answer, key=_without_cid, fill=lambda r, t: _ifm_frame(_with_cid(r, t)))
    fake = LeanPty(answers)
    return (fake.name, model.isdu[(1, 16, 0)]), fake.close


# ---- Turck over TCP, Nubix over UDP ----

def turck_tcp():
    """A Turck master from the fixture's model on its port of a free loopback address: (host, close)."""
    from fake_turck import FakeTurck, take_request
    from fake_turck_tcp import PORT
    model = FakeTurck()

    def split(buf):
        req, rest = take_request(buf)
        return None if req is None else (req, rest)

    fake = LeanTcp(free_loopback(PORT), Answers(split, lambda req: model.handle(req) or b""))
    return fake.host, fake.close


def nubix_udp():
    """A Nubix master from the fixture's model on UDP port 5010 of a free loopback address: (host, close)."""
    from fake_nubix import DISCOVERY_ANSWER, DISCOVERY_REQUEST, FakeNubix
    model = FakeNubix()

    def answer(request):
        if request == DISCOVERY_REQUEST:
            return (DISCOVERY_ANSWER,)
        return tuple(model.answer(request))

    fake = LeanUdp(free_loopback(5010, socket.SOCK_DGRAM), Answers(None, answer))
    return fake.host, fake.close


# ---- echoes ----

def udp_echo():
    """A UDP echo on a free port of 127.0.0.1: ((host, port), close)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    fake = LeanUdp(sock, Answers(None, lambda data: (data,)))
    return (fake.host, fake.port), fake.close


def tcp_echo():
    """A TCP echo (what arrives goes back) on a free port of 127.0.0.1: ((host, port), close)."""
    fake = LeanTcp(socket.create_server(("127.0.0.1", 0)),
                   Answers(lambda buf: (buf, b"") if buf else None, lambda data: data))
    return (fake.host, fake.port), fake.close


def pty_echo():
    """A serial line on a pty that sends back what arrives: (path, close)."""
    fake = LeanPty(Answers(lambda buf: (buf, b"") if buf else None, lambda data: data))
    return fake.name, fake.close


def with_echo(setup, echo, *args):
    """`setup(*args)` and the bare `echo()` of the same transport in one peer process:
    ((the setup's info, the echo's address), close)."""
    info, close = setup(*args)
    try:
        where, close_echo = echo()
    except BaseException:
        close()
        raise

    def close_both():
        close_echo()
        close()

    return (info, where), close_both


def balluff_master():
    """A Balluff master on a free loopback address: its web pages from the fixture's model on port 80 and its
    TMG side (vendor 888) on UDP port 1999, answered from the TMG protocol model by one lean loop:
    (host, close)."""
    from benchkit import lean_udp
    from fake_balluff_web import FakeBalluffWeb
    from fake_tmg_ip import FakeTmgIp
    model = _quiet_model(FakeBalluffWeb)

    def answer(method, target, body):
        status, data = model.answer(method, target, {}, body)
        return status, _json_bytes(data)

    web = LeanTcp(free_loopback(80), http_answers(answer, content_type=b"text/html"))
    try:
        udp = FakeTmgIp(web.host, start=False)
        udp.vid = 888
    except BaseException:
        web.close()
        raise
    close_loop = lean_udp([udp.sock], lambda i, request: udp.replies(request), lambda request: False)

    def close():
        close_loop()
        udp.sock.close()
        web.close()

    return web.host, close
