"""Input that cannot work is refused when it is given, with a text that names the argument and what it must be;
what is taken works. Over the master families and their fakes; a refused call leaves nothing behind."""
import contextlib
import functools

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from tarnvik.base import _KavrelSim as S
from test_argument_types import FAMILIES, close_master, family  # noqa: F401 (fixture)


class GuideHost:
    """The guide's host object: a logger, nothing else."""

    def __init__(self):
        self._logger = H.Logger(-1)


@pytest.fixture
def guide_host():
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = GuideHost()
    yield
    H.CommonDriverManager.iodd = old


class Decoder:
    """An iodd given with an event callback: connected, and decodes each event into the callback's arguments."""
    connected = True

    def __init__(self):
        self.parsed = []

    def _parseEvent(self, drvev, port, dioEvent, narg):
        self.parsed.append((port, drvev[0]))
        return (port, drvev[0]), "text"


def nubix_ip_master(stack, monkeypatch):
    from fake_nubix_ip import FakeNubixIp, address, private_port
    from fixture_kit import keep_on_loopback
    private_port(monkeypatch, K.NubixIpBaseDriver)
    keep_on_loopback(monkeypatch, K.NubixIpBaseDriver)
    fake = FakeNubixIp(address(2))
    stack.callback(fake.close)
    base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.2})
    stack.callback(base.close)
    m = K.NubixIpMasterDriver(base, fake.address, base.getOptions(None), True)
    stack.callback(close_master, m)
    return m


def sim_world(stack, monkeypatch, **options):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([S.Sim]))
    base = S.SimBaseDriver(options=options)
    stack.callback(lambda: B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(S.SimBaseDriver)
                   and B.IoddBaseDriver.commonDrivers.removeBaseDriver(S.SimBaseDriver, force=True))
    stack.callback(base.close)
    m = base.getMaster("sim", connect=True)
    stack.callback(close_master, m)
    return m


# ---- event callbacks ----

@pytest.mark.parametrize("set_callback", [
    pytest.param(lambda m, d, cb: m.setEventCallback(None, cb), id="master-all-ports"),
    pytest.param(lambda m, d, cb: m.setEventCallback(1, cb), id="master-port"),
    pytest.param(lambda m, d, cb: d.setEventCallback(cb), id="device"),
    pytest.param(lambda m, d, cb: m.updateEventSettings(1, None, None, cb, None), id="update-settings"),
    pytest.param(lambda m, d, cb: m.setEventCallback(1, cb, object()), id="iodd-without-decoder"),
])
def test_event_callback_without_a_decoding_iodd_is_refused_when_set(api, monkeypatch, set_callback):
    from sim_world import new_device
    with contextlib.ExitStack() as stack:
        m = sim_world(stack, monkeypatch, eventCheckPeriod=0.05)
        dev = new_device(m, 1)
        dev.connect()
        stack.callback(dev.disconnect)
        with pytest.raises(TypeError, match=r"^iodd must be the object that decodes the events for the callback, "
                                            r"with 'connected' and '_parseEvent\(drvev, port, dioEvent, narg\)', "
                                            r"not (NoneType|object)$"):
            set_callback(m, dev, lambda *event: None)
        assert m.getEventCallback() is None and m.getEventCallback(1) is None
        assert not m._threadLock.locked()


@pytest.mark.parametrize("per_port", [False, True], ids=["all-ports", "device"])
def test_event_callback_with_a_decoding_iodd_is_called(api, monkeypatch, per_port):
    from sim_world import EvM, EvS, EvT, new_device, wait_for
    with contextlib.ExitStack() as stack:
        m = sim_world(stack, monkeypatch, eventCheckPeriod=0.05)
        dev = new_device(m, 1)
        dev.connect()
        stack.callback(dev.disconnect)
        got, decoder = [], Decoder()
        if per_port:
            dev.setEventCallback(lambda port, code: got.append((port, code)), decoder)
        else:
            m.setEventCallback(None, lambda port, code: got.append((port, code)), decoder)
        dev.triggerEvent(0x8CA0, EvT.WARNING, EvM.APPEARED, EvS.DEVICE)
        assert wait_for(lambda: (1, 0x8CA0) in got)
        assert (1, 0x8CA0) in decoder.parsed


# ---- getDeviceInfo with the guide's host object ----

NO_INDEX_VAR = (r"^getDeviceInfo needs the host object's _getIndexVar\(index\), the description of an ISDU index "
                r"\(Halvix.CommonDriverManager.iodd\); the host object \(GuideHost\) has none$")


