"""Identification, identifier matching and the self-description of the device core."""
import json

import pytest

import sim_iodd

NAMES = ["vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
         "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]


def test_device_info_of_an_iodd_less_device(make_core):
    core = make_core(variables={60: sim_iodd.string("Location", 8)})
    info = core.getDeviceInfo()
    assert list(info) == NAMES
    assert info["productName"] == b"IODD-less Simulator" and info["firmwareRevision"] == b"9.8.7"
    assert core.iodd._logger.lines.count("reading index 16") == 1
    assert core.getDeviceInfo(18) == {"productName": b"IODD-less Simulator"}
    core.write(60, 0, b"home")
    assert core.getDeviceInfo([60, 99]) == {"Location": b"home\0\0\0\0"}


def test_device_info_through_the_description(make_core):
    core = make_core(isSimDevice=True)
    core.iodd._simdrv = type("Drv", (), {"core": core})()
    info = core.getDeviceInfo([16, 18])
    assert info == {"vendorName": "Tarnvik UG", "productName": "IODD-less Simulator"}


def test_failing_value_is_recorded_not_raised(make_core):
    core = make_core(variables={61: sim_iodd.uint("Secret", 8, rw="wo")})
    info = core.getDeviceInfo([18, 61])
    assert info == {"productName": b"IODD-less Simulator", "Secret": None}
    assert core.iodd._errorHandler.getLastError() == "Access denied"


def test_all_values_empty(make_core):
    core = make_core()
    core.data = {k: b"" for k in range(16, 25)} | {0: core.data[0]}
    assert core.getDeviceInfo() is None
    assert core.matchIdentifier(".*") is False


@pytest.mark.parametrize("pattern, hit", [("IODD-LESS SIMULATOR", True), ("iodd-less", False), ("sim", True),
                                          ("simnoiodd", True), ("12345", False)])
def test_match_identifier(make_core, pattern, hit):
    assert make_core().matchIdentifier(pattern) is hit


def test_invalid_pattern(make_core):
    import re
    with pytest.raises(re.error):
        make_core().matchIdentifier("(")


def test_self_description(make_core, make_sim):
    core = make_core()
    info = json.loads(repr(core))["SimCore"]
    assert list(info) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "pluggedin",
                          "deviceInfo"]
    assert info["address"] == "undefined" and info["masterInfo"] == "undefined" and info["port"] == "undefined"
    assert info["mode"] == "Simulation" and info["deviceInfo"]["vendorName"] == "54 61 72 6E 76 69 6B 20 55 47"
    sim = make_sim(port=3)
    info = json.loads(repr(sim))["SimDriver"]
    assert info["address"] == "sim0" and info["port"] == 3 and info["pluggedin"] is True
    assert info["masterInfo"]["Product Name"] == "Simulated master"


def test_self_description_when_the_information_fails(make_core):
    core = make_core()
    core.iodd._variables[16]["rw"] = "wo"
    info = json.loads(core._getInfo("X"))["X"]
    assert info["masterInfo"] == info["deviceInfo"] == "Access denied"


def test_non_ascii_text_is_kept(make_core):
    core = make_core()
    core.write(24, 0, "Zürich".encode())
    core.iodd._isSimDevice = True
    core.iodd._simdrv = type("Drv", (), {"core": core})()
    assert "Zürich" in repr(core)
