"""The exchange over the shared datagram socket: a late, repeated or foreign reply never answers another
request, one deadline holds while unrelated datagrams keep coming, and `_hasData` beside a read."""
import signal
import threading
import time

import pytest

import tarnvik.base.Halvix as H
from fake_tmg import tg
from fake_tmg_ip import address, discovery_reply, driver_address
from fixture_kit import wait_waiting

ADDR, OTHER = address(2), address(3)
QUIET = {"activatePorts": "off"}


def isdu(port, index, sub=0):
    return tg(0x02, port, index.to_bytes(2, "little") + bytes([sub]))


@pytest.fixture
def pair(tmg_net):
    return tmg_net(2)


@pytest.fixture
def fake(pair):
    tmg = pair[0].tmg
    for p in range(4):
        for index in range(16):
            tmg.ports[p].params[(index, 0)] = bytes([p, index, 0xA5])
    return pair[0]


@pytest.fixture
def opened(base, fake, K):
    m = K.TmgIpMasterDriver(base, ADDR, QUIET, True)
    yield m
    if m.connected() and base.isValid():
        m.disconnect(force=True)


def value(port, index):
    return bytes([port, index, 0xA5])


def read(base, port, index):
    payload, code, rport = base._processTMG(ADDR, isdu(port, index), None, 0x09)
    assert (code, rport) == (0x09, port)
    return payload[1:]


def test_a_late_reply_never_answers_the_next_request(base, fake, api):
    base._sendRetries = 1
    fake.hold = True
    with pytest.raises(TimeoutError):
        read(base, 1, 3)
    fake.hold = False
    fake.release()  # the reply to the first read arrives after its time-out
    fake.wait_requests(1)
    wait_waiting(base._udp)
    assert read(base, 1, 4) == value(1, 4)
    assert any("dropped stale datagram" in line for line in api._logger.lines("debug"))


@pytest.mark.parametrize("reads_before", [1, 3])
def test_a_reply_waiting_before_a_request_never_answers_it(base, fake, api, reads_before):
    for index in range(reads_before):
        assert read(base, 1, index) == value(1, index)
    # Same port and code as the coming reply: only its arrival before the request tells it apart.
    fake.send(tg(0x09, 1, b"\x03" + value(1, 7)))
    wait_waiting(base._udp)
    assert read(base, 1, 9) == value(1, 9)
    assert any("dropped stale datagram" in line for line in api._logger.lines("debug"))


def test_no_request_goes_out_while_an_earlier_reply_may_still_come(base, fake):
    base._sendRetries = 1
    fake.hold = True
    with pytest.raises(TimeoutError):
        read(base, 1, 3)
    fake.hold = False
    # The check that the link is in step goes unanswered, and the late reply of the first read comes just
    # before the reply to whatever request follows.
    info, fake.handlers[0x67] = fake.handlers[0x67], lambda f, r: None
    fake.before = [telegram for telegram, _ in fake.held]
    fake.held.clear()
    fake.requests.clear()
    base._sendRetries = 2
    with pytest.raises(TimeoutError):
        read(base, 1, 4)
    assert [r[3] for r in fake.requests] == [0x67, 0x67]
    fake.handlers[0x67] = info
    assert read(base, 1, 5) == value(1, 5)


def test_the_late_reply_of_an_earlier_check_never_puts_the_link_in_step(base, fake):
    # A master that answers in order but late: each request lets out as many of the replies it holds as the
    # script says, and holds its own. Read 3 times out; read 4 does not go out, its check unanswered; the
    # check of read 5 brings the first check's reply, and read 5 goes out, its reply held behind the second
    # check's; the check of read 6 brings the second check's reply, but that check went out before read 5,
    # whose reply is still under way: read 6 must not go out before that reply came.
    script = [0, 0, 2, 0, 1, 1]

    def late(answer):
        def handler(f, request):
            n = script.pop(0) if script else 0
            for telegram, to in f.held[:n]:
                f.sock.sendto(telegram, to)
            del f.held[:n]
            return answer(f, request)
        return handler

    def outcome(index):
        try:
            got = read(base, 1, index)
        except TimeoutError:
            return
        assert got == value(1, index)  # never the value of another read

    fake.handlers[0x67] = late(fake.handlers[0x67])
    fake.handlers[0x02] = late(lambda f, request: f.tmg.answer(request))
    base._sendRetries = 1
    fake.hold = True
    for index in (3, 4, 5, 6):
        outcome(index)
    fake.hold = False
    fake.release()
    base._sendRetries = 3
    assert read(base, 1, 7) == value(1, 7)


