import pytest

from tarnvik.base import _KavrelBase as K

M = K.IoddMasterDriver
C = K.CommonMasterDriver


@pytest.fixture
def listed(fake, page):
    """A master with an ISDU device on port 1 and a device without ISDU on port 3, both in operate."""
    m = fake(devices={1: page(), 3: page(vendor=0x0310, device=7, cap=0x00)})
    m.modes[1] = m.modes[3] = M.Mode.OPERATE
    m.idents[1] = {"vendorName": "Acme", "productName": "Gauge", "firmwareRevision": "V1.2"}
    return m


def test_devices_of_the_active_ports(listed, api):
    m = listed
    devices = m.getDevices()
    assert m.flat()[0] == ("_activatePorts", None, {})
    assert ("getDeviceInfo", 1, range(16, 25)) in m.flat()
    assert [d[:5] for d in devices] == [(m, "10.0.0.1", 1, "Fam Master", "FM-1"),
                                        (m, "10.0.0.1", 3, "Fam Master", "FM-1")]
    assert devices[0][5] == m.idents[1] and devices[1][5] == {}
    assert devices[1][6] == K.Kavrel.parseDirectParameterPage(m.devices[3])[0]
    assert api._logger.lines("debug")[-3:] == ["10.0.0.1: read device infos",
                                               "10.0.0.1 port 1: device found: Acme Gauge (V1.2)",
                                               "10.0.0.1 port 3: device found: 784 7 (None)"]


def test_options_reach_activation_and_identification(listed):
    options = {"activatePorts": "off", "identIndexes": [16, 18]}
    listed._portModes = [None, M.Mode.OPERATE, None, None]
    devices = listed.getDevices(5, [1], options)
    assert [d[2] for d in devices] == [1]
    assert listed.flat()[0] == ("_activatePorts", [1], options)
    assert ("getDeviceInfo", 1, [16, 18]) in listed.flat()


def test_product_code_is_the_masters_product_code(listed):
    del listed._masterInfo["Product Code"]
    assert {d[4] for d in listed.getDevices()} == {None}


def test_tmg_masters_are_named_from_their_ids(fake, page):
    m = fake(devices={0: page()}, name="TMG-IP")
    m.modes[0] = M.Mode.OPERATE
    assert m.getDevices()[0][3:5] == ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")


def test_a_port_without_page_1_is_left_out(listed, api):
    listed.readErrors = {1: [OSError("gone")]}
    assert [d[2] for d in listed.getDevices()] == [3]
    assert "10.0.0.1 port 1: failed to read device." in api._logger.lines("warning")


@pytest.mark.parametrize("answer", [{}, None])
def test_a_device_without_identification_is_still_listed(listed, api, answer):
    listed.getDeviceInfo = lambda port, identIndexes: answer
    devices = listed.getDevices()
    assert [d[5] for d in devices] == [{}, {}]
    assert "10.0.0.1 port 1: failed to read device identification information" in api._logger.lines("warning")


def test_errors_of_activation_reach_the_caller(listed):
    with pytest.raises(ValueError):
        listed.getDevices(options={"activatePorts": "never"})


def test_a_master_without_information_fails(listed):
    listed._masterInfo = None
    listed.getMasterInfo = lambda: None
    with pytest.raises(TypeError):
        listed.getDevices()
