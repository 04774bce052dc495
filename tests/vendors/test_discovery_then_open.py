"""Discovery leaves no master registered or open: what it found opens afterwards, in the same run.

Each family runs in a child interpreter on the fake of the user's guide (tests/fixtures/guide_bench.py)."""

import pytest

import runners

PRELUDE = runners.GUIDE_PRELUDE

# bench: (base driver made in the child, master options, options of the discovery by address)
FAMILIES = {
    "tmg-ip": ("K.TmgIpBaseDriver(options=IP)", {"TMG-IP": {"activatePorts": "off"}}, None),
    "balluff-web": ("K.TmgIpBaseDriver(options=IP)", {"TMG-IP": {"activatePorts": "off"}}, None),
    "rest": ("K.RestIpBaseDriver(options=IP)", {"REST-IP": {"activatePorts": "off"}}, {"addrCheck": False}),
    "ifm-http": ("K.IfmIpBaseDriver(options=IP)", {"ifm-IP": {"activatePorts": "off"}}, {"addrCheck": False}),
    "nubix-ip": ("K.NubixIpBaseDriver(options=IP)", None, None),
    "iq2-tcp": ("K.Iq2IpBaseDriver(options={'interfaces': ['127.0.0.1']})",
                {"IQ2-IP": {"activatePorts": "off", "tcpTimeout": 2.0}}, None),
    "tmg-usb": ("K.TmgUsbSerialBaseDriver()", {"TMG-USB": {"activatePorts": "off"}}, None),
    "ifm-usb": ("K.IfmUsbSerialBaseDriver()", {"ifm-USB": {"activatePorts": "off"}}, None),
    "iq2-usb": ("K.Iq2UsbSerialBaseDriver()", {"IQ2-USB": {"activatePorts": "off"}}, None),
    "nubix-ble": ("K.NubixBleBaseDriver(None, {'timeout': 2.0})", None, None),
}

# The IQ2 TCP fake answers no discovery of its own: a discovery peer stands at its address.
EXTRA = {
    "iq2-tcp": "from fake_iq2_net import FakeIq2Discovery\nFakeIq2Discovery(ADDRESS)\n",
    "nubix-ble": "import bleak\nbleak.BleakScanner.devices = {ADDRESS: bleak.AdvertisementData(-50, 1, "
                 "['82d3bd6c-e61e-4c82-f343-77126cdcf903'])}\n",
}


# A search of all masters on the loopback fakes: by USB IDs and by a Bluetooth scan (the IP searches
# broadcast and ping, which a loopback fake cannot answer).
# IQ2 USB asks only the ports of USB IDs it is given (the fake's port record carries these).
ALL = {"ifm-usb": None, "iq2-usb": {"usbIds": [[0x1234, 0x0042]]}, "nubix-ble": None, "tmg-usb": None}
CASES = [(bench, True) for bench in sorted(FAMILIES)] + [(bench, False) for bench in sorted(ALL)]


@pytest.mark.parametrize("bench, by_address", CASES, ids=[b + ("" if a else "-all") for b, a in CASES])
def test_a_discovered_master_opens_afterwards(bench, by_address):
    make, master_options, discover_options = FAMILIES[bench]
    code = PRELUDE + """
with guide_bench.BENCHES[%r]() as names:
    ADDRESS = names["ADDRESS"]
%s
    base = %s
    try:
        if %r:
            found = base.discover(ADDRESS, %r)
        else:
            found = [r for r in base.discover(None, %r) if r.address == ADDRESS]
            assert len(found) == 1, found
            found = found[0]
        assert isinstance(found, K.IoddMasterBridge) and found.address == ADDRESS, found
        assert list(drivers.getMasterAddresses()) == [] and not drivers.checkActiveMasterDriver(ADDRESS)
        master = base.getMaster(found, %r, connect=True)
        assert master.connected()
        master.disconnect()
    finally:
        base.close()
print("ok")
""" % (bench, "".join("    " + line + "\n" for line in EXTRA.get(bench, "").splitlines()), make, by_address,
       discover_options, ALL.get(bench), master_options)
    proc = runners.run_python(code, timeout=90)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stdout[-2000:] + proc.stderr[-3000:]
