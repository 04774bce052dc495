import socket
import threading
import time

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix


class Listening(K.TcpListenerBaseDriver):
    @staticmethod
    def driverName():
        return "FAM-L"


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Listener:
    """A listener body: serves connections and ends on ";" from the host itself (unless `deaf`)."""

    def __init__(self, deaf=False):
        self.deaf = deaf
        self.done = threading.Event()
        self.sockets = []

    def __call__(self, netAddr, sock):
        self.sockets.append(sock)
        sock.listen(4)
        sock.settimeout(0.1)
        with sock:
            while not self.done.is_set():
                try:
                    conn, peer = sock.accept()
                except socket.timeout:
                    continue
                with conn:
                    conn.settimeout(0.1)
                    while not self.done.is_set():
                        try:
                            data = conn.recv(16)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        if b";" in data and peer[0].startswith("127.") and not self.deaf:
                            return


@pytest.fixture
def tables():
    t = {"threads": {}, "ports": {}, "subs": {}, "dt": {}}
    yield t
    for th in list(t["threads"].values()):
        th.join(0.1)


@pytest.fixture
def drv(api):
    d = Listening()
    yield d


def start(d, t, net, key, listener, kind="event", shared=False, dt=None, port=1, sub=True):
    d._startListener("10.0.0.1", port, net, kind, t["threads"], key, t["ports"], t["subs"] if sub else None,
                     listener, dt, key, t["dt"] if dt is not None else None, shared)


def stop(d, t, net, key, kind="event", shared=None, port=1, dt=True):
    d._stopListener("10.0.0.1", port, net, kind, t["threads"], key, t["ports"], t["subs"], key,
                    t["dt"] if dt else None, shared)


def test_constructor_does_nothing():
    d = Listening(["p"], {"o": 1}, 1, 2.0)
    assert not hasattr(d, "_threadLock")


def test_start_share_and_stop(drv, tables, api):
    net = ("127.0.0.1", free_tcp_port())
    body = Listener()
    start(drv, tables, net, ("10.0.0.1", 1), body, dt=10, shared=True)
    start(drv, tables, net, ("10.0.0.1", 2), body, kind="timer", port=2, dt=20, shared=True)
    assert len(tables["threads"]) == 1 and len(body.sockets) == 1
    assert isinstance(body.sockets[0], socket.socket)
    assert tables["ports"][net] == [("10.0.0.1", 1), ("10.0.0.1", 2)]
    assert tables["subs"] == {"10.0.0.1": [1, 2]}
    assert tables["dt"] == {("10.0.0.1", 1): 10, ("10.0.0.1", 2): 20}
    lines = api._logger.lines()
    assert lines[0] == "FAM-L starting event listener at 127.0.0.1:%d" % net[1]
    assert lines[1].startswith("FAM-L: Using TCP socket ")
    api._logger.calls.clear()
    stop(drv, tables, net, ("10.0.0.1", 1))
    assert net in tables["threads"] and api._logger.lines() == []
    thread = tables["threads"][net]
    stop(drv, tables, net, ("10.0.0.1", 2), kind="timer", port=2)
    assert net not in tables["threads"] and not thread.is_alive()
    assert tables["ports"][net] == [] and tables["subs"] == {"10.0.0.1": []}
    assert tables["dt"] == {("10.0.0.1", 1): 10}
    assert api._logger.lines() == ["FAM-L stopping timer listener at 127.0.0.1:%d" % net[1]]


def test_duplicate_registration(drv, tables):
    net = ("127.0.0.1", free_tcp_port())
    body = Listener()
    start(drv, tables, net, "k", body)
    start(drv, tables, net, "k", body, shared=True)
    assert tables["ports"][net] == ["k", "k"]
    with pytest.raises(H.DriverException) as e:
        start(drv, tables, net, "k", body)
    assert str(e.value.message) == "event listener already active for 10.0.0.1 port 1: 127.0.0.1:%d" % net[1]
    assert tables["ports"][net] == ["k", "k"] and tables["subs"] == {"10.0.0.1": [1, 1]}
    stop(drv, tables, net, "k")
    stop(drv, tables, net, "k")
    assert net not in tables["threads"]


def test_shared_stop_waits_for_every_kind(drv, tables):
    net = ("127.0.0.1", free_tcp_port())
    other = {net: ["x"]}
    body = Listener()
    start(drv, tables, net, "k", body)
    stop(drv, tables, net, "k", shared=[tables["ports"], other])
    assert net in tables["threads"]
    other[net].clear()
    start(drv, tables, net, "k", body, shared=True)
    stop(drv, tables, net, "k", shared=[tables["ports"], other, {}])
    assert net not in tables["threads"]


