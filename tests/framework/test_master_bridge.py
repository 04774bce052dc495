import json

import pytest

from tarnvik.base import _KavrelBase as K
from runners import run_threads

B = K.IoddBaseDriver
Bridge = K.IoddMasterBridge

ARGS = ["192.168.1.5", "00:02:01:aa:bb:cc", 0x1A, 0x0305, "station", "Acme", "Master 4", "P-4", "1.2", "SN1"]


class Drv(B):
    name = "TMG-IP"

    def driverName(self):
        return self.name


def test_record_from_eleven_arguments():
    base = B()
    r = Bridge(base, *ARGS)
    assert (r._base, r._special, r._master) == (base, None, None)
    assert [r.address, r.mac, r.vendorId, r.deviceId, r.name, r.vendor, r.productName, r.productCode, r.fwVersion,
            r.serial, r.special] == ARGS + [None]
    assert r.__doc__ == "IODD master bridge class."
    assert Bridge.address.__doc__ == "Master address." and Bridge.special.__doc__ == "Master special informations."
    with pytest.raises(AttributeError):
        r.address = "x"
    assert not hasattr(r, "serialNumber")


def test_text_form_layout():
    r = Bridge(None, *ARGS[:4], "Stätion", *ARGS[5:], special={"port": "/dev/ttyUSB0"})
    text = repr(r)
    assert "Stätion" in text
    data = json.loads(text)["IoddMasterBridge"]
    assert list(data) == ["address", "MAC address", "vendor ID", "device ID", "name", "vendor", "product name",
                          "product code", "firmware version", "serial number", "special"]
    assert text.startswith('{\n    "IoddMasterBridge": {\n        "address": "192.168.1.5",\n')
    assert text.endswith('        "special": {\n            "port": "/dev/ttyUSB0"\n        }\n    }\n}')
    assert repr(Bridge(None, *[None] * 10)).count("null") == 11
    assert json.loads(repr(Bridge(None, *[None] * 10)))["IoddMasterBridge"]["special"] is None


def test_text_form_fails_for_values_without_json_form():
    with pytest.raises(TypeError):
        repr(Bridge(None, b"\x01", *ARGS[1:]))


def test_constructor_arguments():
    with pytest.raises(TypeError):
        Bridge(None, *ARGS[:-1])
    with pytest.raises(TypeError):
        Bridge(None, *ARGS, bogus=1)
    r = Bridge(baseDrv=None, address="a", mac=None, vendorId=1, deviceId=2, name=None, vendor=None, productName=None,
               productCode=None, fwVersion=None, serialNumber=None, masterDrv="m")
    assert r._master == "m" and r.address == "a"


def test_gen_master_bridge():
    base = B()
    r = base._genMasterBridge(*ARGS, {"x": 1}, "master")
    assert isinstance(r, Bridge) and r._base is base and r.special == {"x": 1} and r._master == "master"
    assert base._genMasterBridge(*ARGS).special is None


def test_target_to_address():
    assert B._targetToAddress("COM3") == "COM3"
    assert B._targetToAddress(Bridge(None, *ARGS)) == "192.168.1.5"
    assert B._targetToAddress(5) is None and B._targetToAddress(["a"]) is None


@pytest.fixture
def master_ips():
    B.clearMasterIps()
    yield B._masterIps
    B.clearMasterIps()


def test_master_address_registry(master_ips):
    tmg, rest = Drv(), Drv()
    rest.name = "REST-IP"
    tmg._registerMasterIp("10.0.0.1")
    tmg._registerMasterIp("10.0.0.2")
    tmg._registerMasterIp("10.0.0.1")
    assert master_ips == {"TMG-IP": ["10.0.0.1", "10.0.0.2"]}
    assert B._hasMasterIp("10.0.0.1", "TMG-IP") is False
    assert B._hasMasterIp("10.0.0.1", "REST-IP") is True
    assert B._hasMasterIp("10.0.0.1") is True
    assert B._hasMasterIp("10.0.0.9") is False
    rest._registerMasterIp("10.0.0.1")
    assert master_ips == {"TMG-IP": ["10.0.0.1", "10.0.0.2"], "REST-IP": ["10.0.0.1"]}
    assert B._hasMasterIp("10.0.0.1", "TMG-IP") is True
    B.clearMasterIps()
    assert B._hasMasterIp("10.0.0.1") is False and B._masterIps is master_ips
    tmg._registerMasterIp("10.0.0.3")
    assert master_ips == {"TMG-IP": ["10.0.0.3"]}


def test_registry_survives_close_and_is_shared_by_threads(master_ips):
    drivers = []
    for i in range(4):
        d = Drv()
        d.name = "F%d" % (i % 2)
        drivers.append(d)

    def work(d):
        for n in range(200):
            d._registerMasterIp("10.1.%d.%d" % (n % 3, n % 7))

    run_threads(work, args=[(d,) for d in drivers])
    drivers[0].close()
    for name in ("F0", "F1"):
        assert sorted(master_ips[name]) == sorted({"10.1.%d.%d" % (n % 3, n % 7) for n in range(200)})