def test_duplicated_replies_keep_every_result_in_step(base, fake):
    fake.duplicate = True
    for index in range(8):
        assert read(base, index % 4, index) == value(index % 4, index)


@pytest.mark.parametrize("spoiled", [
    tg(0x09, 2, b"\x03\x02\x01\xa5"),        # another port
    tg(0x0A, 1, b"\x00\x08"),                # another code
    tg(0x09, 1, b"\x03\x01\x01\xa5")[:-1],   # cut short of its length field
    tg(0x09, 1, b"\x05\x01\x01\xa5"),        # value shorter than its length byte
], ids=["port", "code", "truncated", "isdu-length"])
def test_a_reply_that_does_not_match_is_dropped_and_the_wait_goes_on(base, fake, api, spoiled):
    fake.before = [spoiled]
    assert read(base, 1, 1) == value(1, 1)
    assert any("answers no request" in line for line in api._logger.lines("debug"))


def test_the_deadline_holds_while_unrelated_datagrams_keep_coming(base, pair):
    fake, chatty = pair[0], pair[1]
    base._processTMG(OTHER, b"\x05\x00\x02\x67\x00", None)  # the other master becomes a known sender
    base._sendRetries = 1
    fake.silent = True
    stop = threading.Event()

    def stream():
        end = time.monotonic() + 30
        while not stop.is_set() and time.monotonic() < end:
            chatty.event(1, to=driver_address())
            time.sleep(0.005)

    streamer = threading.Thread(target=stream, daemon=True)
    streamer.start()
    try:
        with pytest.raises(TimeoutError):
            read(base, 1, 1)
        assert streamer.is_alive()  # the call ended while the events still came
    finally:
        stop.set()
        streamer.join()
    assert base._hasConnErr[ADDR] is True


def test_has_data_beside_reads_neither_fails_them_nor_takes_their_replies(opened, fake, base):
    opened._pdPort = 1
    base._pdStreamBuffer[ADDR] = __import__("queue").Queue()
    stop, failures, polls = threading.Event(), [], [0]

    def poll():
        while not stop.is_set():
            try:
                n, data = opened._hasData()
                assert n == len(data) and (n == 0 or data[3] == 0x20)
                polls[0] += 1
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)
                return

    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    try:
        for i in range(300):
            assert opened.read(i % 4, i % 16) == value(i % 4, i % 16)
    finally:
        stop.set()
        poller.join()
    assert failures == [] and polls[0] > 0
    assert base._udp.gettimeout() == base._udpTimeout


def test_discovery_of_one_address_ignores_a_stand_in_of_another(base, pair, api):
    asked, stand_in = pair[0], pair[1]

    def answer_for_it(fake, request):
        stand_in.send(discovery_reply(name="impostor"), to=fake.peer)
        return None

    asked.handlers[0x96] = answer_for_it
    found = base.discover(ADDR)
    assert not found
    assert any("dropped" in line and OTHER in line for line in api._logger.lines("debug"))


def test_the_link_is_in_step_after_many_spoiled_replies(base, fake):
    base._sendRetries = 2
    spoils = [tg(0x09, 3, b"\x01\x00"), tg(0x08, 1), b"\x05\x00\x03\x09\x01", tg(0x02, 2, b"\x80\x11")]
    for i, spoiled in enumerate(spoils * 3):
        fake.before = [spoiled]
        assert read(base, 1, i % 16) == value(1, i % 16)


def test_a_short_datagram_fails_only_its_own_call(base, fake):
    fake.before = [b"\x01\x02"]
    with pytest.raises(H.DriverException, match="Invalid data received"):
        read(base, 1, 1)
    assert read(base, 1, 2) == value(1, 2)


def test_threads_on_masters_of_one_base_take_turns_and_each_gets_its_own_replies(base, pair):
    for fake in pair:
        for index in range(8):
            fake.tmg.ports[1].params[(index, 0)] = fake.address.encode() + bytes([index])
    failures, done = [], []

    def run(addr, rounds):
        try:
            for i in range(rounds):
                index = i % 8
                payload, code, port = base._processTMG(addr, isdu(1, index), None, 0x09)
                assert (code, port, payload[1:]) == (0x09, 1, addr.encode() + bytes([index]))
            done.append(addr)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(f.address, 60), daemon=True) for f in pair for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures
    assert len(done) == len(threads)


