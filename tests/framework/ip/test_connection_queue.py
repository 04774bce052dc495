"""The queue of an HTTP pool's connections, as the requests of an HTTP family meet it: a connection put back goes
to the request that has waited longest, with nobody waiting the last one back is the next out, a wait ended by
Ctrl-C hands a connection it was given on, and the child of a fork waits for none of the parent's."""
import http.server
import os
import signal
import threading
import time

import pytest

import fixture_kit

# Far past any wait of these tests: a request that is not served ends the test, not the suite.
GUARD = 30


class GatedPeer:
    """An HTTP/1.1 server that keeps its connections open; a request for a path in `gates` is answered once that
    path's gate is set. Keeps (path, client port) of each request in order of arrival."""

    def __init__(self):
        self.seen = []
        self.gates = {}
        self.arrived = {}
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                peer.seen.append((self.path, self.client_address[1]))
                peer.arrived.setdefault(self.path, threading.Event()).set()
                gate = peer.gates.get(self.path)
                if gate:
                    gate.wait(GUARD)
                data = self.path.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = fixture_kit.QuietHTTPServer(("127.0.0.1", 0), Handler)
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def gate(self, path):
        self.gates[path] = threading.Event()
        return self.gates[path]

    def wait_arrived(self, path):
        assert self.arrived.setdefault(path, threading.Event()).wait(GUARD), path

    def paths(self):
        return [p for p, _ in self.seen]

    def port_of(self, path):
        return [port for p, port in self.seen if p == path][-1]

    def close(self):
        for g in self.gates.values():
            g.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def peer():
    p = GatedPeer()
    yield p
    p.close()


@pytest.fixture(params=["http-family", "rest-ip"])
def family(request, http_family, api):
    """Makes a driver of an HTTP family whose pools hold `connections` connections each."""
    made = []

    def make(connections):
        if request.param == "rest-ip":
            from tarnvik.base import _Kavrel as K
            d = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "maxConnections": connections})
            made.append(d)
        else:
            d = http_family()
            d.initHttp(connections)
        return d
    yield make
    for d in made:
        d.close()


def get(drv, peer, path):
    return drv.getHttp(peer.address + path, {}).data.decode()


def queue_of(drv, peer):
    return drv._http._tvPools[peer.address].pool


def waiting(drv, peer, n):
    """Until `n` requests wait for a connection of the pool."""
    guard = time.monotonic() + GUARD
    while len(queue_of(drv, peer)._tvWaiters) != n:
        assert time.monotonic() < guard, "requests waiting: %d" % len(queue_of(drv, peer)._tvWaiters)
        time.sleep(0.005)


def in_thread(fn, *args):
    out = {}

    def run():
        try:
            out["result"] = fn(*args)
        except BaseException as e:  # reported by the test
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def test_a_connection_put_back_goes_to_the_longest_waiter(family, peer):
    # One connection, three threads: the one that puts it back and asks again at once waits behind the others.
    drv = family(1)
    assert get(drv, peer, "/first") == "/first"
    hold = peer.gate("/a")
    order = []

    def a():
        order.append(get(drv, peer, "/a"))
        order.append(get(drv, peer, "/a2"))

    ta, _ = in_thread(a)
    peer.wait_arrived("/a")
    tb, _ = in_thread(lambda: order.append(get(drv, peer, "/b")))
    waiting(drv, peer, 1)
    tc, _ = in_thread(lambda: order.append(get(drv, peer, "/c")))
    waiting(drv, peer, 2)
    hold.set()
    for t in (ta, tb, tc):
        t.join(GUARD)
    assert peer.paths() == ["/first", "/a", "/b", "/c", "/a2"]
    assert order == ["/a", "/b", "/c", "/a2"]
    assert len({port for _, port in peer.seen}) == 1


def test_with_nobody_waiting_the_last_connection_back_is_the_next_out(family, peer):
    drv = family(2)
    gates = {path: peer.gate(path) for path in ("/x1", "/x2")}
    t1, _ = in_thread(get, drv, peer, "/x1")
    t2, _ = in_thread(get, drv, peer, "/x2")
    peer.wait_arrived("/x1")
    peer.wait_arrived("/x2")
    assert peer.port_of("/x1") != peer.port_of("/x2")
    for path, t in (("/x1", t1), ("/x2", t2)):
        gates[path].set()
        t.join(GUARD)
    assert get(drv, peer, "/next") == "/next"
    assert peer.port_of("/next") == peer.port_of("/x2")


