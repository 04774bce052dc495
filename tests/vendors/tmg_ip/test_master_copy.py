"""A copy of a connected master holds its own members and no registry entry of the original."""

import pytest
from tarnvik.base import _KavrelBase as B

from fake_tmg_ip import address

A = address(2)
NAME = b"vendor name"


def test_a_copy_of_a_connected_master_holds_its_own_members_and_no_entry_of_the_original(base, tmg_net, K):
    import copy
    fake = tmg_net(1)[0]
    fake.tmg.ports[1].params[(0x10, 0)] = NAME
    m = K.TmgIpMasterDriver(base, A, {"activatePorts": "off"}, True)
    twin = copy.copy(m)
    assert twin.baseDrv is base and twin.address == A
    twin.address = "127.0.0.9"
    assert m.address == A
    twin.address = A
    # A deep copy would need copies of the lock and the socket: refused.
    with pytest.raises(TypeError):
        copy.deepcopy(m)
    twin.disconnect()
    assert B.IoddBaseDriver.commonDrivers.getActiveMasterDriver(A) is m and m.connected()
    assert m.read(1, 0x10) == NAME
    m.disconnect(force=True)
