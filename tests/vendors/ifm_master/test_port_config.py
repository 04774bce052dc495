"""Port mode, port configuration and the port count of an ifm master, against the fake ifm master."""

import threading

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K

Mode = K.IfmMasterDriver.Mode
DioMode = K.IfmMasterDriver.DioMode
Insp = K.IfmMasterDriver.InspectionLevel
Ds = K.IfmMasterDriver.DataStorageCfg
Iol = K.IfmMasterDriver.IolVersion


def port_adr(port, leaf):
    return "/iolinkmaster/port[%d]/%s" % (port + 1, leaf)


@pytest.mark.parametrize("raw, mode", [(0, Mode.INACTIVE), (1, Mode.SIO_INPUT), (2, Mode.SIO_OUTPUT),
                                       (3, Mode.OPERATE), ("3", Mode.OPERATE), (7, 7), (256, 256)])
def test_port_mode_maps_table_one_and_passes_other_values(master, peer, raw, mode):
    peer.values[port_adr(0, "mode")] = raw
    got = master.getPortMode(0)
    assert got == mode and type(got) is type(mode)
    assert peer.adrs() == [port_adr(0, "mode/getdata")]


@pytest.mark.parametrize("raw", [None, "x", [3]])
def test_port_mode_refuses_a_value_that_is_no_number(master, peer, raw):
    peer.values[port_adr(0, "mode")] = raw
    with pytest.raises((TypeError, ValueError)):
        master.getPortMode(0)


@pytest.mark.parametrize("port", ["1", None, b"\x01", 1j])
def test_port_mode_refuses_a_port_that_is_no_number(master, peer, port):
    with pytest.raises(TypeError):
        master.getPortMode(port)
    assert peer.adrs() == []


def test_config_of_a_port_in_sio_reads_mode_and_pin2_only(master, peer):
    peer.values[port_adr(1, "mode")] = 1
    peer.values[port_adr(1, "pin2mode")] = 2
    cfg = master.getPortConfig(1)
    assert cfg == {"modeCQ": Mode.SIO_INPUT, "modeDIO": DioMode.OUTPUT, "iolRev": None, "DS": None,
                   "inspLevel": None, "vid": None, "did": None, "inBytes": None, "outBytes": None, "status": "ok"}
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "status"]
    assert peer.adrs() == [port_adr(1, "mode/getdata"), port_adr(1, "pin2mode/getdata")]
    assert master._portModes[1] is Mode.SIO_INPUT and master._dioModes[1] is DioMode.OUTPUT


@pytest.mark.parametrize("status, text", [(2, "ok"), (1, "ok"), (3, "error"), (0, "not connected"),
                                          (None, "not connected")])
def test_config_of_a_port_in_operate(master, peer, status, text):
    peer.values[port_adr(0, "mode")] = 3
    if status is None:
        peer.codes[port_adr(0, "iolinkdevice/status/getdata")] = 503
    else:
        peer.values[port_adr(0, "iolinkdevice/status")] = status
    peer.values[port_adr(0, "validation_datastorage_mode")] = 3
    peer.values[port_adr(0, "validation_vendorid")] = "888"
    peer.values[port_adr(0, "validation_deviceid")] = 1234
    cfg = master.getPortConfig(0)
    assert cfg["status"] == text
    assert (cfg["iolRev"], cfg["DS"], cfg["inspLevel"], cfg["vid"], cfg["did"]) == (
        "1.1", Ds.UPLOAD_DOWNLOAD, Insp.COMPATIBLE, 888, 1234)
    assert peer.adrs() == [port_adr(0, "mode/getdata"), port_adr(0, "iolinkdevice/status/getdata"),
                           port_adr(0, "validation_datastorage_mode/getdata"),
                           port_adr(0, "validation_vendorid/getdata"), port_adr(0, "validation_deviceid/getdata"),
                           port_adr(0, "pin2mode/getdata")]
    assert master._inspLevels[0] == (888, 1234)


def test_unknown_mode_stays_an_integer_but_caches_unknown(master, peer):
    peer.values[port_adr(2, "mode")] = 7
    cfg = master.getPortConfig(2)
    assert cfg["modeCQ"] == 7 and type(cfg["modeCQ"]) is int
    assert cfg["iolRev"] is None
    assert master._portModes[2] is Mode.UNKNOWN


def test_master_without_pin2mode_reads_input_and_keeps_the_cache(master, peer):
    peer.values[port_adr(0, "mode")] = 1
    peer.codes[port_adr(0, "pin2mode/getdata")] = 404
    master._dioModes[0] = DioMode.OUTPUT
    assert master.getPortConfig(0)["modeDIO"] is DioMode.INPUT
    assert master._dioModes[0] is DioMode.OUTPUT


