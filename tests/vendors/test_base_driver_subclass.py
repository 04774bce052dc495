"""A caller's subclass of a family's base driver works as the family's class does, and a master whose base
driver was closed refuses to connect in words.

Each family runs in a child interpreter on the fake of the user's guide (tests/fixtures/guide_bench.py)."""

import pytest

import runners

PRELUDE = runners.GUIDE_PRELUDE

# bench: (family class, constructor arguments, target, master options); the subclass overrides `refreshOptions`,
# which the constructors call, or the hook named in HOOKS.
HOOKS = {"sim": "createSimMasterDriver"}
# What a master of a closed base driver says when asked to connect, where the family has its own words.
CLOSED = {"sim": "Simulation base and its components are invalid. Please create new simulation components!"}
FAMILIES = {
    "sim": ("S.SimBaseDriver", "", "'sim'", None),
    "tmg-ip": ("K.TmgIpBaseDriver", "options=IP", "ADDRESS", {"TMG-IP": {"activatePorts": "off"}}),
    "balluff-web": ("K.TmgIpBaseDriver", "options=IP", "ADDRESS", {"TMG-IP": {"activatePorts": "off"}}),
    "rest": ("K.RestIpBaseDriver", "options=IP", "ADDRESS", {"REST-IP": {"activatePorts": "off"}}),
    "ifm-http": ("K.IfmIpBaseDriver", "options=IP", "ADDRESS", {"ifm-IP": {"activatePorts": "off"}}),
    "turck": ("K.TurckIpBaseDriver", "options={'interfaces': ['127.0.0.1']}", "ADDRESS", {"Turck-IP": {"activatePorts": "off"}}),
    "nubix-ip": ("K.NubixIpBaseDriver", "options=IP", "ADDRESS", None),
    "iq2-tcp": ("K.Iq2IpBaseDriver", "options={'interfaces': ['127.0.0.1']}", "ADDRESS",
                {"IQ2-IP": {"activatePorts": "off", "tcpTimeout": 2.0}}),
    "tmg-usb": ("K.TmgUsbSerialBaseDriver", "", "ADDRESS", {"TMG-USB": {"activatePorts": "off"}}),
    "ifm-usb": ("K.IfmUsbSerialBaseDriver", "", "ADDRESS", {"ifm-USB": {"activatePorts": "off"}}),
    "iq2-usb": ("K.Iq2UsbSerialBaseDriver", "", "ADDRESS", {"IQ2-USB": {"activatePorts": "off"}}),
    "nubix-ble": ("K.NubixBleBaseDriver", "None, {'timeout': 2.0}", "ADDRESS", None),
}

SCRIPT = """
Family = %(family)s


class Mine(Family):
    hooked = 0


def hook(self, *args, **kwargs):
    Mine.hooked += 1
    return getattr(super(Mine, self), %(hook)r)(*args, **kwargs)


setattr(Mine, %(hook)r, hook)


def opened(cls):
    base = cls(%(args)s)
    master = base.getMaster(%(target)s, %(options)r, connect=True)
    assert master.connected() and master.baseDrv is base
    assert drivers.getActiveDriverAddresses(Family) == [master.address]
    return base, master


with guide_bench.BENCHES[%(bench)r]() as names:
    ADDRESS = names.get("ADDRESS")
    # The subclass: one base driver of the family, under the family's class, its hook called.
    base, master = opened(Mine)
    try:
        assert Mine.hooked >= 1
        assert drivers.getBaseDriver(Family) is base and drivers.getBaseDriver(Mine) is base
        assert drivers.checkBaseDriverActive(Family) and drivers.getDriverAddresses(Mine) == [master.address]
        try:
            Family(%(args)s)
        except H.DriverException as e:
            assert str(e) == Family.driverName() + " already active.", e
        else:
            raise AssertionError("a second base driver of the family")
        master.disconnect()
        assert not master.connected() and drivers.getActiveDriverAddresses(Family) == []
        master.connect()
        assert master.connected()
    finally:
        base.close()
    assert not drivers.checkBaseDriverActive(Family) and not drivers.checkBaseDriverActive(Mine)
    # A master of a closed base driver, of the subclass and of the family's own class.
    closed = [master]
    base, master = opened(Family)
    base.close()
    for master in closed + [master]:
        try:
            master.connect()
        except H.DriverException as e:
            assert str(e) == (%(closed)r or "The %%s base driver is closed: master %%s cannot connect through it."
                              %% (Family.driverName(), master.address)), e
        else:
            raise AssertionError("a master of a closed base driver connected")
        assert not master.connected() and not drivers.checkActiveMasterDriver(master.address)
print("ok")
"""


@pytest.mark.parametrize("bench", sorted(FAMILIES))
def test_subclass_and_closed_base_driver(bench):
    family, args, target, options = FAMILIES[bench]
    code = PRELUDE + SCRIPT % dict(family=family, args=args, target=target, options=options, bench=bench,
                                  hook=HOOKS.get(bench, "refreshOptions"), closed=CLOSED.get(bench))
    proc = runners.run_python(code, timeout=120)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stdout[-2000:] + proc.stderr[-3000:]
