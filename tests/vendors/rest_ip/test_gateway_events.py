"""Gateway event polling: new entries counted against the last seen one, handed out once, per master."""
import threading

import pytest

import tarnvik.base.Halvix as H
from fake_rest import Faults

EVENTS = "/iolink/v1/gateway/events?bottom="


def parse_ports(port, n=4):
    if port is None:
        return list(range(n))
    if isinstance(port, (list, tuple)):
        return [int(p) for p in port]
    return [int(port)]


@pytest.fixture
def poll(base, fake):
    """poll(port=None, **kw) polls the fake's log; the base driver's requests are the fake's paths."""
    def run(port=None, on=None, **kw):
        target = on or fake
        kw.setdefault("parsePorts", parse_ports)
        return base.readGatewayEvent(target.address, base._sendRcv, port, **kw)
    return run


def codes(fake):
    return [p for p in fake.paths() if p.startswith(EVENTS)]


def test_first_poll_takes_the_newest_entry_as_start(base, fake, poll):
    fake.add_event(port=0)
    newest = fake.add_event(port=1)
    assert poll() == (None, None, False)
    assert codes(fake) == [EVENTS + "1"]
    assert base._lastEvent == {fake.address: newest}
    assert base._statusEvents == {fake.address: {}}


def test_first_poll_on_an_empty_log(base, fake, poll):
    # Entries that come after an empty first poll are new: none is taken for history.
    assert poll() == (None, None, False)
    assert base._lastEvent == {fake.address: {}}
    fake.add_event(port=0, code=1)
    newest = fake.add_event(port=1, code=2)
    port, record, _ = poll()
    assert (port, record[0]) == (0, 1)
    sent = len(fake.paths())
    port, record, _ = poll()
    assert (port, record[0]) == (1, 2) and len(fake.paths()) == sent
    assert base._lastEvent[fake.address] == newest


def test_read_latest_reports_all(make_base, fake):
    b = make_base(eventReadLatest=3)
    for p, code in ((0, 1), (1, 2), (2, 3)):
        fake.add_event(port=p, code=code)
    port, record, dio = b.readGatewayEvent(fake.address, b._sendRcv, None, parsePorts=parse_ports)
    assert (port, record[0], dio) == (0, 1, False)
    assert fake.paths() == [EVENTS + "3"]
    # the other two queued, oldest handed out first
    assert b.readGatewayEvent(fake.address, b._sendRcv)[1][0] == 2
    assert b.readGatewayEvent(fake.address, b._sendRcv)[1][0] == 3
    assert len(fake.paths()) == 1


def test_new_entries_oldest_first(base, fake, poll):
    fake.add_event(port=0, code=10)
    fake.add_event(port=0, code=11)
    fake.add_event(port=0, code=12)
    poll()
    seen = fake.events[0]
    fake.add_event(port=1, code=13)
    newest = fake.add_event(port=2, code=14)
    port, record, dio = poll()
    assert (port, record[0], dio) == (1, 13, False)
    assert codes(fake)[-1] == EVENTS + "5"
    assert base._lastEvent[fake.address] == newest
    assert base._lastEvent[fake.address] != seen


def test_entry_counts_and_order(base, fake, poll):
    fake.add_event(port=0, code=10)
    poll()
    fake.add_event(port=1, code=11)
    fake.add_event(port=1, code=12)
    port, record, _ = poll(1)
    assert (port, record[0]) == (1, 11)
    assert [r[0] for r in base._statusEvents[fake.address][1]] == [12]
    # counters of the master's events go up in the order the events happened
    assert record[4] == 1


def test_two_ports_one_poll(base, fake, poll):
    fake.add_event(port=0)
    poll()
    fake.add_event(port=1, code=0x21)
    fake.add_event(port=3, code=0x23)
    assert poll()[:1] == (1,)
    sent = len(fake.paths())
    port, record, _ = poll()
    assert (port, record[0]) == (3, 0x23) and len(fake.paths()) == sent
    assert base._statusEvents[fake.address] == {}


