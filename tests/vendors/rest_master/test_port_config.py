"""Port configuration: reading the configuration object into settings, writing settings into it."""
import json

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

M = B.IoddMasterDriver
Mode, Dio, DS, Iol, Insp = M.Mode, M.DioMode, M.DataStorageCfg, M.IolVersion, M.InspectionLevel


def posted(fake):
    return [json.loads(b) for m, p, h, b in fake.requests if m == "POST"]


@pytest.mark.parametrize("cfg, status, want", [
    ({"mode": "IOLINK_AUTOSTART", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0", "iqConfiguration": "DIGITAL_INPUT"},
     "DEVICE_ONLINE", (Mode.OPERATE, Iol.IOL_11, DS.DISABLED, Insp.NO_CHECK, None, None, Dio.INPUT, "ok")),
    ({"mode": "DEACTIVATED", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0", "iqConfiguration": "NOT_SUPPORTED"},
     None, (Mode.INACTIVE, Iol.IOL_10, DS.DISABLED, Insp.COMPATIBLE, None, None, Dio.NOT_SUPPORTED, "ok")),
    ({"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE",
      "iqConfiguration": "DIGITAL_OUTPUT", "vendorId": 5, "deviceId": 6},
     "NOT_AVAILABLE", (Mode.OPERATE, Iol.IOL_11, DS.UPLOAD_DOWNLOAD, Insp.COMPATIBLE, 5, 6, Dio.OUTPUT, "not connected")),
    ({"mode": "IOLINK_MANUAL", "iqConfiguration": "SOMETHING"},
     "PORT_POWER_OFF", (Mode.OPERATE, None, None, None, None, None, "SOMETHING", "PORT_POWER_OFF")),
    ({"mode": "SCANNING", "iqConfiguration": "DIGITAL_INPUT", "validationAndBackup": "BOGUS"},
     None, ("SCANNING", None, None, None, None, None, Dio.INPUT, "ok")),
    ({"mode": "DIGITAL_OUTPUT", "iqConfiguration": "DIGITAL_INPUT"},
     None, (Mode.SIO_OUTPUT, None, None, None, None, None, Dio.INPUT, "ok")),
])
def test_mode_values(master, fake, cfg, status, want):
    fake.ports[0] = cfg
    fake.status[0]["statusInfo"] = status
    assert master._getModeVals(0) == want
    asked = "/iolink/v1/masters/1/ports/1/status" in fake.paths()
    assert asked == (want[0] == Mode.OPERATE)


def test_mode_only_asks_no_status(master, fake):
    assert master._getModeVals(0, cqModeOnly=True)[7] is None
    assert master.getPortMode(0) == Mode.OPERATE
    assert fake.paths() == ["/iolink/v1/masters/1/ports/1/configuration"] * 2


def test_port_config_record(master, fake):
    fake.ports[1] = {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1",
                     "iqConfiguration": "DIGITAL_INPUT", "vendorId": 9, "deviceId": 10}
    rec = master.getPortConfig(1)
    assert list(rec) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "status"]
    assert rec["iolRev"] == "1.1" and rec["inBytes"] is None and rec["outBytes"] is None
    assert master._inspLevels[1] is not None


def test_unknown_mode_counts_as_not_activated(master, fake):
    fake.ports[3] = {"mode": "SCANNING", "iqConfiguration": "DIGITAL_INPUT",
                     "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1", "vendorId": 1, "deviceId": 2}
    before = list(master._inspLevels)
    rec = master.getPortConfig(3)
    assert (rec["modeCQ"], rec["status"], rec["iolRev"], rec["inspLevel"]) == ("SCANNING", "ok", "1.1", Insp.COMPATIBLE)
    assert master._inspLevels == before


@pytest.mark.parametrize("cfg", [{"iqConfiguration": "DIGITAL_INPUT"}, {"mode": "DEACTIVATED"}])
def test_missing_keys(master, fake, cfg):
    fake.ports[0] = cfg
    with pytest.raises(H.DriverException, match="^Reply of %s without " % fake.address):
        master.getPortConfig(0)


def test_missing_status_info(master, fake):
    fake.status[0] = {}
    with pytest.raises(H.DriverException, match='^Reply of %s without "statusInfo": {}$' % fake.address):
        master.getPortConfig(0)


@pytest.mark.parametrize("kw, body", [
    (dict(pinCQ=Mode.OPERATE), {"mode": "IOLINK_AUTOSTART"}),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=310, did=1234),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1", "vendorId": 310,
      "deviceId": 1234}),
    (dict(pinCQ=Mode.OPERATE, vid=5), {"mode": "IOLINK_MANUAL", "validationAndBackup": "NO_DEVICE_CHECK"}),
    (dict(pinCQ=Mode.OPERATE, iolVer=Iol.IOL_10), {"mode": "IOLINK_MANUAL", "validationAndBackup": "NO_DEVICE_CHECK"}),
    (dict(pinCQ=Mode.OPERATE, iolVer=Iol.IOL_10, inspLevel=Insp.COMPATIBLE),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.0", "vendorId": 0, "deviceId": 0}),
    (dict(pinCQ=Mode.OPERATE, dsCfg=DS.DOWNLOAD, inspLevel=Insp.COMPATIBLE, vid=1, did=2),
     {"mode": "IOLINK_MANUAL", "validationAndBackup": "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE", "vendorId": 1,
      "deviceId": 2}),
    (dict(pinCQ=Mode.SIO_INPUT, pinDIO=Dio.OUTPUT), {"mode": "DIGITAL_INPUT", "iqConfiguration": "DIGITAL_OUTPUT"}),
    (dict(pinCQ=Mode.INACTIVE), {"mode": "DEACTIVATED"}),
    (dict(pinDIO=Dio.INPUT, iolVer=None, dsCfg=None, inspLevel=None, vid=None, did=None),
     {"iqConfiguration": "DIGITAL_INPUT"}),
    (dict(iolVer=None, dsCfg=None, inspLevel=None, vid=None, did=None), {}),
])
def test_written_object(master, fake, kw, body):
    master.setPortConfig(0, lastPort=False, **kw)
    assert posted(fake) == [body]
    assert list(posted(fake)[0]) == list(body)


