"""A master whose `address` was written None since its connect disconnects from the registry entry the connect
made; with the address put back it connects again."""

from tarnvik.base import _KavrelBase as B


def test_a_master_whose_address_was_written_none_disconnects_and_connects_again(open_usb):
    master, _peer = open_usb()
    address = master.address
    master.address = None
    master.disconnect()
    assert not master.connected()
    assert address not in B.IoddBaseDriver.commonDrivers.getActiveMasterAddresses()
    master.address = address
    master.connect({"timeout": 2.0, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
                    "special": {"USB VID": 0x1234, "USB PID": 0x0042}}, check=True)
    assert master.connected() and address in B.IoddBaseDriver.commonDrivers.getActiveMasterAddresses()