def test_a_wait_ended_by_ctrl_c_hands_the_connection_it_was_given_on(family, peer):
    # The main thread waits first in line; the connection is handed to it, and Ctrl-C ends its wait before it
    # takes it: the next in line gets it, and the pool serves on.
    drv = family(1)
    assert get(drv, peer, "/first") == "/first"
    hold = peer.gate("/a")
    ta, a = in_thread(get, drv, peer, "/a")
    peer.wait_arrived("/a")

    def handler(signum, frame):
        # The connection comes back while the main thread waits first in line, and is handed to it.
        hold.set()
        ta.join(GUARD)
        raise KeyboardInterrupt

    def second_in_line():
        waiting(drv, peer, 1)
        tc_out.update(zip(("thread", "out"), in_thread(get, drv, peer, "/c")))
        waiting(drv, peer, 2)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    tc_out = {}
    was = signal.signal(signal.SIGINT, handler)
    try:
        threading.Thread(target=second_in_line, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            get(drv, peer, "/b")
    finally:
        signal.signal(signal.SIGINT, was)
    assert a == {"result": "/a"}
    tc_out["thread"].join(GUARD)
    assert tc_out["out"] == {"result": "/c"}
    assert "/b" not in peer.paths()
    # One connection served them all, and serves on.
    assert get(drv, peer, "/d") == "/d"
    assert len({port for _, port in peer.seen}) == 1


def test_a_wait_ended_by_its_deadline_leaves_the_connection_to_the_next(family, peer):
    # A request whose wait for the pool runs out leaves the line, and owns no connection: the one put back later
    # goes to the request still waiting, and the pool keeps its size (no second connection, no overflow).
    import urllib3
    drv = family(1)
    assert get(drv, peer, "/first") == "/first"
    hold = peer.gate("/a")
    ta, a = in_thread(get, drv, peer, "/a")
    peer.wait_arrived("/a")
    pool = drv._http._tvPools[peer.address]
    tb, b = in_thread(lambda: pool.urlopen("GET", "/b", pool_timeout=0.2))
    tb.join(GUARD)
    assert isinstance(b.get("error"), urllib3.exceptions.EmptyPoolError)
    tc, c = in_thread(get, drv, peer, "/c")
    waiting(drv, peer, 1)
    hold.set()
    for t in (ta, tc):
        t.join(GUARD)
    assert a == {"result": "/a"} and c == {"result": "/c"}
    assert "/b" not in peer.paths()
    assert peer.port_of("/c") == peer.port_of("/a")
    assert get(drv, peer, "/d") == "/d" and peer.port_of("/d") == peer.port_of("/a")


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
def test_a_forked_child_waits_for_none_of_the_parents_connections(family, peer):
    # At the fork a thread of the parent holds the only connection and another waits for it: the child has
    # neither thread, so its requests and its queues must not wait for them.
    drv = family(1)
    assert get(drv, peer, "/first") == "/first"
    hold = peer.gate("/a")
    ta, _ = in_thread(get, drv, peer, "/a")
    peer.wait_arrived("/a")
    tb, _ = in_thread(get, drv, peer, "/b")
    waiting(drv, peer, 1)
    old = queue_of(drv, peer)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(GUARD)  # a child that waits for the parent's threads ends here
            got = [get(drv, peer, "/child")]
            old.put("kept")  # the parent's waiter is not there to take it
            got.append(old.get(block=False))
            os.write(w, repr(got).encode())
        finally:
            os._exit(0)
    os.close(w)
    try:
        answer = os.read(r, 256)
    finally:
        os.close(r)
        os.waitpid(pid, 0)
        hold.set()
        ta.join(GUARD)
        tb.join(GUARD)
    assert answer == repr(["/child", "kept"]).encode()
    assert peer.port_of("/child") != peer.port_of("/a")