def test_port_asked_for_queues_the_others(base, fake, poll):
    fake.add_event(port=3)
    poll()
    fake.add_event(port=0, code=1)
    fake.add_event(port=2, code=2)
    port, record, _ = poll(2)
    assert (port, record[0]) == (2, 2)
    assert list(base._statusEvents[fake.address]) == [0]


def test_queued_records_of_a_port_oldest_first(base, fake, poll):
    fake.add_event(port=3)
    poll()
    fake.add_event(port=2, code=1)
    fake.add_event(port=2, code=2)
    fake.add_event(port=1, code=3)
    assert poll(1)[1][0] == 3
    sent = len(fake.paths())
    assert poll(2)[1][0] == 1
    assert poll(2)[1][0] == 2
    assert len(fake.paths()) == sent
    assert poll(2) == (None, None, False)
    assert len(fake.paths()) == sent + 1


def test_store_keeps_the_handed_out_event(base, fake, poll):
    fake.add_event(port=3)
    poll()
    fake.add_event(port=1, code=5)
    first = poll(1, store=True)
    sent = len(fake.paths())
    assert poll(1) == first and len(fake.paths()) == sent


def test_master_and_gateway_events_pass_through(base, fake, poll):
    fake.add_event(port=3)
    poll()
    fake.add_event(master=True, code=0x7001)
    newest = fake.add_event(code=0x7002)
    assert poll() == (None, None, False)
    assert base._lastEvent[fake.address] == newest
    assert base._statusEvents[fake.address] == {}


def test_event_timer_with_an_empty_buffer_goes_on(base, fake, poll):
    fake.add_event(port=3)
    poll()
    fake.add_event(port=1, code=9)
    assert poll(evtTmr=True)[1][0] == 9


def test_nothing_lost_when_the_last_seen_entry_is_far_back(base, fake, poll):
    fake.add_event(port=0, code=0)
    poll()
    for i in range(1, 24):
        fake.add_event(port=i % 4, code=i)
    got = []
    while True:
        port, record, _ = poll()
        if record is None:
            break
        got.append(record[0])
    assert sorted(got) == list(range(1, 24))
    assert [p for p in codes(fake)][1:4] == [EVENTS + "5", EVENTS + "10", EVENTS + "20"]


def test_log_end_while_widening(base, fake, poll):
    old = fake.add_event(port=0, code=0)
    poll()
    fake.events.remove(old)
    for i in range(1, 8):
        fake.add_event(port=1, code=i)
    got = [poll(1)[1][0] for _ in range(7)]
    assert got == list(range(1, 8))
    assert codes(fake)[1:] == [EVENTS + "5", EVENTS + "10"]


def test_widening_stops_at_a_hundred(base, fake, poll):
    fake.add_event(port=0, code=0)
    poll()
    for i in range(1, 150):
        fake.add_event(port=0, code=i)
    assert poll(0)[1] is not None
    assert codes(fake)[-1] == EVENTS + "100"
    assert base._lastEvent[fake.address]["message"]["code"] == 149


@pytest.mark.parametrize("spoil", [
    lambda e: e.update(severity="LOUD"),
    lambda e: e["message"].update(mode="SOMETIMES"),
    lambda e: e.pop("message"),
    lambda e: e.pop("time"),
    lambda e: e["origin"].update(portNumber=0),
    lambda e: e["origin"].update(portNumber="2"),
    lambda e: e["origin"].update(portNumber=True),
    lambda e: e["origin"].update(portNumber=-3),
    lambda e: e["origin"].pop("portNumber"),
    lambda e: e.update(origin=[1]),
])
def test_rejected_entry_is_skipped(api, base, fake, poll, spoil):
    fake.add_event(port=3)
    poll()
    fake.add_event(port=1, code=1)
    spoil(fake.add_event(port=1, code=2))
    newest = fake.add_event(port=1, code=3)
    assert poll(1)[1][0] == 1
    assert poll(1)[1][0] == 3
    assert base._lastEvent[fake.address] == newest
    assert any("skipped" in line for line in api._logger.lines())


def test_entries_that_are_no_objects(base, fake, poll):
    fake.add_event(port=3)
    poll()
    fake.events[:0] = [5, None, "x", [1]]
    newest = fake.events[0]
    assert poll() == (None, None, False)
    assert base._lastEvent[fake.address] == newest