@pytest.mark.parametrize("fam", ["nubix_ip", "turck", "iq2_tcp"])
def test_device_info_without_the_hosts_index_descriptions_names_what_is_missing(guide_host, monkeypatch, fam):
    with contextlib.ExitStack() as stack:
        m = (nubix_ip_master if fam == "nubix_ip" else FAMILIES[fam])(stack, monkeypatch)
        port = 0 if fam == "nubix_ip" else 1
        with pytest.raises(AttributeError, match=NO_INDEX_VAR):
            m.getDeviceInfo(port)
        assert not m._threadLock.locked()


# The device facade made without an iodd reads with the host object's logger: it answers as its master does.
@pytest.mark.parametrize("fam, device, answer", [
    ("tmg_ip", K.TmgIp, {}),
    ("rest", K.RestIp, {"vendorId": 13398, "deviceId": 43981, "productName": "Sensor 2", "serialNumber": "SN0002"}),
    ("turck", K.TurckIp, AttributeError),
])
def test_device_facade_without_iodd_answers_device_info_as_its_master(guide_host, monkeypatch, fam, device, answer):
    with contextlib.ExitStack() as stack:
        m = FAMILIES[fam](stack, monkeypatch)
        d = device(m, 1, None)
        if answer is AttributeError:
            with pytest.raises(AttributeError, match=NO_INDEX_VAR):
                d.getDeviceInfo()
        else:
            assert d.getDeviceInfo() == answer == m.getDeviceInfo(1)


# ---- wrong input on the device operations ----

def test_negative_subindex_is_refused_by_every_family(family):
    fam, m = family
    with pytest.raises(ValueError, match=r"^subIdx out of range: -1 \(valid: 0\.\.255\)$"):
        m.read(1, 24, -1)
    with pytest.raises(ValueError, match=r"^subIdx out of range: -1 \(valid: 0\.\.255\)$"):
        m.write(1, 24, -1, b"x", None)


def test_simulated_device_refuses_a_negative_subindex(api, monkeypatch):
    from sim_world import new_device
    with contextlib.ExitStack() as stack:
        m = sim_world(stack, monkeypatch)
        dev = new_device(m, 1)
        dev.connect()
        stack.callback(dev.disconnect)
        with pytest.raises(ValueError, match=r"^subIdx out of range: -1 \(valid: 0\.\.255\)$"):
            dev.read(24, -1)
        assert dev.read(24, 0) == b"sim"


@pytest.mark.parametrize("ports", [b"\x00\x01", bytearray(b"\x01"), "x"], ids=["bytes", "bytearray", "text"])
def test_process_data_of_ports_that_are_no_port_numbers_is_a_value_error_naming_them(family, ports):
    fam, m = family
    if fam == "iq2_tcp":
        pytest.skip("the IQ2 master has one port and reads it whatever the port")
    with pytest.raises(ValueError, match=r"^ports must be a port number or a list of port numbers, not "
                                         r"(bytes|bytearray|str) "):
        m.readProcessData(ports, None)


@pytest.mark.parametrize("call", [
    pytest.param(lambda m: m.write(99, 24, 0, b"x", None), id="write"),
    pytest.param(lambda m: m.read(99, 24), id="read"),
])
def test_rest_parameter_access_beyond_the_ports_names_the_port_and_the_range(api, monkeypatch, call):
    from test_argument_types import m_fake, rest_master
    with contextlib.ExitStack() as stack:
        m = rest_master(stack, monkeypatch)
        fake = m_fake.pop(m)
        sent = len(fake.requests)
        with pytest.raises(H.DriverException, match=r"^Port out of range: 99 \(valid: 0\.\.3\)$"):
            call(m)
        assert len(fake.requests) == sent


# ---- the simulated master ----

@pytest.mark.parametrize("cmd", [
    pytest.param(lambda: B.IoddMasterDriver.Mode.OPERATE, id="port-mode"),
    pytest.param(lambda: B.Kavrel.EventType.ERROR, id="event-type"),
    pytest.param(lambda: True, id="bool"),
    pytest.param(lambda: "1", id="text"),
    pytest.param(lambda: 1.0, id="float"),
])
def test_data_storage_command_of_another_kind_is_a_type_error_and_changes_nothing(api, monkeypatch, cmd):
    from sim_world import new_device
    DS = B.IoddMasterDriver.DataStorageCmd
    with contextlib.ExitStack() as stack:
        m = sim_world(stack, monkeypatch, eventCheckPeriod=0)
        new_device(m, 1)
        m.setDataStorage(1, 0x1234, 3, 7, [24], b"sim", b"")
        image = m.core._dataStorage[1]
        assert image is not None
        with pytest.raises(TypeError, match=r"^cmd must be an IoddMasterDriver.DataStorageCmd or its integer value, "
                                            r"not \w+$"):
            m.dataStorageCommand(1, cmd())
        # EventType.ERROR equals CLEAR: taken, it cleared the image.
        assert m.core._dataStorage[1] == image
        m.dataStorageCommand(1, DS.CLEAR)
        assert m.core._dataStorage[1] is None


