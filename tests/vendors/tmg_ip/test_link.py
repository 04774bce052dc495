"""The TMG IP datagram link: exchanges with fake masters on loopback."""

import pytest

from fake_tmg import tg
from fake_tmg_ip import EVENT_RECORD, master_info_payload

INFO = b"\x05\x00\x02\x67\x00"


def test_exchange_returns_payload_code_and_port(base, tmg_net):
    net = tmg_net(1)
    assert base._processTMG("127.0.0.2", INFO, None) == (master_info_payload(), 0x67, 0)
    assert net[0].requests == [INFO]
    assert net[0].senders[0][1] == 2000
