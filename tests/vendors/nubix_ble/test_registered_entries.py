"""A Bluetooth LE master whose `address` was written None since its connect disconnects from the registry entry the
connect made; with the address put back it connects and reads again."""
from nubix_ble_kit import run


def test_a_master_whose_address_was_written_none_disconnects_and_connects_again():
    run("""
peer_at("D0:02")
m = base.getMaster("D0:02", None, True)
m.address = None
m.disconnect()
assert not m.connected() and "D0:02" not in reg.getActiveMasterAddresses()
m.address = "D0:02"
m.connect()
assert m.connected() and "D0:02" in reg.getActiveMasterAddresses()
assert m.read(0, 16) == b"Vendor"
m.disconnect()
finish()
""")