@pytest.mark.parametrize("port, kind", [(2.0, "float"), ("2", "str"), (b"2", "bytes")])
def test_simulated_device_on_a_port_that_is_no_integer_is_a_type_error_that_leaves_the_port_free(
        api, monkeypatch, port, kind):
    from sim_world import make_iodd
    with contextlib.ExitStack() as stack:
        m = sim_world(stack, monkeypatch, eventCheckPeriod=0)
        for make in (lambda: S.Sim(m, port, make_iodd()), lambda: m.createSimDevice(port, make_iodd())):
            with pytest.raises(TypeError, match="^port must be an integer, not %s$" % kind):
                make()
            assert m.core.getSimDevicePorts() == []
        sim = m.createSimDevice(2, make_iodd())
        assert m.core.getSimDevicePorts() == [2] and sim.port == 2


# ---- streams ----

class TakesSamples:
    def __init__(self):
        self.samples = []

    def __call__(self, sample):
        self.samples.append(sample)


@pytest.mark.parametrize("make", [
    pytest.param(lambda got: TakesSamples(), id="callable-object"),
    pytest.param(lambda got: functools.partial(list.append, got), id="partial"),
    pytest.param(lambda got: got.append, id="built-in"),
])
def test_stream_filename_that_is_another_callable_is_refused_and_works_as_the_callback(api, monkeypatch, make):
    with contextlib.ExitStack() as stack:
        m = FAMILIES["sim"](stack, monkeypatch)
        got = []
        take = make(got)
        with pytest.raises(TypeError, match=r"^filename takes a file name, a plain function or bound method \(the "
                                            r"callback\) or a plot configuration, not a callable [\w.]+: give it as "
                                            r"callback=$"):
            m.streamProcessDataStart(1, take, 20)
        assert not m.isStreamingActive()
        m.streamProcessDataStart(1, None, 20, callback=take)
        table = m.streamProcessDataStop(1, maxNumber=2)
        samples = take.samples if isinstance(take, TakesSamples) else got
        assert len(table.rows) >= 2 and samples


# ---- a device driver on another family's master, a master with connected devices ----

@pytest.mark.parametrize("fam, device, own, other", [
    ("rest", K.TmgIp, "TMG-IP", "REST-IP"),
    ("turck", K.RestIp, "REST-IP", "Turck-IP"),
    ("tmg_ip", K.TurckIp, "Turck-IP", "TMG-IP"),
])
def test_device_driver_on_another_familys_master_is_a_type_error_naming_both(api, monkeypatch, fam, device, own,
                                                                                 other):
    with contextlib.ExitStack() as stack:
        m = FAMILIES[fam](stack, monkeypatch)
        with pytest.raises(TypeError, match=r"^master must be of the family %s for a %s device driver; master %s is "
                                            r"of the family %s \(\w+\)$" % (own, device.__name__, m.address, other)):
            device(m, 1, None)
        assert B.IoddBaseDriver.commonDrivers.getPorts(m.address) in ({}, [], None)


def test_master_with_connected_devices_names_its_address_and_their_ports(api, monkeypatch):
    with contextlib.ExitStack() as stack:
        m = FAMILIES["turck"](stack, monkeypatch)
        devices = [K.TurckIp(m, port, None) for port in (2, 1)]
        for d in devices:
            d.connect()
            stack.callback(d.disconnect)
        with pytest.raises(H.VarneloException, match=r"^Master has active connections to devices: %s ports 1, 2\. "
                                                     r"Use force to disconnect anyway\.$" % m.address):
            m.disconnect()
        assert m.connected()


# ---- options of a wrong type, masters that cannot be opened, a base driver whose port is taken ----

@pytest.mark.parametrize("open_it, option", [
    pytest.param(lambda base, addr: base.getMaster(addr, {"Turck-IP": {"eventCheckPeriod": "fast"}}),
                 "eventCheckPeriod", id="turck-event-check-period"),
    pytest.param(lambda base, addr: base.getMaster(addr, {"Turck-IP": {"tcpTimeout": "x"}}), "tcpTimeout",
                 id="turck-tcp-timeout"),
])
def test_option_of_a_wrong_type_is_a_type_error_naming_the_option(api, monkeypatch, open_it, option):
    from fake_turck_tcp import FakeTurckTcp
    from fixture_kit import keep_on_loopback
    fake = FakeTurckTcp()
    keep_on_loopback(monkeypatch, K.TurckIpBaseDriver)
    base = K.TurckIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    try:
        with pytest.raises(TypeError, match=r"^option %s must be a number, not str$" % option):
            open_it(base, fake.address)
        assert not B.IoddBaseDriver.commonDrivers.checkMasterDriver(fake.address)
    finally:
        base.close()
        fake.close()


