"""A master whose `address` was written None since its connect disconnects from the registry entry the connect
made; with the address put back it connects and reads again."""

from tarnvik.base import _KavrelBase as B

from fake_tmg_ip import address

A = address(2)
NAME = b"vendor name"


def test_a_master_whose_address_was_written_none_disconnects_and_connects_again(base, tmg_net, K):
    fake = tmg_net(1)[0]
    fake.tmg.ports[1].params[(0x10, 0)] = NAME
    m = K.TmgIpMasterDriver(base, A, {"activatePorts": "off"}, True)
    m.address = None
    m.disconnect()
    assert A not in B.IoddBaseDriver.commonDrivers.getActiveMasterAddresses()
    m.address = A
    m.connect({"activatePorts": "off"})
    assert m.read(1, 0x10) == NAME
    m.disconnect(force=True)
