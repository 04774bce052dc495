"""Process-data streaming of the ifm IP master through its timers and push, end to end over the listener."""

import pytest

from fake_ifm_ip import chunked


def pdin(port):
    return "/iolinkmaster/port[%d]/iolinkdevice/pdin" % (port + 1)


@pytest.fixture
def master(base, fake, open_master):
    m = open_master(fake, connect=True)
    yield m
    net = m._getEventCallbackAddr()
    for (address, idx, adr) in list(base._timerListenerAdrs.get(net, [])):
        m._removeTimerListener(idx, [adr], net)


def subs(fake):
    return {k[0]: v for k, v in fake.model.subscriptions.items()}


def test_timer_stream_start_read_and_stop(base, fake, master):
    code, dt = master.streamProcessDataStartCmd(2, 100.9)
    assert (code, dt) == (0, 100)
    assert subs(fake)["/timer[1]/counter"] == [pdin(2)]
    master._pdPort = 2
    payload = {"/timer[1]/counter": {"code": 200, "data": 7}, pdin(2): {"code": 200, "data": "0102"}}
    fake.post(("127.0.0.1", base._eventListenPort),
              chunked(fake.notification(payload, srcurl="x/timer[1]/counter")))
    q = master.getStreamBuffer()
    assert q.get(timeout=10) == (1, 7, {2: b"\x01\x02"})
    assert master._hasData() == (0, b"")
    q.put((1, 8, {2: b"\x03"}))
    n, sample = master._hasData()
    assert n == 3 and master.parseStreamProcessDataCmd(sample, False) == b"\x03"
    assert master.parseStreamProcessDataCmd(b"", False) is None
    master.streamProcessDataStopCmd()
    assert "/timer[1]/counter" not in subs(fake)


def test_second_interval_takes_timer_2_and_same_interval_shares_timer_1(base, fake, master):
    assert master._startPdListener([0], 200) == (0, 200)
    assert master._startPdListener([1], 100) == (0, 100)
    assert subs(fake)["/timer[2]/counter"] == [pdin(1)]
    before = [r["adr"] for r in fake.requests()]
    assert master._startPdListener([3], 200) == (0, 200)
    sent = [r["adr"] for r in fake.requests()][len(before):]
    assert not any("interval" in a for a in sent)
    assert subs(fake)["/timer[1]/counter"] == [pdin(0), pdin(3)]
    master._stopPdListener([0])
    assert subs(fake)["/timer[1]/counter"] == [pdin(3)]


def smob_values(fake, on=()):
    for n in range(4):
        fake.model.values["/iolinkmaster/port[%d]/senddatatosmob" % (n + 1)] = n in on


def test_push_rate_goes_through_timer_0(base, fake, master):
    smob_values(fake)
    assert master._startPdListener([0], 500) == (0, 500)
    assert subs(fake)["/timer[0]/counter"] == [pdin(0)]


def test_no_usable_path_falls_back_to_timed_sampling(base, fake, master, api):
    base._timersEnabled = ()
    base._smobEnabled = False
    code, dt = master.streamProcessDataStartCmd(0, 100)
    assert code == -1


def test_failed_timer_subscription_returns_minus_one_and_leaves_nothing(base, fake, master, api):
    fake.model.codes["/timer[1]/counter/datachanged/subscribe"] = 500
    assert master._startPdListener([0], 100) == (-1, 100)
    net = master._getEventCallbackAddr()
    assert not base._getTimerListenerAddrAdrs(net)
    assert any(l.startswith("ifm failed to subscribe timer 1 at ") and l.endswith(". Use polling instead...")
               for l in api._logger.lines("debug"))
    code, _ = master.streamProcessDataStartCmd(0, 100)
    assert code == -1
    assert any("PD streaming not possible" in l for l in api._logger.lines("info"))


def test_resubscribe_errors(base, fake, master):
    net = master._getEventCallbackAddr()
    master._addTimerListener(1, [pdin(0)], 100, net)
    master._addTimerListener(1, [pdin(0)], 100, net)  # logged, unchanged
    assert subs(fake)["/timer[1]/counter"] == [pdin(0)]
    with pytest.raises(Exception, match="ifm timer cannot remove elements: not registered for timer 1"):
        master._removeTimerListener(1, [pdin(3)], net)



@pytest.mark.parametrize("idx, adrs, dt, net", [
    (16, None, None, None),
    (1, None, 100, ("127.0.0.1",)),
    (1, [pdin(0)], 100, 5),
    (1, [], "a", []),
])
def test_timer_listener_with_bad_arguments_is_logged(base, fake, master, api, idx, adrs, dt, net):
    master._addTimerListener(idx, adrs, dt, net)
    failed = [l for l in api._logger.lines("debug") if l.startswith("ifm failed to subscribe timer %s at " % idx)]
    assert failed and failed[-1].endswith(". Use polling instead...")
    assert not base._getTimerListenerAddrAdrs(master._getEventCallbackAddr())

def test_disable_smob_all(base, fake, master, api):
    smob_values(fake, on=(1,))
    master._disableSmobAll(master._getStat(-1))
    assert any(l.startswith("ifm disable all smobs: ") for l in api._logger.lines("info"))
