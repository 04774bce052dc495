import pytest

import tarnvik.base.Halvix as H
from drivers import family
from host_api import HostDevice, HostMaster


@pytest.fixture
def reg(registry):
    return registry


TmgBase, TmgMaster, Device = family("TMG-IP")
SimBase, SimMaster, _ = family("Sim")


class TestBaseDrivers:
    def test_register_once_per_class(self, reg):
        drv = TmgBase(reg)
        with pytest.raises(H.DriverException, match=r"^Driver already registered: TMG-IP\.$"):
            reg.addBaseDriver(TmgBase.__new__(TmgBase))
        assert reg.getBaseDriver(TmgBase) is drv
        SimBase(reg)
        assert reg.checkBaseDriverActive(SimBase)

    def test_unknown_class(self, reg):
        assert not reg.checkBaseDriverActive(SimBase)
        with pytest.raises(H.DriverException, match=r"^No driver registered for Sim\.$"):
            reg.getBaseDriver(SimBase)

    def test_base_drivers_view_is_live(self, reg):
        view = reg.getBaseDrivers()
        drv = TmgBase(reg)
        assert list(view) == [drv]

    def test_log_line(self, reg, api):
        TmgBase(reg)
        assert api._logger.lines("debug") == ['Opened base driver "TMG-IP".']

    def test_no_log_without_iodd(self, reg, api):
        H.CommonDriverManager.iodd = None
        drv = TmgBase(reg)
        assert reg.getBaseDriver(TmgBase) is drv and api._logger.lines() == []


