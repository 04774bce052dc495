import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix


class Host:
    """The host object given with a callback."""
    connected = True

    def _parseEvent(self, drvev, port, dioEvent, narg):
        return drvev, None


def cb(*args):
    pass


def lock_free(m):
    return not m._threadLock.locked()


@pytest.mark.parametrize("value, result, warned", [
    (0.05, 0.1, True), (0.1, 0.1, False), (0.5, 0.5, False), (0, 0, False), (-2, -2, False),
])
def test_checked_period(master, logger, locked, value, result, warned):
    m = master()
    assert locked(m, m._setEventCheckPeriod, value) == result
    assert logger.lines("warning") == (["Increasing event check period 0.05 to 0.1s."] if warned else [])


@pytest.mark.parametrize("value, error", [(1, H.NotSupportedError), (None, TypeError), ("1", TypeError)])
def test_period_without_events(master, value, error):
    m = master()
    m.getMinEventCheckPeriod = lambda: 0
    with pytest.raises(error):
        m._setEventCheckPeriod(value)
    assert m._setEventCheckPeriod(0) == 0 and m._setEventCheckPeriod(-1) == -1
    with pytest.raises(H.NotSupportedError, match="^Events not supported by this master$"):
        m.eventCheckPeriod = 1
    assert m.eventCheckPeriod == 0.1 and lock_free(m)


@pytest.mark.parametrize("port", [2, None])
def test_callback_must_be_callable(master, port):
    m = master()
    with pytest.raises(TypeError, match="^Not a callable$"):
        m.setEventCallback(port, "text")
    assert m._eventCallback is None and m._eventCallbacks is None and lock_free(m)


def test_callback_entries(master):
    m = master()
    host = Host()
    assert m.getEventCallback(3) is None and m.getEventCallback(9) is None
    m.setEventCallback(1, cb, host)
    assert m._eventCallbacks == [None, (cb, host), None, None]
    assert m.getEventCallback(1) is cb and m.getEventCallback(3) is None
    with pytest.raises(IndexError):
        m.getEventCallback(9)
    with pytest.raises(IndexError):
        m.setEventCallback(9, cb, host)
    m.setEventCallback(1, False)
    assert m._eventCallbacks == [None] * 4 and lock_free(m)
    m.setEventCallback(None, cb, host)
    assert m._eventCallback == (cb, host) and m.getEventCallback() is cb
    m.setEventCallback()
    assert m._eventCallback is None


def test_per_port_callback_before_the_ports_are_known(master):
    m = master(numPorts=0)
    with pytest.raises(IndexError):
        m.setEventCallback(1, cb, Host())
    m.numPorts = 4
    m.setEventCallback(1, cb, Host())
    assert m.getEventCallback(1) is cb and len(m._eventCallbacks) == 4


@pytest.mark.parametrize("connected, period, sizes, callbacks, all_ports, enabled", [
    (True, 0.5, 10, None, None, True),
    (True, 0.5, 0, None, None, False),
    (True, 0.5, [0, 0, 3, 0], None, None, True),
    (True, 0.5, [0, 0, 0, 0], None, None, False),
    (True, 0.5, 0, [None, None, (cb, None), None], None, True),
    (True, 0.5, 0, [None] * 4, None, False),
    (True, 0.5, 0, None, (cb, None), True),
    (True, 0, 10, [(cb, None)] * 4, (cb, None), False),
    (True, -1, 10, None, None, False),
    (False, 0.5, 10, [(cb, None)] * 4, (cb, None), False),
])
def test_collection_enabled(master, connected, period, sizes, callbacks, all_ports, enabled):
    m = master(sizes=sizes)
    m._eventCheckPeriod = period  # as a setter of another family may leave it
    m._connected = connected
    m._eventCallbacks, m._eventCallback = callbacks, all_ports
    assert m._isEventCollectionEnabled() is enabled


def test_hooks_do_nothing(master):
    m = master()
    assert m._startEventCallback() is None and m._stopEventCallback(True) is None


def running(m):
    return m._eventTimer is not None and m._eventTimer.is_alive()


def test_period_writes(master, logger):
    m = master(period=0.5)
    m.setEventCollectionSize(None, 10)
    first = m._eventTimer
    assert running(m) and first.interval == 0.5
    m.eventCheckPeriod = 0.5
    assert running(m) and m._eventTimer is not first and first.cancelled
    m.eventCheckPeriod = 0.05
    assert m.eventCheckPeriod == 0.1 and m._eventTimer.interval == 0.1
    assert "Increasing event check period 0.05 to 0.1s." in logger.lines("warning")
    timer = m._eventTimer
    with pytest.raises(TypeError):
        m.eventCheckPeriod = None
    assert m._eventTimer is timer and m.eventCheckPeriod == 0.1 and lock_free(m)
    m.eventCheckPeriod = 0
    assert m._eventTimer is None and timer.cancelled and m.eventCheckPeriod == 0


def test_update_settings(master, logger):
    m = master(period=0.5, sizes=0)
    host = Host()
    m.updateEventSettings(None, None, None, None, host)
    assert m._eventTimer is None and logger.calls == []
    m.updateEventSettings(2, None, None, cb, host)
    assert m._eventCallbacks[2] == (cb, host) and running(m)
    timer = m._eventTimer
    m.updateEventSettings(2, None, 3, None, None)
    assert m._eventTimer is timer and m._eventCallbacks[2] == (cb, host)
    assert m._eventCollectionSizes == [0, 0, 3, 0]
    m.updateEventSettings(None, 0.2, None, False, None)
    assert m._eventTimer is not timer and m._eventTimer.interval == 0.2 and m._eventCallback is None
    m.updateEventSettings(2, None, None, False, None)
    assert m._eventCallbacks == [None] * 4 and running(m)
    m.updateEventSettings(None, None, 0, None, None)
    assert m._eventTimer is None


def test_update_settings_failing_midway(master):
    m = master(period=0.5)
    m.setEventCollectionSize(None, 10)
    with pytest.raises(ValueError):
        m.updateEventSettings(None, 0.3, "many", None, None)
    assert m._eventTimer is None and m.eventCheckPeriod == 0.3 and lock_free(m)
    m.setEventCallback()
    assert running(m)


def test_size_zero_stops_the_timer(master):
    m = master(period=0.5)
    m.setEventCollectionSize(None, 5)
    assert running(m)
    m.setEventCollectionSize(None, 0)
    assert m._eventTimer is None
    m.setEventCollectionSize(3, 1)
    assert running(m)