def test_port_config_of_a_port_the_master_lacks_is_a_request_failure(master, peer):
    peer.codes[port_adr(9, "mode/getdata")] = 404
    with pytest.raises(H.RequestException) as e:
        master.getPortConfig(9)
    assert e.value.code == 404


# ---- setPortConfig ----

def writes(peer):
    return [(r["adr"], r["data"]["newvalue"]) for r in peer.requests if r["adr"].endswith("/setdata")]


def test_operate_with_defaults_writes_mode_then_validation(master, peer):
    master.setPortConfig(0, Mode.OPERATE, lastPort=False)
    assert writes(peer) == [(port_adr(0, "mode/setdata"), 3),
                            (port_adr(0, "validation_datastorage_mode/setdata"), 0),
                            (port_adr(0, "validation_vendorid/setdata"), 0),
                            (port_adr(0, "validation_deviceid/setdata"), 0)]
    assert master._portModes[0] is Mode.OPERATE and master._portsActivated[0] is True
    assert master._inspLevels[0] == ()


def test_compatible_writes_ids_before_the_mode_value(master, peer):
    peer.values[port_adr(0, "mode")] = 3
    peer.values[port_adr(0, "validation_datastorage_mode")] = 0
    peer.values[port_adr(0, "iolinkdevice/status")] = 1
    master.setPortConfig(0, inspLevel=Insp.COMPATIBLE, iolVer=None, dsCfg=None, vid=5, did=7, lastPort=False)
    assert writes(peer) == [(port_adr(0, "validation_vendorid/setdata"), 5),
                            (port_adr(0, "validation_deviceid/setdata"), 7),
                            (port_adr(0, "validation_datastorage_mode/setdata"), 2)]
    assert master._inspLevels[0] == (5, 7)


def test_both_pins_in_order(master, peer):
    master.setPortConfig(3, Mode.OPERATE, DioMode.OUTPUT, inspLevel=Insp.COMPATIBLE,
                         dsCfg=Ds.UPLOAD_DOWNLOAD, vid=1, did=2, lastPort=False)
    assert [a for a, _ in writes(peer)] == [port_adr(3, x + "/setdata") for x in (
        "pin2mode", "mode", "validation_vendorid", "validation_deviceid", "validation_datastorage_mode")]
    assert master._dioModes[3] is DioMode.OUTPUT


@pytest.mark.parametrize("insp, vid, did", [(Insp.NO_CHECK, 0, 0), (Insp.COMPATIBLE, 5, 7)])
def test_not_active_mode_logs_skips_validation_and_still_updates(master, peer, api, insp, vid, did):
    # The pins were written, so the caches and the device state follow them; the validation was not, so the
    # inspection-level cache keeps what it had.
    master._lostDevice[1] = True
    master._inspLevels[1] = (1, 2)
    master.setPortConfig(1, Mode.INACTIVE, DioMode.OUTPUT, inspLevel=insp, vid=vid, did=did, lastPort=False)
    assert writes(peer) == [(port_adr(1, "pin2mode/setdata"), 2), (port_adr(1, "mode/setdata"), 0)]
    assert master._dioModes[1] is DioMode.OUTPUT
    assert master._inspLevels[1] == (1, 2)
    assert api._logger.lines("warning") == [
        "ifm %s port 1 is not active: some port config settings are ignored" % master.address]
    assert master._portModes[1] is Mode.INACTIVE and master._portsActivated[1] is False
    assert not master._lostDevice[1]


@pytest.mark.parametrize("pin, message", [
    (DioMode.DISABLED, "ifm only supports DI/DO for DIO port mode"),
    (DioMode.NOT_SUPPORTED, "ifm only supports DI/DO for DIO port mode"),
])
def test_refused_pin2_mode_writes_nothing(master, peer, pin, message):
    with pytest.raises(H.NotSupportedError, match=message):
        master.setPortConfig(0, Mode.OPERATE, pin)
    assert writes(peer) == []


@pytest.mark.parametrize("mode", [Mode.PREOPERATE, Mode.SIO_INVERTED_INPUT, Mode.UNKNOWN])
def test_refused_port_mode_after_pin2_written(master, peer, mode):
    with pytest.raises(H.NotSupportedError) as e:
        master.setPortConfig(0, mode, DioMode.OUTPUT)
    assert str(e.value) == "ifm not supporting this port mode: " + mode.name
    assert writes(peer) == [(port_adr(0, "pin2mode/setdata"), 2)]


@pytest.mark.parametrize("value, error", [("OPERATE", TypeError), (99, ValueError), (float("nan"), TypeError)])
def test_port_mode_of_a_wrong_type(master, peer, value, error):
    with pytest.raises(error):
        master.setPortConfig(0, value)
    assert writes(peer) == []


def test_plain_integer_modes_stand_for_members(master, peer):
    master.setPortConfig(0, 8, 2, lastPort=False)
    assert writes(peer)[:2] == [(port_adr(0, "pin2mode/setdata"), 2), (port_adr(0, "mode/setdata"), 3)]


