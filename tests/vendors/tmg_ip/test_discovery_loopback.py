"""Discovery, blink, master information and the stop of unread streams against fake masters on loopback."""
import pytest

import tarnvik.base.Halvix as H
from fake_tmg import tg
from fake_tmg_ip import address, discovery_reply, driver_address, master_info_payload

M1, M2 = address(2), address(3)
REQUEST = b"\x2b\x00\x02\x96\x00\x10IO-Link-Device-Tool-Device-Discovery\x00"


def test_discover_one_master(base, tmg_net):
    net = tmg_net(2)
    record = base.discover(M1)
    assert (record.address, record.mac, record.vendorId) == (M1, "00:1A:2B:3C:4D:02", 0x0123)
    assert net[0].requests == [REQUEST] and net[1].requests == []
    assert [s[1] for s in net[0].senders] == [base._udp.getsockname()[1]]


def test_discover_goes_on_past_malformed_replies(base, tmg_net, api):
    net = tmg_net(1)
    good = net[0].handlers[0x96]
    net[0].handlers[0x96] = lambda fake, request: [tg(0x96, 0, b"\x00" * 10),
                                                   discovery_reply(name="AB").replace(b"AB\x00", b"\xed\xa0\x80\x00"),
                                                   good(fake, request)]
    assert base.discover(M1).address == M1
    assert sum("invalid discovery reply" in line for line in api._logger.lines("debug")) == 2


def test_event_during_discovery_is_filed(base, tmg_net):
    net = tmg_net(1)
    net[0].before = [tg(0x04, 1, bytes([0x00, 0xC0, 0x20, 0x00, 0x00, 0x51, 0x18]))]
    assert base.discover(M1).address == M1
    port, event = base._readEventBuffer(M1)
    assert port == 1 and event is not None


def test_stream_during_discovery_is_stopped_at_its_end(base, tmg_net, api):
    net = tmg_net(1)
    net[0].before = [net[0].tmg.stream_sample(2, b"\x01"), net[0].tmg.stream_sample(3, b"\x01")]
    assert base.discover(M1).address == M1
    assert net[0].requests[-1] == b"\x05\x00\x02\x1e\x03"
    assert base._pdUnknownStreams == {}
    assert base._udp.gettimeout() == 0.2
    assert "TMG-IP: Unexpected streaming detected at %s port 3. Stopping it." % M1 in api._logger.lines("info")


def test_unread_stream_of_other_master_stopped_after_exchange(base, tmg_net, api):
    net = tmg_net(2)
    base._processTMG(M2, b"\x05\x00\x02\x67\x00", None)  # M2 becomes a known sender
    net[1].sample(1, to=driver_address())
    assert base._processTMG(M1, b"\x05\x00\x02\x67\x00", None)[1] == 0x67
    assert net[1].requests[-1] == b"\x05\x00\x02\x1e\x01"
    assert base._pdUnknownStreams == {}


def test_unconfirmed_stop_does_not_fail_the_exchange_and_is_asked_again(base, tmg_net, api):
    net = tmg_net(2)
    base._processTMG(M2, b"\x05\x00\x02\x67\x00", None)
    net[1].silent = True
    net[1].sample(4, to=driver_address())
    # The exchange's own reply came: it is returned, and the stream whose stop went unconfirmed stays noted.
    assert base._processTMG(M1, b"\x05\x00\x02\x67\x00", None)[0] == master_info_payload()
    assert net[1].requests[-1] == b"\x05\x00\x02\x1e\x04"
    assert base._pdUnknownStreams == {M2: 4}
    assert any(M2 in line and "not confirmed" in line for line in api._logger.lines("warning"))
    # The next exchange asks that master to stop again; once it confirms, the entry goes.
    net[1].silent = False
    asked = len(net[1].requests)
    assert base._processTMG(M1, b"\x05\x00\x02\x67\x00", None)[0] == master_info_payload()
    assert net[1].requests[asked:] == [b"\x05\x00\x02\x1e\x04"]
    assert base._pdUnknownStreams == {}


def test_blink(base, tmg_net):
    net = tmg_net(1)
    assert base.discoveryBlink(M1) is None
    assert net[0].requests == [b"\x05\x00\x02\x98\x00"]


def test_blink_refused(base, tmg_net):
    net = tmg_net(1)
    net[0].handlers[0x98] = lambda fake, request: tg(0x02, 0, b"\x07")
    with pytest.raises(H.DriverException) as e:
        base.discoveryBlink(M1)
    assert str(e.value) == "Unexpected response %s: 02.00.07" % M1


def test_master_info(K, base, tmg_net):
    tmg_net(1)
    K.TmgIpBaseDriver.clearMasterIps()
    info = base.getMasterInfo(M1, None)
    assert (info["Address"], info["Firmware Version"], info["Stack Version"]) == (M1, "2.1.1", "1.0.5")
    assert K.TmgIpBaseDriver._hasMasterIp(M1)


@pytest.mark.parametrize("reply, message", [
    (tg(0x02, 0, b"\x01\x02"), "Master Error ({}): 02.00.01.02"),
    (tg(0x67, 0, b"21"), "Master Error ({}): 32.31"),
])
def test_master_info_refused_or_short(base, tmg_net, reply, message):
    net = tmg_net(1)
    net[0].handlers[0x67] = lambda fake, request: reply
    with pytest.raises(H.MasterException) as e:
        base.getMasterInfo(M1, None)
    assert str(e.value) == message.format(M1)
