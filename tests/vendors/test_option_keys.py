"""A misspelt option is told. Where a family's options table does not know a key given to its base driver or its
master, a UserWarning names the key, the family and the options it knows, which are the keys of the family's stubs;
every option of the stubs given at once is taken without a word, and so are the sections of other families in a
dictionary that getMaster takes."""
import contextlib
import os
import re
import sys
import warnings

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from tarnvik.base import _KavrelSim as S
from fixture_kit import keep_on_loopback
from test_argument_types import close_master

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import stub_types  # noqa: E402

# A value of each option of the stubs that works without a peer.
VALUES = {"timeout": 0.5, "discoverRetries": 1, "interfaces": ["127.0.0.1"], "netmask": "/24", "httpTimeout": 0.5,
          "eventListenerPort": 0, "maxConnections": 2, "eventListenerMaxConnections": 2, "discoverTimeout": 0.5,
          "maxNumParallelDiscoveries": 4, "smobEnabled": True, "timersEnabled": [1, 2], "eventReadLatest": 1,
          "connectTimeout": 1.0, "debugEventTimer": False, "sendRetries": 1, "receiveRetries": 1, "tcpTimeout": 0.5,
          "readRetries": 2, "activatePorts": "off", "eventCollectionSize": 5, "eventCheckPeriod": 0,
          "disconnectPortMode": None, "checkDevSetPortRepeats": 3, "onlyConnected": None, "DSconfig": "disabled",
          "portMode": "operate", "serial": "S-1", "special": {"USB VID": 0x1234}, "addrCheck": True,
          "usbIds": [[0x1234, 0x42]], "connectRetries": 2, "portDetectionFailure": "warning", "useBasicDriver": True,
          "initMaster": "sim", "masterEventMode": "TMG", "onlyActive": True, "identIndexes": [16], "newPort": False}


def stub_keys(family, place):
    """The options of a family at a place, as the stubs give them."""
    return stub_types.place_keys(family, place)


def udp_port_zero(monkeypatch, cls):
    monkeypatch.setattr(cls, "initUdp", lambda self, bindPort: B.UdpBaseDriver.initUdp(self, 0))


def sim_base(monkeypatch, options):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([S.Sim]))
    try:
        return S.SimBaseDriver(options=options)
    except BaseException:
        drop_sim()
        raise


def drop_sim():
    reg = B.IoddBaseDriver.commonDrivers
    if reg.checkBaseDriverActive(S.SimBaseDriver):
        reg.removeBaseDriver(S.SimBaseDriver, force=True)


def ip_base(cls, udp=False):
    def make(monkeypatch, options):
        if udp:
            udp_port_zero(monkeypatch, cls)
        keep_on_loopback(monkeypatch, cls)
        if hasattr(cls, "_discoverTimeout"):  # a class value the option sets
            monkeypatch.setattr(cls, "_discoverTimeout", cls._discoverTimeout)
        return cls(options=options)
    return make


def usb_base(cls):
    return lambda monkeypatch, options: cls(options=options)


def ble_base(monkeypatch, options):
    monkeypatch.setattr(B.BleBaseDriver, "_discoverTimeout", B.BleBaseDriver._discoverTimeout)
    monkeypatch.setattr(B.BleMasterDriver, "_minConnectTimeout", B.BleMasterDriver._minConnectTimeout)
    return K.NubixBleBaseDriver(None, options)


# driver name: (maker of the base driver, master driver class, an address nothing answers at)
FAMILIES = {
    "Sim": (sim_base, S.SimMasterDriver, "sim2"),
    "TMG-USB": (usb_base(K.TmgUsbSerialBaseDriver), K.TmgUsbSerialMasterDriver, "/dev/tv-none"),
    "ifm-USB": (usb_base(K.IfmUsbSerialBaseDriver), K.IfmUsbSerialMasterDriver, "/dev/tv-none"),
    "IQ2-USB": (usb_base(K.Iq2UsbSerialBaseDriver), K.Iq2UsbSerialMasterDriver, "/dev/tv-none"),
    "TMG-IP": (ip_base(K.TmgIpBaseDriver, udp=True), K.TmgIpMasterDriver, "127.0.0.9"),
    "ifm-IP": (ip_base(K.IfmIpBaseDriver), K.IfmIpMasterDriver, "127.0.0.9"),
    "Turck-IP": (ip_base(K.TurckIpBaseDriver), K.TurckIpMasterDriver, "127.0.0.9"),
    "REST-IP": (ip_base(K.RestIpBaseDriver), K.RestIpMasterDriver, "127.0.0.9"),
    "IQ2-IP": (ip_base(K.Iq2IpBaseDriver, udp=True), K.Iq2IpMasterDriver, "127.0.0.9"),
    "nubix-IP": (ip_base(K.NubixIpBaseDriver, udp=True), K.NubixIpMasterDriver, "127.0.0.9"),
    "nubix-BLE": (ble_base, K.NubixBleMasterDriver, "EE:0F"),
}
assert sorted(FAMILIES) == sorted(stub_types.FAMILY_OPTIONS)