def test_partial_settings_read_the_current_mode(master, fake):
    fake.ports[0]["mode"] = "IOLINK_MANUAL"
    master.setPortConfig(0, pinDIO=Dio.INPUT, lastPort=False)
    assert posted(fake) == [{"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"}]
    assert "/iolink/v1/masters/1/ports/1/configuration" in fake.paths("GET")


def test_settings_update_caches(master, fake):
    master.setPortConfig(2, Mode.SIO_OUTPUT, Dio.OUTPUT, lastPort=False)
    assert master._portModes[2] == Mode.SIO_OUTPUT
    master.setPortConfig(1, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=7, did=8, lastPort=False)
    assert master._inspLevels[1] is not None


@pytest.mark.parametrize("kw, message", [
    (dict(pinCQ=Mode.PREOPERATE), "PREOPERATE"),
    (dict(pinCQ=Mode.SIO_INVERTED_INPUT), "SIO_INVERTED_INPUT"),
    (dict(pinCQ="OPERATE"), "OPERATE"),
    (dict(pinCQ=Mode.INACTIVE, pinDIO=Dio.DISABLED), "DISABLED"),
    (dict(pinCQ=Mode.INACTIVE, pinDIO=Dio.INVERTED_INPUT), "INVERTED_INPUT"),
    (dict(pinCQ=Mode.OPERATE, inspLevel=Insp.IDENTICAL), None),
])
def test_refused_settings_send_nothing(master, fake, kw, message):
    with pytest.raises(H.NotSupportedError) as e:
        master.setPortConfig(0, lastPort=False, **kw)
    if message:
        assert message in str(e.value)
    assert posted(fake) == []


def test_master_refuses_702(master, fake):
    fake.script(400, {"code": 702, "text": "no"}, path="/iolink/v1/masters/1/ports/1/configuration")
    with pytest.raises(H.NotSupportedError, match="One or more settings are not appliccable"):
        master.setPortConfig(0, Mode.SIO_OUTPUT, lastPort=False)
    assert master._portModes[0] == Mode.OPERATE


def test_other_refusal_passes_unchanged(master, fake):
    fake.script(403, {"code": 150, "text": "login"}, path="/iolink/v1/masters/1/ports/1/configuration")
    with pytest.raises(H.PermissionDeniedException) as e:
        master.setPortConfig(0, Mode.SIO_OUTPUT, lastPort=False)
    assert e.value.code == 150 and master._portModes[0] == Mode.OPERATE


class Device:
    def __init__(self, wrong, lost):
        self.answers = (wrong, lost)
        self.asked = []

    def _checkInspectionLevelWrongDev(self):
        self.asked.append("wrong")
        return self.answers[0]

    def _checkLostDev(self):
        self.asked.append("lost")
        return self.answers[1]


@pytest.mark.parametrize("wrong, lost, result, asked", [
    (False, True, False, ["wrong"]),
    (0, False, 0, ["wrong"]),
    (True, True, False, ["wrong", "lost"]),
    (True, False, True, ["wrong", "lost"]),
])
def test_wrong_device(master, wrong, lost, result, asked):
    d = Device(wrong, lost)
    got = master.isWrongDevice(d)
    assert got == result and type(got) is type(result) and d.asked == asked