def test_tmg_ip_base_option_of_a_wrong_type_is_a_type_error_naming_it(api, monkeypatch):
    from fake_tmg_ip import private_port
    from fixture_kit import keep_on_loopback
    private_port(monkeypatch, K.TmgIpBaseDriver)
    keep_on_loopback(monkeypatch, K.TmgIpBaseDriver)
    for key in ("timeout", "httpTimeout"):
        with pytest.raises(TypeError, match=r"^option %s must be a number, not str$" % key):
            K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], key: "x"})
        assert not B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(K.TmgIpBaseDriver)


def turck_base(monkeypatch):
    from fixture_kit import keep_on_loopback
    keep_on_loopback(monkeypatch, K.TurckIpBaseDriver)
    return K.TurckIpBaseDriver(options={"interfaces": ["127.0.0.1"]}), {"Turck-IP": {"tcpTimeout": 0.5}}


def iq2_base(monkeypatch):
    from fixture_kit import keep_on_loopback
    monkeypatch.setattr(K.Iq2IpBaseDriver, "initUdp", lambda self, bindPort: B.UdpBaseDriver.initUdp(self, 0))
    keep_on_loopback(monkeypatch, K.Iq2IpBaseDriver)
    return K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]}), {"IQ2-IP": {"tcpTimeout": 0.5}}


def nubix_base(monkeypatch):
    from fake_nubix_ip import private_port
    from fixture_kit import keep_on_loopback
    private_port(monkeypatch, K.NubixIpBaseDriver)
    keep_on_loopback(monkeypatch, K.NubixIpBaseDriver)
    return K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.1, "sendRetries": 1,
                                        "receiveRetries": 1}), None


def ifm_base(monkeypatch):
    from fixture_kit import keep_on_loopback
    keep_on_loopback(monkeypatch, K.IfmIpBaseDriver)
    return K.IfmIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.5}), None


# "::1" fails to resolve for the IPv4 families without a look-up; nothing listens at a fresh loopback address.
@pytest.mark.parametrize("make_base, where", [
    pytest.param(nubix_base, "::1", id="nubix-ip-no-such-address"),
    pytest.param(nubix_base, "fresh", id="nubix-ip-silent"),
    pytest.param(iq2_base, "::1", id="iq2-tcp-no-such-address"),
    pytest.param(iq2_base, "fresh", id="iq2-tcp-refused"),
    pytest.param(turck_base, "::1", id="turck-no-such-address"),
    pytest.param(turck_base, "fresh", id="turck-refused"),
    pytest.param(ifm_base, "::1", id="ifm-http-no-such-address"),
    pytest.param(ifm_base, "fresh", id="ifm-http-refused"),
])
def test_master_that_cannot_be_opened_is_could_not_open_naming_the_address(api, monkeypatch, make_base, where):
    from fake_ifm_ip import fresh_address
    base, options = make_base(monkeypatch)
    address = fresh_address() if where == "fresh" else where
    try:
        with pytest.raises(H.CouldNotOpenMasterException) as e:
            base.getMaster(address, options, connect=True)
        assert address in str(e.value)
        assert not B.IoddBaseDriver.commonDrivers.checkMasterDriver(address)
    finally:
        base.close()


def test_base_driver_whose_udp_port_is_taken_names_the_port_and_leaves_the_family_free(api, monkeypatch):
    import errno
    import socket
    from fixture_kit import keep_on_loopback
    keep_on_loopback(monkeypatch, K.NubixIpBaseDriver)
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("", 0))
    port = holder.getsockname()[1]
    monkeypatch.setattr(K.NubixIpBaseDriver, "initUdp", lambda self, bindPort: B.UdpBaseDriver.initUdp(self, port))
    try:
        with pytest.raises(OSError) as e:
            K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
        assert e.value.errno == errno.EADDRINUSE
        assert str(e.value) == "[Errno %d] %s (UDP port %d of the nubix-IP base driver)" % (
            errno.EADDRINUSE, os_text(errno.EADDRINUSE), port)
    finally:
        holder.close()
    base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    base.close()


def os_text(code):
    import os
    return os.strerror(code)