def test_a_waiting_thread_gets_its_turn_while_another_keeps_exchanging(base, fake):
    stop, failures, reads = threading.Event(), [], [0]

    def busy():
        try:
            while not stop.is_set():
                assert read(base, 1, 2) == value(1, 2)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    def few():
        try:
            for _ in range(20):
                assert read(base, 2, 3) == value(2, 3)
                reads[0] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    holder = threading.Thread(target=busy, daemon=True)
    holder.start()
    waiter = threading.Thread(target=few, daemon=True)
    waiter.start()
    waiter.join(60)
    stop.set()
    holder.join(60)
    assert not failures
    assert reads[0] == 20 and not waiter.is_alive() and not holder.is_alive()


def test_exchanges_wait_while_python_code_holds_the_lock_and_then_all_go_on(base, fake):
    results = []
    lock = base._threadLock
    lock.acquire()
    try:
        sent = len(fake.requests)
        threads = [threading.Thread(target=lambda i=i: results.append(read(base, 1, i)), daemon=True)
                   for i in range(3)]
        for t in threads:
            t.start()
        threads[0].join(0.2)
        assert results == [] and len(fake.requests) == sent
    finally:
        lock.release()
    for t in threads:
        t.join(60)
    assert sorted(results) == sorted(value(1, i) for i in range(3))


def test_a_wrapper_of_the_socket_that_hands_on_other_attributes_keeps_its_own_methods(base, fake):
    real, calls = base._udp, []

    class Wrapper:
        def __getattr__(self, name):
            return getattr(real, name)

        def sendto(self, data, to):
            calls.append("sendto")
            return real.sendto(data, to)

        def recvfrom(self, size):
            calls.append("recvfrom")
            return real.recvfrom(size)

    base._udp = Wrapper()
    try:
        assert read(base, 1, 2) == value(1, 2)
    finally:
        base._udp = real
    assert calls == ["sendto", "recvfrom"]


class Interrupted(Exception):
    pass


def test_a_signal_ends_the_main_threads_wait_for_its_turn_and_the_line_goes_on(base, fake):
    # The holder's exchange stalls in its socket until released; the main thread waits behind it in line, and
    # a signal handler that raises must end that wait, as it ends a wait for a plain lock.
    real, inside, release, stop, armed = (base._udp, threading.Event(), threading.Event(), threading.Event(),
                                          threading.Event())

    class Stalled:
        def sendto(self, data, to):
            return real.sendto(data, to)

        def gettimeout(self):
            return real.gettimeout()

        def settimeout(self, value):
            real.settimeout(value)

        def recvfrom(self, size):
            inside.set()
            released.append(release.wait(30))
            return real.recvfrom(size)

    def on_signal(signum, frame):
        if armed.is_set():
            armed.clear()
            raise Interrupted()

    def ring():
        while not stop.wait(0.05):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    results, released = [], []
    base._udp = Stalled()
    holder = threading.Thread(target=lambda: results.append(read(base, 1, 2)), daemon=True)
    ringer = threading.Thread(target=ring, daemon=True)
    old = signal.signal(signal.SIGUSR1, on_signal)
    try:
        holder.start()
        assert inside.wait(30)
        with pytest.raises(Interrupted):
            armed.set()
            ringer.start()
            read(base, 1, 3)
    finally:
        stop.set()
        ringer.join(30)
        signal.signal(signal.SIGUSR1, old)
        release.set()
        holder.join(30)
        base._udp = real
    assert released == [True] and results == [value(1, 2)]  # the wait ended before the holder's
    assert read(base, 1, 3) == value(1, 3)


def test_threads_that_end_one_after_another_leave_the_turn_to_those_still_in_line(base, fake):
    failures, done = [], []

    def run(port, count):
        try:
            for i in range(count):
                assert read(base, port, i % 16) == value(port, i % 16)
            done.append(count)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    counts = [1, 4, 30, 120, 300]
    threads = [threading.Thread(target=run, args=(i % 4, n), daemon=True) for i, n in enumerate(counts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures
    assert sorted(done) == counts
    assert read(base, 3, 7) == value(3, 7)