@pytest.mark.parametrize("pin, ok", [(DioMode.INPUT, True), (DioMode.OUTPUT, False)])
def test_master_without_pin2mode(master, peer, pin, ok):
    peer.codes[port_adr(0, "pin2mode/setdata")] = 404
    if ok:
        master.setPortConfig(0, pinDIO=pin, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None,
                             lastPort=False)
    else:
        with pytest.raises(H.NotSupportedError, match="This ifm master only supports DI for DIO port"):
            master.setPortConfig(0, pinDIO=pin)


def test_refused_combination_keeps_what_was_written(master, peer):
    with pytest.raises(H.NotSupportedError):
        master.setPortConfig(0, Mode.OPERATE, DioMode.INPUT, inspLevel=Insp.IDENTICAL)
    assert [a for a, _ in writes(peer)] == [port_adr(0, "pin2mode/setdata"), port_adr(0, "mode/setdata")]


def test_nothing_given_sends_nothing(master, peer):
    master.setPortConfig(2, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None, lastPort=False)
    assert peer.requests == []


# ---- port count ----

@pytest.mark.parametrize("num_ports", [1, 4, 15])
def test_port_count_probes_until_the_first_refusal(fresh_master, peer, api, num_ports):
    ports = num_ports
    m = fresh_master()
    m._getNumPorts()
    assert m.numPorts == ports
    assert len(m._portModes) == len(m._dioModes) == len(m._inspLevels) == ports
    assert m._status == [0] * ports
    assert m._portsActivated == [True] * ports
    assert api._logger.lines("debug")[-1] == "%s: %s ports detected" % (m.address, ports)
    probes = [a for a in peer.adrs() if a.endswith("/mode/getdata")]
    assert len(probes) == min(ports + 1, 16)


@pytest.mark.parametrize("num_ports", [16])
@pytest.mark.parametrize("known", [0, 16, 8])
def test_sixteen_answered_probes_keep_the_count_known_before(fresh_master, peer, api, known):
    # No port beyond the sixteenth is looked for: the count stays what it was, and none known is a malfunction.
    m = fresh_master()
    m.numPorts = known
    if not known:
        with pytest.raises(H.MasterMalfunctionException):
            m._getNumPorts()
    else:
        m._getNumPorts()
    assert m.numPorts == known
    assert api._logger.lines("debug")[-1] == "%s: %s ports detected" % (m.address, known)
    assert len([a for a in peer.adrs() if a.endswith("/mode/getdata")]) == 16
    assert len(m._portModes) == 16


@pytest.mark.parametrize("num_ports", [0])
def test_port_count_of_a_master_without_ports(fresh_master, peer):
    m = fresh_master()
    m._masterInfo = {"Product Name": "AL1350"}
    with pytest.raises(H.MasterMalfunctionException) as e:
        m._getNumPorts()
    assert '"AL1350" (%s)' % m.address in str(e.value)
    assert m._portModes == [] and m._dioModes == [] and m._inspLevels == []


@pytest.mark.parametrize("num_ports", [2])
def test_port_count_keeps_unknown_modes_unactivated(fresh_master, peer):
    peer.values[port_adr(1, "mode")] = 9
    m = fresh_master()
    m._getNumPorts()
    assert m._portModes == [Mode.OPERATE, Mode.UNKNOWN]
    assert m._portsActivated == [True, False]


def test_port_count_lets_other_failures_through(fresh_master, peer):
    peer.values[port_adr(2, "mode")] = "three"
    m = fresh_master()
    with pytest.raises(ValueError):
        m._getNumPorts()


def test_port_caches_survive_threads(master, peer):
    peer.values[port_adr(0, "mode")] = 1
    peer.values[port_adr(1, "mode")] = 3
    errors = []

    def work(port, mode):
        try:
            for _ in range(50):
                master.getPortConfig(port)
                master.setPortConfig(port, mode, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None,
                                     lastPort=False)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=work, args=(0, Mode.SIO_INPUT)),
               threading.Thread(target=work, args=(1, Mode.OPERATE))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert master._portModes[:2] == [Mode.SIO_INPUT, Mode.OPERATE]


@pytest.mark.parametrize("call, locks", [
    (lambda m: m.getPortMode(0, True), [True]),
    (lambda m: m.getPortConfig(0, noLock=True), [True] * 7),
    (lambda m: m.getPortConfig(0), [False] * 7),
    (lambda m: m.setPortConfig(0, Mode.OPERATE, DioMode.INPUT, lastPort=False, noLock=True), [True] * 5),
])
def test_no_lock_reaches_every_exchange(master, call, locks):
    master.no_locks.clear()
    call(master)
    assert master.no_locks == locks
