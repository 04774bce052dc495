import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix


def feed(m, *ports):
    """Buffers one event per port (codes 1, 2, ...) and lets one timer tick read them all."""
    events = [m.push(p, code=len(m.reads) * 100 + i + 1) for i, p in enumerate(ports)]
    m._eventTimerCallback()
    return events


def codes(entries):
    return [(e[0], e[1][0]) if len(e) == 3 else e[0][0] for e in entries]


def test_fresh_master(master):
    m = master()
    assert m.popEventFifo() == (None, None, None)
    assert m.popEventFifo(2) == (None, None, None)
    assert m.getEventCollection() == [] and m.getEventCollection(1) == []
    assert m.getEventCollectionSize() == 10 and m.getEventCollectionSize(3) == 10


def test_bounded_collection_keeps_the_newest(master):
    m = master(sizes=[3, 10, 10, 10])
    a = feed(m, 0, 0, 0, 0, 0)
    assert m.getEventCollection(0) == [(e, False) for e in a[2:]]
    assert list(m.eventCollectionOrder) == [0, 0, 0]
    assert m.eventCollectionFifo == [0, 0, 0, 0]


def test_drops_lower_the_read_position(master):
    m = master(sizes=[3, 10, 10, 10])
    a = feed(m, 0, 0, 0)
    assert m.popEventFifo(0)[1] == a[0] and m.popEventFifo(0)[1] == a[1]
    feed(m, 0, 0)
    assert m.eventCollectionFifo[0] == 0
    assert m.popEventFifo(0)[1] == a[2]


def test_fifo_in_arrival_order_across_ports(master):
    m = master()
    a, b, c = feed(m, 1, 2, 1)
    expected = [(1, a, False), (2, b, False), (1, c, False)]
    assert m.getEventCollection() == expected
    assert [m.popEventFifo() for _ in range(3)] == [(1, a, False), (1, c, False), (2, b, False)]
    assert m.popEventFifo()[1:] == (None, None)
    assert m.popEventFifo(1) == (1, None, None)
    assert m.getEventCollection() == expected


def test_smaller_size_trims_and_keeps_unread(master):
    m = master()
    d, e, f = feed(m, 1, 1, 1)
    m.popEventFifo(1), m.popEventFifo(1)
    with m._threadLock:
        m._setEventCollectionSize(1, 1)
    assert m.getEventCollection(1) == [(f, False)]
    assert m.eventCollectionFifo[1] == 0 and list(m.eventCollectionOrder) == [1]
    assert m.popEventFifo(1) == (1, f, False)


def test_size_zero_stops_one_port(master):
    m = master()
    feed(m, 2, 1, 2)
    m.popEventFifo(2)
    m.setEventCollectionSize(2, 0)
    assert m.getEventCollection(2) == [] and list(m.eventCollectionOrder) == [1]
    assert m.eventCollectionFifo[2] == 0
    feed(m, 2, 1)
    assert m.getEventCollection(2) == [] and len(m.getEventCollection(1)) == 2
    assert m._eventCollectionSizes == [10, 10, 0, 10]


@pytest.mark.parametrize("port, size, stored", [(3, 4, [10, 10, 10, 4]), (3, 10, 10), (3, "10", 10), (0, 2.9, [2, 10, 10, 10])])
def test_one_port_size(master, port, size, stored):
    m = master()
    m.setEventCollectionSize(port, size)
    assert m._eventCollectionSizes == stored
    assert m.getEventCollectionSize(2) == 10


def test_size_lists(master):
    m = master()
    feed(m, *([0] * 9 + [3] * 9))
    m.setEventCollectionSize(None, [2, 0, 5.0, "5"])
    assert m.getEventCollectionSize() == [2, 0, 5, 5]
    assert [len(m.getEventCollection(p)) for p in range(4)] == [2, 0, 0, 5]
    m.getEventCollectionSize().append(99)
    assert m._eventCollectionSizes == [2, 0, 5, 5]
    m.setEventCollectionSize(None, 1)
    assert m.getEventCollectionSize() == 1
    assert [len(m.getEventCollection(p)) for p in range(4)] == [1, 0, 0, 1]
    assert sorted(m.eventCollectionOrder) == [0, 3]


def test_short_size_list_leaves_the_other_ports(master):
    m = master()
    feed(m, 0, 0, 3, 3)
    m.setEventCollectionSize(None, (1,))
    assert [len(m.getEventCollection(p)) for p in range(4)] == [1, 0, 0, 2]


@pytest.mark.parametrize("port, size, error", [
    (None, "many", ValueError), (1, [1, 2], TypeError), (None, None, TypeError), (1, object(), TypeError),
])
def test_bad_sizes_store_nothing(master, port, size, error):
    m = master()
    with pytest.raises(error):
        m.setEventCollectionSize(port, size)
    assert m._eventCollectionSizes == 10 and not m._threadLock.locked()


def test_port_beyond_a_size_list(master):
    m = master(sizes=[1, 2, 3, 4])
    with pytest.raises(IndexError):
        m.getEventCollectionSize(4)
    with pytest.raises(IndexError):
        m.setEventCollectionSize(7, 1)
    assert not m._threadLock.locked()


def test_clear_one_port_and_all(master):
    m = master()
    a, b, c = feed(m, 2, 1, 2)
    m.popEventFifo(2)
    m.clearEventCollection(2)
    assert m.getEventCollection() == [(1, b, False)] and m.eventCollectionFifo == [0, 0, 0, 0]
    m.clearEventCollection()
    assert m._eventCollections is None and m.eventCollectionFifo is None
    assert len(m.eventCollectionOrder) == 0 and m.getEventCollection() == []
    assert m.popEventFifo() == (None, None, None)
    (d,) = feed(m, 3)
    assert m.getEventCollection() == [(3, d, False)] and m._eventCollectionSizes == 10


def test_collections_are_copies(master):
    m = master()
    feed(m, 1)
    got = m.getEventCollection(1)
    got.clear()
    assert len(m.getEventCollection(1)) == 1 and m.getEventCollection(0) == []


@pytest.mark.parametrize("call", ["popEventFifo", "getEventCollection", "clearEventCollection"])
@pytest.mark.parametrize("port", [4, -1])
def test_ports_outside_the_lists(master, call, port):
    m = master()
    feed(m, 1)
    with pytest.raises(IndexError):
        getattr(m, call)(port)
    assert len(m.getEventCollection()) == 1 and not m._threadLock.locked()


def test_event_out_of_range_is_logged_and_collecting_goes_on(master, logger):
    m = master(numPorts=2)
    m.push(5, code=9)
    (b,) = [m.push(1, code=10)]
    m._eventTimerCallback()
    errors = logger.lines("error")
    assert len(errors) == 1
    assert errors[0].startswith("Failed to process event of port 5: Event out of range: fake:1, port 5, event (")
    assert "Traceback" in errors[0]
    assert m.getEventCollection() == [(1, b, False)]
    assert m._eventTimerCbActive is False


def test_event_order_queue(master):
    m = master()
    for p in (1, 3, 3):
        m._addEventOrder(p)
    assert m._removeEventOrder(3) == 3 and list(m.eventOrder) == [1, 3]
    assert m._removeEventOrder() == 1
    with pytest.raises(ValueError):
        m._removeEventOrder(5)
    m._removeEventOrder()
    with pytest.raises(IndexError):
        m._removeEventOrder()