class TestHostObjects:
    def test_iodd_masters(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "10.0.0.1")
        host = HostMaster(m, "10.0.0.1")
        assert reg.getIoddMaster(TmgBase, "10.0.0.1") is None
        before = reg.getIoddMasters()
        reg.addIoddMaster(host)
        assert reg.getIoddMaster(TmgBase, "10.0.0.1") is host and before == []
        assert reg.getIoddMasters() == [host]
        with pytest.raises(H.DriverException, match=r"^Master already registered for 10\.0\.0\.1\.$"):
            reg.addIoddMaster(HostMaster(m, "10.0.0.1"))
        reg.removeIoddMaster(host)
        with pytest.raises(H.DriverException, match=r"^No master registered for 10\.0\.0\.1\.$"):
            reg.removeIoddMaster(host)
        assert reg.getIoddMaster(SimBase, "x") is None

    def test_iodd_master_of_unregistered_family_is_a_key_error(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        reg._addresses[SimBase] = []  # master of another family without a base driver
        with pytest.raises(KeyError):
            reg.addIoddMaster(HostMaster(SimMaster(reg, "B"), "B"))
        assert reg.getIoddMasters() == []

    def test_connected_devices(self, reg):
        a1, b1, a2 = object(), object(), object()
        for key, dev in ((("A", 1), a1), (("B", 1), b1), (("A", 2), a2)):
            reg.addConnectedDev(key, dev)
        assert reg.getConnectedDevPorts("A") == [1, 2]
        assert reg.getConnectedDevPorts("C") == []
        assert reg.getConnectedDevPorts() == reg.getConnectedDevPorts("") == [("A", 1), ("B", 1), ("A", 2)]
        other = object()
        reg.addConnectedDev(("A", 1), other)
        assert reg.getConnectedDev(("A", 1)) is other and reg.getConnectedDev(("Z", 1)) is None
        assert reg.removeConnectedDev(("A", 1)) is other
        with pytest.raises(KeyError):
            reg.removeConnectedDev(("A", 1))
        assert reg.getConnectedDevs() == [b1, a2]


class TestMasters:
    def test_lookups(self, reg):
        TmgBase(reg)
        a, b, c = (TmgMaster(reg, x) for x in "ABC")
        b.connect()
        assert reg.getInactiveMasterAddresses() == ["A", "C"]
        assert reg.getMasterAddresses() == ["A", "B", "C"] and reg.getMasterDrivers() == [a, b, c]
        assert reg.getActiveMasterAddresses() == ["B"] and reg.getActiveMasterDrivers() == [b]
        assert reg.checkMasterDriver("A") and not reg.checkActiveMasterDriver("A")
        with pytest.raises(H.DriverException, match=r"^No active master registered for A\.$"):
            reg.getActiveMasterDriver("A")
        with pytest.raises(H.DriverException, match=r"^No master registered for D\.$"):
            reg.getMasterDriver("D")
        with pytest.raises(H.DriverException, match=r"^Master already registered for A\.$"):
            reg.addMasterDriver("A", a)
        with pytest.raises(H.DriverException, match=r"^Active master already registered for B\.$"):
            reg.addActiveMasterDriver("B", b)

    def test_address_lists_are_live(self, reg):
        assert reg.getDriverAddresses(TmgBase) == [] and TmgBase not in reg._addresses
        TmgBase(reg)
        lst = reg.getDriverAddresses(TmgBase)
        TmgMaster(reg, "A")
        assert lst == ["A"]

    def test_master_of_unregistered_family_is_a_key_error(self, reg):
        with pytest.raises(KeyError):
            TmgMaster(reg, "A")
        assert reg.getMasterAddresses() == []

    def test_ports(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        assert reg.checkActivePorts("A", 1) is None
        with pytest.raises(KeyError):
            reg.addPort("A", 1, object())
        m.connect()
        assert reg.checkActivePorts("A", 1) == {}
        with pytest.raises(H.DriverException, match=r"^Cannot access port for inactive A\.$"):
            reg.getPortDriver("A", 1)
        d1, d2 = Device(reg, m, 1), Device(reg, m, 2)
        d1.connect()
        d2.connect()
        assert reg.checkActivePorts("A", 1) is True and reg.checkActivePorts("A", 3) is False
        with pytest.raises(H.DriverException, match=r"^Master A has already active port 1\.$"):
            reg.addPort("A", 1, d1)
        with pytest.raises(H.DriverException, match=r"^Port 3 not available for A\.$"):
            reg.getPortDriver("A", 3)
        assert reg.getPortDriver("A", 2) is d2
        assert reg.getPortDrivers() == reg.getPortDrivers("") == reg.getPortDrivers("A") == [d1, d2]
        assert reg.getPortDrivers("B") == []
        assert reg.getPorts("A") is reg._ports["A"] and reg.getPorts("B") == {}

    def test_remove_port_by_force(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        d = Device(reg, m, 1)
        d.connect()
        with pytest.raises(H.DriverException, match=r"^Cannot remove active master A\.$"):
            reg.removePort("A", 1)
        assert reg.checkActivePorts("A", 1)
        reg.removePort("A", 1, True)
        assert d.disconnects == 1 and reg.getPorts("A") == {}
        d.connect()
        reg.removePort("A", 1, None)
        assert d.disconnects == 1 and reg.getPorts("A") == {}

    def test_remove_active_master(self, reg, api):
        TmgBase(reg)
        m = TmgMaster(reg, "A", {"Product Name": "Box", "Serial Number": "42"})
        m.connect()
        d = Device(reg, m, 1)
        d.connect()
        with pytest.raises(H.DriverException, match=r"^Cannot remove active master A\.$"):
            reg.removeActiveMasterDriver("A")
        assert m.disconnects == [] and d.disconnects == 0
        reg.removeActiveMasterDriver("A", True)
        assert d.disconnects == 1 and m.disconnects == [(None, True, True)]
        assert reg.getActiveMasterAddresses() == [] and reg.getActiveDriverAddresses(TmgBase) == []
        assert "A" not in reg._ports and reg.checkMasterDriver("A")
        assert api._logger.lines("debug")[-2:] == [
            'TMG-IP master connected to "A": Box, S/N: 42', 'TMG-IP master "A" disconnected']

    def test_inactive_master_without_ports_is_dropped_without_disconnect(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        m._connected = False
        reg.removeActiveMasterDriver("A")
        assert m.disconnects == [] and reg.getActiveMasterAddresses() == []

    def test_master_info_is_read_only_for_the_log(self, reg, api):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        assert m.info_reads == 1
        assert api._logger.lines("debug")[-1] == 'TMG-IP master connected to "A": PC-1'
        H.CommonDriverManager.iodd = None
        m2 = TmgMaster(reg, "B")
        m2.connect()
        assert m2.info_reads == 0

    def test_master_disconnect_deregisters_itself(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        m.disconnect()
        assert reg.getActiveMasterAddresses() == [] and m.disconnects == [(None, False, False)]

    def test_remove_master_driver(self, reg, api):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        with pytest.raises(H.DriverException, match=r"^Cannot remove active master A\.$"):
            reg.removeMasterDriver("A")
        assert reg.checkActiveMasterDriver("A") and reg.checkMasterDriver("A")
        reg.removeMasterDriver("A", True)
        assert reg.getMasterAddresses() == [] and reg.getDriverAddresses(TmgBase) == []
        assert api._logger.lines("debug")[-1] == 'TMG-IP master "A" removed'

    def test_remove_master_that_lost_its_connection(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        m._connected = False
        reg.removeMasterDriver("A")
        assert reg.getActiveMasterAddresses() == [] and reg._ports == {}
        assert reg.getActiveDriverAddresses(TmgBase) == [] and m.disconnects == []
        TmgMaster(reg, "A").connect()  # the address is free again

    def test_remove_master_that_lost_its_connection_keeps_registered_ports(self, reg):
        TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        Device(reg, m, 1).connect()
        m._connected = False
        with pytest.raises(H.DriverException, match=r"^Cannot remove active master A\.$"):
            reg.removeMasterDriver("A")
        assert reg.checkMasterDriver("A") and reg.checkActivePorts("A", 1)


class TestRemoveBaseDriver:
    def test_refused_while_masters_are_active(self, reg):
        drv = TmgBase(reg)
        TmgMaster(reg, "A").connect()
        with pytest.raises(H.DriverException, match=r"^Cannot remove active driver TMG-IP\.$"):
            reg.removeBaseDriver(TmgBase)
        assert reg.getBaseDriver(TmgBase) is drv and reg.checkActiveMasterDriver("A")

    def test_forced_removal_closes_an_open_driver_once(self, reg, api):
        drv = TmgBase(reg)
        m = TmgMaster(reg, "A")
        m.connect()
        TmgMaster(reg, "B")
        reg.removeBaseDriver(TmgBase, True)
        assert drv.closed == 1 and m.disconnects == [(None, True, True)]
        for member in ("_drivers", "_addresses", "_openAddresses", "_ioddmasters"):
            assert TmgBase not in getattr(reg, member)
        assert reg.getMasterAddresses() == []
        assert api._logger.lines("debug")[-1] == 'Closed base driver "TMG-IP".'
        TmgBase(reg)  # the family can register again

    def test_driver_closing_itself(self, reg):
        drv = TmgBase(reg)
        drv.close()
        assert drv.closed == 1 and not reg.checkBaseDriverActive(TmgBase)


def test_rename_address(reg):
    TmgBase(reg)
    SimBase(reg)
    a = TmgMaster(reg, "A")
    TmgMaster(reg, "B")
    a.connect()
    devA1, devA2 = HostDevice("A", 1), HostDevice("A", 2)
    d1, d2 = Device(reg, a, 1), Device(reg, a, 2)
    d1.connect(devA1)
    d2.connect(devA2)
    host = HostMaster(a, "A")
    reg.addIoddMaster(host)
    devB1 = HostDevice("B", 1)
    for key, dev in ((("A", 1), devA1), (("B", 1), devB1), (("A", 2), devA2)):
        reg.addConnectedDev(key, dev)
    reg.renameAddress("A", "D")
    assert list(reg._masters) == ["B", "D"] and list(reg._openMasters) == ["D"]
    assert list(reg._ports) == ["D"] and reg._ioddmasters[TmgBase] == {"D": host}
    assert list(reg._openDevs) == [("B", 1), ("D", 1), ("D", 2)]
    assert reg.getDriverAddresses(TmgBase) == ["B", "D"] and reg.getActiveDriverAddresses(TmgBase) == ["D"]
    assert devA1._port == ("D", 1) and devA2._port == ("D", 2) and devA1._device._address == "D"
    assert devB1._port == ("B", 1)
    with pytest.raises(KeyError):
        reg.renameAddress("Q", "R")


def test_rename_key():
    d = {"a": 1, "b": 2}
    H.CommonDriverManager._renameKey(d, "a", "c")
    H.CommonDriverManager._renameKey(d, "x", "y")
    assert list(d.items()) == [("b", 2), ("c", 1)]


def test_iodd_is_a_class_member(reg):
    assert H.CommonDriverManager.iodd is None and reg.iodd is None


def test_rename_key_refusals_and_same_key():
    with pytest.raises(TypeError):
        H.CommonDriverManager._renameKey({}, [1], 2)
    d = {"a": 1}
    H.CommonDriverManager._renameKey(d, "a", "a")
    assert d == {"a": 1}


def test_rename_address_onto_itself_keeps_every_entry(reg):
    TmgBase(reg)
    a = TmgMaster(reg, "A")
    TmgMaster(reg, "B")
    a.connect()
    dev = HostDevice("A", 1)
    Device(reg, a, 1).connect(dev)
    reg.addIoddMaster(HostMaster(a, "A"))
    reg.addConnectedDev(("A", 1), dev)
    reg.renameAddress("A", "A")
    assert list(reg._masters) == ["A", "B"] and list(reg._openMasters) == ["A"] and list(reg._ports) == ["A"]
    assert list(reg._ioddmasters[TmgBase]) == ["A"] and list(reg._openDevs) == [("A", 1)]
    assert reg.getDriverAddresses(TmgBase) == ["A", "B"] and dev._port == ("A", 1)


def test_connected_device_keys_are_read_as_pairs(reg):
    class Pair:
        def __init__(self, *items):
            self.items = items

        def __getitem__(self, i):
            return self.items[i]

    reg.addConnectedDev(Pair("A", 3), object())
    assert reg.getConnectedDevPorts("A") == [3]


def test_refusal_for_an_address_that_is_no_valid_utf8(reg):
    with pytest.raises(H.DriverException) as info:
        reg.getMasterDriver("COM\udc80")
    assert info.value.message == "No master registered for COM\udc80." and info.value.code == -1


def test_a_replaced_map_is_refused_not_used(reg):
    reg._masters = None
    with pytest.raises(TypeError):
        reg.checkMasterDriver("A")


# Caller data of a wrong type, drivers that change the registry while it walks it.

def _active_master(reg):
    TmgBase(reg)
    m = TmgMaster(reg, "A")
    m.connect()
    return m


@pytest.mark.parametrize("member, key, value, call", [
    ("_ports", "A", [1], lambda reg: reg.checkActivePorts("A", 1)),
    ("_ports", "A", [1], lambda reg: reg.getPortDriver("A", 1)),
    ("_ports", "A", [1], lambda reg: reg.getPortDrivers()),
    ("_ports", "A", [1], lambda reg: reg.removeActiveMasterDriver("A", True)),
    ("_ports", "A", [1], lambda reg: reg.renameAddress("A", "B")),
    ("_addresses", TmgBase, ("A",), lambda reg: reg.getDriverAddresses(TmgBase)),
    ("_addresses", TmgBase, ("A",), lambda reg: reg.removeBaseDriver(TmgBase, True)),
    ("_openAddresses", TmgBase, ("A",), lambda reg: reg.renameAddress("A", "B")),
    ("_ioddmasters", TmgBase, [1], lambda reg: reg.getIoddMasters()),
    ("_masters", None, [1], lambda reg: reg.getInactiveMasterAddresses()),
])
def test_registry_data_of_a_wrong_type_is_a_type_error(reg, member, key, value, call):
    _active_master(reg)
    if key is None:
        setattr(reg, member, value)
    else:
        getattr(reg, member)[key] = value
    with pytest.raises(TypeError, match=r"must be a (dict|list), not (list|tuple)"):
        call(reg)


def _drops_known_entry(m):
    del m.registry._masters[m.address]


def _removes_itself(m):
    m.registry.removeMasterDriver(m.address)


@pytest.mark.parametrize("deregister", [_drops_known_entry, _removes_itself])
@pytest.mark.parametrize("remove", [
    lambda reg: reg.removeMasterDriver("A", True), lambda reg: reg.removeBaseDriver(TmgBase, True)])
def test_master_that_deregisters_itself_while_removed(reg, deregister, remove):
    m = _active_master(reg)
    plain_disconnect = m.disconnect

    def disconnect(*args, **kwargs):
        plain_disconnect(*args, **kwargs)
        deregister(m)

    m.disconnect = disconnect
    remove(reg)
    assert reg._masters == reg._openMasters == reg._ports == {}
    assert reg.getDriverAddresses(TmgBase) == reg.getActiveDriverAddresses(TmgBase) == []


def test_family_of_four_masters_opened_and_closed_twice(reg, api):
    for _ in range(2):
        base = TmgBase(reg)
        masters = [TmgMaster(reg, a) for a in "ABCD"]
        for m in masters[1:]:
            m.connect()
            Device(reg, m, 1).connect()
        base.close()
        assert base.closed == 1 and not reg.checkBaseDriverActive(TmgBase)
        assert reg._masters == reg._openMasters == reg._ports == {}
        assert [m.disconnects for m in masters] == [[]] + [[(None, True, True)]] * 3
        assert api._logger.lines("debug")[-1] == 'Closed base driver "TMG-IP".'


def test_master_removing_another_master_of_its_family(reg):
    base = TmgBase(reg)
    a, b, c = (TmgMaster(reg, x) for x in "ABC")
    a.connect()
    plain_disconnect = a.disconnect

    def disconnect(*args, **kwargs):
        plain_disconnect(*args, **kwargs)
        reg.removeMasterDriver("B", True)

    a.disconnect = disconnect
    base.close()
    assert reg._masters == {} and not reg.checkBaseDriverActive(TmgBase)


def test_device_removing_another_port_of_its_master(reg):
    m = _active_master(reg)
    d1, d2, d3 = (Device(reg, m, p) for p in (1, 2, 3))
    for d in (d1, d2, d3):
        d.connect()
    plain_disconnect = d1.disconnect

    def disconnect(*args, **kwargs):
        plain_disconnect(*args, **kwargs)
        d2.disconnect()

    d1.disconnect = disconnect
    reg.removeActiveMasterDriver("A", True)
    assert (d1.disconnects, d2.disconnects, d3.disconnects) == (1, 1, 1)
    assert "A" not in reg._ports and not reg.checkActiveMasterDriver("A")


def test_device_reconnecting_while_its_master_moves_is_updated_once(reg):
    m = _active_master(reg)
    d1, d2 = Device(reg, m, 1), Device(reg, m, 2)
    moves = []

    class Reconnecting(HostDevice):
        def __setattr__(self, name, value):
            if name == "_port" and hasattr(self, "_port"):
                moves.append(value)
                if len(moves) == 1:  # the device comes back on its port meanwhile
                    reg.removePort("A", 1, None)
                    reg.addPort("A", 1, d1)
            super().__setattr__(name, value)

    d1.connect(Reconnecting("A", 1))
    d2.connect(HostDevice("A", 2))
    reg.renameAddress("A", "D")
    assert moves == [("D", 1)] and d2._connectediodd._port == ("D", 2)
    assert list(reg._ports["D"]) == [2, 1]


def test_connected_device_key_dropped_while_looked_at(reg):
    class Key(tuple):
        def __getitem__(self, i):
            reg._openDevs.pop(self, None)
            return tuple.__getitem__(self, i)

    reg.addConnectedDev(Key(("A", 1)), object())
    reg.addConnectedDev(("A", 2), object())
    assert reg.getConnectedDevPorts("A") == [1, 2]
    assert list(reg._openDevs) == [("A", 2)]


def test_master_closing_its_own_family_while_removed(reg):
    base = TmgBase(reg)
    a, b = TmgMaster(reg, "A"), TmgMaster(reg, "B")
    a.connect()
    plain_disconnect = a.disconnect

    def disconnect(*args, **kwargs):
        plain_disconnect(*args, **kwargs)
        base.close()

    a.disconnect = disconnect
    reg.removeBaseDriver(TmgBase, True)
    assert base.closed == 1 and not reg.checkBaseDriverActive(TmgBase) and reg._masters == {}
