"""A master whose `address` was written None since its connect disconnects from the registry entry the connect
made; with the address put back it connects again."""

from tmg_usb_helpers import OPTIONS
from tarnvik.base import _KavrelBase as B


def test_a_master_whose_address_was_written_none_disconnects_and_connects_again(master):
    address = master.address
    master.address = None
    master.disconnect()
    assert not master.connected()
    assert address not in B.IoddBaseDriver.commonDrivers.getActiveMasterAddresses()
    master.address = address
    master.connect(dict(OPTIONS), check=True)
    assert master.connected() and address in B.IoddBaseDriver.commonDrivers.getActiveMasterAddresses()