@contextlib.contextmanager
def told():
    """The UserWarnings given inside, as texts."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        texts = []
        yield texts
    texts.extend(str(w.message) for w in caught if issubclass(w.category, UserWarning))


@contextlib.contextmanager
def base_of(family, monkeypatch, options):
    make = FAMILIES[family][0]
    base = make(monkeypatch, options)
    try:
        yield base
    finally:
        base.close()
        if family == "Sim":
            drop_sim()


def assert_names(text, key, family, place):
    where = "base driver" if place == "base" else "master"
    assert text.startswith("Unknown option %r for the %s %s (ignored); its options are: " % (key, family, where))
    for known in stub_keys(family, place):
        assert repr(known) in text.split(": ", 1)[1]


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_base_driver_tells_a_misspelt_option_and_takes_its_table_quietly(api, monkeypatch, family):
    good = {k: VALUES[k] for k in stub_keys(family, "base")}
    with told() as texts, base_of(family, monkeypatch, dict(good, timout=0.5, **{"tcp timeout": 1})):
        pass
    assert len(texts) == 2, texts
    assert_names(texts[0], "timout", family, "base")
    assert_names(texts[1], "tcp timeout", family, "base")
    with told() as texts, base_of(family, monkeypatch, good):
        pass
    assert texts == []


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_master_tells_a_misspelt_option_and_takes_its_table_quietly(api, monkeypatch, family):
    _, master_cls, address = FAMILIES[family]
    good = {k: VALUES[k] for k in stub_keys(family, "master")}
    with base_of(family, monkeypatch, {"initMaster": None} if family == "Sim" else {}) as base:
        for options, wanted in ((dict(good, tcpTimout=0.5), ["tcpTimout"]), (good, [])):
            with told() as texts:
                opened(lambda: master_cls(base, address, options, False))
            assert len(texts) == len(wanted), texts
            for text, key in zip(texts, wanted):
                assert_names(text, key, family, "master")


def known_keys(texts):
    """The keys that the one warning among `texts` says the family knows there."""
    assert len(texts) == 1, texts
    return set(re.findall(r"'([^']*)'", texts[0].split("; its options are: ", 1)[1]))


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_stub_options_of_base_and_master_are_the_keys_the_family_reads(api, monkeypatch, family):
    # The stubs' TypedDicts take every key of the family's table of what it reads, and no other.
    with told() as texts, base_of(family, monkeypatch, {"tvNoSuchOption": 1}):
        pass
    assert known_keys(texts) == set(stub_keys(family, "base"))
    _, master_cls, address = FAMILIES[family]
    with base_of(family, monkeypatch, {"initMaster": None} if family == "Sim" else {}) as base:
        with told() as texts:
            opened(lambda: master_cls(base, address, {"tvNoSuchOption": 1}, False))
    assert known_keys(texts) == set(stub_keys(family, "master"))


def opened(make):
    """Makes a master where nothing answers: its options are taken before it opens, which may fail."""
    m = None
    with contextlib.suppress(Exception):
        m = make()
    if m is not None:
        close_master(m)


# Another family's section with a misspelt key of its own, which is not this family's business.
OTHER = {"Turck-IP": {"tcpTimeoutt": 1}, "TMG-IP": {"timeoutt": 1}}
# getMaster of these families hands its options to the master flat, as their connect reads them.
FLAT = {"Sim", "TMG-USB", "ifm-USB", "IQ2-USB"}


# The Bluetooth LE family's getMaster needs the Bluetooth library; its master's constructor is checked above.
@pytest.mark.parametrize("family", sorted(set(FAMILIES) - {"nubix-BLE"}))
def test_get_master_tells_a_misspelt_option_of_its_own_section_only(api, monkeypatch, family):
    _, _, address = FAMILIES[family]
    other = "TMG-IP" if family == "Turck-IP" else "Turck-IP"

    def options(own):
        if family == "TMG-IP":
            own = dict(own, useBasicDriver=True)  # no look-up of the maker first
        if family in FLAT:
            return dict(own, **{other: OTHER[other]})
        return {family: own, other: OTHER[other]}

    with base_of(family, monkeypatch, {"initMaster": None} if family == "Sim" else {}) as base:
        if family == "Sim":
            base.createSimMasterDriver(address, 2, "TMG")
        with told() as texts:
            opened(lambda: base.getMaster(address, options({"tcpTimout": 0.5}), False))
        assert len(texts) == 1, texts
        assert_names(texts[0], "tcpTimout", family, "master")
        with told() as texts:
            opened(lambda: base.getMaster(address, options({"eventCheckPeriod": 0}), False))
        assert texts == []
