"""A disconnect takes back the registry's entries that the connect made, whatever was written since into the members
that named them: a master's `address`, a device's `master`. Once the right value is back, the object connects and
reads again."""

from sim_world import B, new_device


def test_a_master_whose_address_was_written_none_disconnects_and_connects_again(sim_master):
    sim_master.address = None
    sim_master.disconnect()
    assert B.commonDrivers.getActiveMasterAddresses() == []
    sim_master.address = "sim"
    sim_master.connect()
    assert sim_master.connected() and B.commonDrivers.getActiveMasterAddresses() == ["sim"]
    dev = new_device(sim_master, 1)
    assert dev.connect() is True


def test_a_device_whose_master_was_written_none_disconnects_and_connects_again(sim_master):
    dev = new_device(sim_master, 1)
    assert dev.connect() is True
    master = dev.master
    dev.master = None
    dev.disconnect()
    assert B.commonDrivers.getPorts("sim") == {}
    dev.master = master
    assert dev.connect() is True
    assert B.commonDrivers.getPorts("sim") == {1: dev}