def test_request_failure_changes_nothing(base, fake, poll):
    fake.add_event(port=3)
    poll()
    before = dict(base._lastEvent)
    fake.add_event(port=1)
    fake.script(500, {"code": 101, "text": "Internal"}, path="/iolink/v1/gateway/events")
    with pytest.raises(H.RequestException):
        poll()
    assert base._lastEvent == before and base._statusEvents[fake.address] == {}
    assert poll()[0] == 1


@pytest.mark.parametrize("reply", [{"events": []}, 5, "\"x\""])
def test_log_that_is_no_list(base, fake, poll, reply):
    fake.script(200, reply, path="/iolink/v1/gateway/events")
    with pytest.raises(H.RequestException, match="Invalid event log"):
        poll()


def test_parse_ports_required(base, fake, poll):
    with pytest.raises(TypeError):
        poll(1, parsePorts=None)


def test_parse_ports_that_raises(base, fake, poll):
    def bad(port):
        raise RuntimeError("no ports")
    with pytest.raises(RuntimeError, match="no ports"):
        poll(1, parsePorts=bad)


def test_process_hook_that_raises_skips_the_entry(base, fake, poll, monkeypatch):
    fake.add_event(port=3)
    poll()
    fake.add_event(port=1, code=1)
    original = type(base)._processEvent
    calls = []

    def hook(self, *args):
        calls.append(args[1]["message"]["code"])
        if len(calls) == 1:
            raise ValueError("hook failed")
        return original(self, *args)

    monkeypatch.setattr(type(base), "_processEvent", hook)
    assert poll(1) == (None, None, False)
    fake.add_event(port=1, code=2)
    assert poll(1)[1][0] == 2


def test_masters_never_mix(base, fake, rest_fake, poll):
    other = rest_fake()
    for f in (fake, other):
        f.add_event(port=3)
        poll(on=f)
    fake.add_event(port=1, code=0xA)
    other.add_event(port=1, code=0xB)
    other.add_event(port=2, code=0xC)
    assert poll(on=other)[1][0] == 0xB
    assert poll(on=fake)[1][0] == 0xA
    assert list(base._statusEvents[other.address]) == [2]
    assert base._statusEvents[fake.address] == {}
    assert base._lastEvent[fake.address] != base._lastEvent[other.address]


def test_threads_hand_out_each_entry_once(base, fake, poll):
    fake.add_event(port=0)
    poll()
    got, errors = [], []
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            try:
                _, record, _ = poll()
            except Exception as e:  # noqa: BLE001
                errors.append(e)
                return
            if record is not None:
                got.append(record[0])

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    # In batches below the widest poll (100 entries), so that the log never outruns the pollers.
    for first in range(1, 201, 25):
        for i in range(first, first + 25):
            fake.add_event(port=i % 4, code=i)
        while len(got) < first + 24 and not errors:
            threading.Event().wait(0.01)
    stop.set()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(got) == list(range(1, 201))


def test_failures_of_a_faulty_log_lose_nothing(make_base, fake):
    b = make_base(timeout=0.3)
    fake.add_event(port=0)
    b.readGatewayEvent(fake.address, b._sendRcv, None, parsePorts=parse_ports)
    for i in range(1, 41):
        fake.add_event(port=i % 4, code=i)
    fake.faults = Faults(seed=5, rate=0.3, kinds=("badjson", "status", "truncate", "reset"))
    got = []
    for _ in range(400):
        try:
            record = b.readGatewayEvent(fake.address, b._sendRcv, None, parsePorts=parse_ports)[1]
        except (H.DriverException, OSError, Exception):  # noqa: B014 - any failure of one poll
            continue
        if record is not None:
            got.append(record[0])
        if len(got) == 40:
            break
    fake.faults = None
    while True:
        record = b.readGatewayEvent(fake.address, b._sendRcv, None, parsePorts=parse_ports)[1]
        if record is None:
            break
        got.append(record[0])
    assert sorted(got) == list(range(1, 41))