def test_stop_errors(drv, tables):
    net = ("127.0.0.1", free_tcp_port())
    with pytest.raises(H.DriverException) as e:
        stop(drv, tables, net, "k")
    assert str(e.value.message) == "event listener not started: 127.0.0.1:%d" % net[1]
    body = Listener()
    start(drv, tables, net, "k", body)
    with pytest.raises(H.DriverException) as e:
        stop(drv, tables, net, "other", port=7)
    assert str(e.value.message) == "event listener not active for 10.0.0.1 port 7: 127.0.0.1:%d" % net[1]
    assert tables["ports"][net] == ["k"]
    stop(drv, tables, net, "k")


def test_failed_bind_removes_the_registration(drv, tables, api):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    net = ("127.0.0.1", blocker.getsockname()[1])
    tables["ports"][net] = ["old"]
    with pytest.raises(H.DriverException) as e:
        start(drv, tables, net, "k", Listener(), dt=5)
    text = "FAM-L failed to start event listener at 127.0.0.1:%d: " % net[1]
    assert str(e.value.message).startswith(text) and "in use" in str(e.value.message)
    assert api._logger.lines("error") == [str(e.value.message)]
    assert tables["ports"][net] == ["old"] and tables["threads"] == {} and tables["dt"] == {}
    blocker.close()


def test_bind_retries_until_the_port_is_free(drv, tables):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    net = ("127.0.0.1", blocker.getsockname()[1])
    threading.Timer(0.5, blocker.close).start()
    start(drv, tables, net, "k", Listener())
    assert tables["threads"][net].is_alive()
    stop(drv, tables, net, "k")


def test_an_ended_listener_is_replaced(drv, tables):
    net = ("127.0.0.1", free_tcp_port())
    start(drv, tables, net, "k", lambda netAddr, sock: sock.close())
    tables["threads"][net].join(5)
    body = Listener()
    start(drv, tables, net, "k2", body)
    assert tables["threads"][net].is_alive() and len(body.sockets) == 1
    stop(drv, tables, net, "k2", shared=[{}])


def test_a_deaf_listener_stays_registered(drv, tables, api):
    net = ("127.0.0.1", free_tcp_port())
    body = Listener(deaf=True)
    start(drv, tables, net, "k", body)
    thread = tables["threads"][net]
    stop(drv, tables, net, "k")
    assert tables["threads"][net] is thread
    assert api._logger.lines("error") == ["FAM-L failed to stop event listener: stop command to 127.0.0.1:%d" % net[1]]
    start(drv, tables, net, "k", body)
    assert tables["threads"][net] is thread
    body.done.set()
    thread.join(5)


def test_nobody_accepts(drv, tables, api):
    net = ("127.0.0.1", free_tcp_port())
    done = threading.Event()
    tables["threads"][net] = threading.Thread(target=done.wait, args=(30,))
    tables["threads"][net].start()
    tables["ports"][net] = ["k"]
    tables["subs"]["10.0.0.1"] = [1]
    try:
        stop(drv, tables, net, "k")
    finally:
        done.set()
    assert net in tables["threads"]
    assert api._logger.lines("error") == ["FAM-L failed to stop event listener: connect to 127.0.0.1:%d" % net[1]]


def test_the_record_of_an_ended_listener_goes_without_a_stop_command(drv, tables, api):
    net = ("127.0.0.1", free_tcp_port())
    start(drv, tables, net, "k", lambda netAddr, sock: sock.close(), dt=5)
    tables["threads"][net].join(5)
    stop(drv, tables, net, "k")
    assert net not in tables["threads"] and tables["dt"] == {}
    assert api._logger.lines("error") == []


@pytest.mark.parametrize("net, error", [(("127.0.0.1", "x"), TypeError), (["127.0.0.1", 1], TypeError),
                                        (("127.0.0.1\ud800", 1), UnicodeEncodeError)])
def test_malformed_listening_address(drv, tables, net, error):
    with pytest.raises(error):
        start(drv, tables, net, "k", Listener())


def test_callback_ip():
    assert K.TcpListenerBaseDriver._initCallbackIp("127.0.0.1") == "127.0.0.1"
    assert K.TcpListenerBaseDriver._initCallbackIp(address="127.0.0.5") == "127.0.0.1"
    with pytest.raises(OSError):
        K.TcpListenerBaseDriver._initCallbackIp("127.0.0.1\0")
    with pytest.raises(TypeError):
        K.TcpListenerBaseDriver._initCallbackIp(None)


def test_the_listener_gets_a_socket_that_waits_in_its_accept(drv, tables):
    net = ("127.0.0.1", free_tcp_port())
    seen = []

    def body(netAddr, sock):
        seen.append((sock.getblocking(), sock.gettimeout()))
        sock.listen(1)
        try:
            conn, _ = sock.accept()  # a socket made not to block would fail here at once
            conn.close()
            seen.append("accepted")
        except OSError as e:
            seen.append(e)
        sock.close()

    start(drv, tables, net, "k", body)
    for _ in range(500):  # until the body listens
        try:
            socket.create_connection(net, timeout=5).close()
            break
        except ConnectionRefusedError:
            time.sleep(0.01)
    tables["threads"][net].join(5)
    assert seen == [(True, None), "accepted"]
