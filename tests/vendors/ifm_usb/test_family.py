"""The ifm USB family: base driver, discovery through the fake pty master, construction and device driver."""

import pytest
from serial.tools.list_ports_common import ListPortInfo

import tarnvik.base.Halvix as H
from ifm_usb_helpers import OPTIONS, close_master
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

BASE, MASTER, DEVICE = K.IfmUsbSerialBaseDriver, K.IfmUsbSerialMasterDriver, K.IfmUsbSerial


def test_base_driver_state(base):
    assert base._active is True and base.isValid()
    assert (base._version, base._build, base._datum) == ("1.6.13", "0004", "2024/11/21")
    assert base._tree == {} and base._eventSubscribedPorts == {} and base._timerSubscribedPorts == {}
    assert isinstance(base._cid, int)
    assert B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(BASE)


def test_second_base_driver_is_refused(base):
    with pytest.raises(H.DriverException, match="^ifm-USB already active.$"):
        BASE()
    assert B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(BASE) and base.isValid()


def test_family_names():
    assert BASE.driverName() == MASTER.driverName() == "ifm-USB"
    assert DEVICE.getMasterDriverType() is MASTER and MASTER.getDriverType() is DEVICE
    assert MASTER.getBaseDriverType() is BASE and DEVICE.getBaseDriverType() is BASE
    assert BASE.getMasterDriverType() is MASTER
    assert MASTER.getDefaultEventCheckPeriod() == 0.25 and MASTER.getMinEventCheckPeriod() == 0.15


def test_not_supported_operations_touch_no_port(base):
    with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink("/dev/nothing")
    dev = object.__new__(DEVICE)
    for value in (True, None, "x"):
        with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
            dev.setWriteProcessDataValid(value)


def port(device, vid, pid, serial_number="S-1"):
    rec = ListPortInfo(device)
    rec.vid, rec.pid, rec.serial_number = vid, pid, serial_number
    rec.manufacturer, rec.description, rec.product = "Maker of Parts", "ifm USB master", "AL1350"
    return rec


def test_discovery_without_masters(base, listed):
    assert base.discover() == []


def test_discovery_reads_the_identity_over_the_pty(base, listed, fake):
    listed.extend([port(fake.name, 0x2630, 0x1060), port("/dev/ttyX", 0x2630, 0x1061),
                   port("/dev/ttyY", 0x0403, 0x1060)])
    found = base.discover()
    assert [r.address for r in found] == [fake.name]
    rec = found[0]
    assert rec.productCode == "AL1350" and rec.fwVersion == "2.3.1" and rec.productName == "AL1350"
    # The probe closed its port again and its master driver is not kept.
    assert rec._master is None and not B.IoddBaseDriver.commonDrivers.checkMasterDriver(fake.name)
    assert [r.split('"adr":')[1][:15] for r in fake.requests] == ['"gettree"}', '"/getdatamulti"', '"/getdatamulti"']


def test_constructor_without_connect_probes_and_registers(base, fake):
    m = MASTER(base, fake.name, OPTIONS)
    try:
        assert not m.connected() and m._commAddr == fake.name
        assert B.IoddBaseDriver.commonDrivers.getMasterDriver(fake.name) is m
        assert m._masterInfo["Product Name"] == "AL1350" and m._masterInfo["Fieldbus Type"] == "PROFINET"
        assert isinstance(m.commands, K.IfmMasterDriver.IfmMasterCommands)
    finally:
        close_master(m)


def test_constructor_failure_closes_and_registers_nothing(base, fake):
    fake.model.codes["/getdatamulti"] = 500
    with pytest.raises(H.RequestException):
        MASTER(base, fake.name, OPTIONS)
    assert fake.name not in B.IoddBaseDriver.commonDrivers.getMasterAddresses()


def test_get_master_probes_the_fake(base, fake):
    m = base.getMaster(fake.name, OPTIONS)
    try:
        assert isinstance(m, MASTER) and m._masterInfo["Serial Number"] == "S-1"
        m.connect(OPTIONS, check=True)
        assert m.commands.getAccessRights() == "IoT + fieldbus"
        assert m.getMasterInfo()["Product Code"] == "AL1350"
    finally:
        close_master(m)


def test_master_info_with_the_lock_held(master, fake):
    master._threadLock.acquire()
    try:
        assert master.getMasterInfo(noLock=True)["Tenant"] == ""
    finally:
        master._threadLock.release()


def test_a_logger_that_calls_back_into_the_master_gets_an_error(master, api):
    """A log line written inside an exchange that asks the master again fails instead of waiting for itself."""
    seen = []

    def debugSendRecv(msg, *args):
        if not seen:
            seen.append(1)
            try:
                master._getTlgValue("/deviceinfo/vendor/getdata", None)
            except RuntimeError as e:
                seen.append(str(e))

    api._logger.debugSendRecv = debugSendRecv
    assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000201234567"
    assert "noLock" in seen[1] and not master._threadLock.locked()


@pytest.mark.parametrize("level, logged", [(11, True), (10, False)])
def test_an_exchange_logs_its_request_and_reply_at_the_send_receive_level(master, api, level, logged):
    api._logger.logLevel = api._logger._logLevel = level
    api._logger.calls.clear()
    assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000201234567"
    lines = api._logger.lines("debugSendRecv")
    if not logged:
        assert lines == []
        return
    assert [line.split(": ", 1)[1][:5] for line in lines] == ["send ", "recv "]
    assert '"/deviceinfo/serialnumber/getdata"' in lines[0] and "000201234567" in lines[1]
