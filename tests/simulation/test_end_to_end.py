"""The real simulated masters and devices together: base driver, master driver and core, device and device core,
with the examples' device description as the host's IODD object."""
import threading

import pytest

from runners import run_threads
from sim_world import (DS, EvM, EvS, EvT, B, H, M, Mode, S, drain, new_device, sim_iodd,  # noqa: F401
                       wait_for)


@pytest.fixture
def base(sim_base):
    return sim_base


@pytest.fixture
def master(sim_master):
    return sim_master


@pytest.fixture
def sim(sim_device):
    return sim_device


def test_connect_reads_page1_through_the_master(master, sim):
    assert sim._page1["Vendor ID"] == master.core.vendorId == S.SimCore(None, None, sim.iodd, master.baseDrv).vendorId
    assert sim._page1["Device ID"] == sim.deviceId == 3
    assert (sim.pdInByteLength, sim.pdOutByteLength) == (2, 2)
    assert master.getPortConfig(1)["inBytes"] == 2 and master.getPortConfig(1)["outBytes"] == 2
    assert master.readPage1(1)[0] == sim._page1
    assert B.commonDrivers.getPorts("sim")[1] is sim
    assert sim.hasIolink() == 2 and master.hasIolink(1) == 2


def test_plug_in_and_connect_events(master, sim):
    assert drain(master) == [(1, 16, EvM.DISAPPEARED, EvS.MASTER)]
    assert master.getLostDeviceInfo(1) is False and master._getWrongDeviceInfo(1) is False
    assert master.getLostDeviceInfo(2) is False and master._getWrongDeviceInfo(2) is None


def test_isdu_through_master_and_device(master, sim):
    assert sim.read(18) == b"IODD-less Simulator"
    assert master.read(1, 18) == b"IODD-less Simulator"
    assert master.write(1, 24, 0, b"tag", None) == 0
    assert sim.read(24).rstrip(b"\0") == b"tag"
    assert sim.getDeviceInfo()["applicationSpecificTag"].rstrip(b"\0") == b"tag"
    assert master.getDeviceInfo(1) == sim.getDeviceInfo()
    assert sim.matchIdentifier("iodd-less simulator")
    with pytest.raises(H.IOLinkException) as e:
        sim.read(99)
    assert e.value.code == 0x8011
    with pytest.raises(H.IOLinkException) as e:
        master.read(2, 16)
    assert e.value.code == 1


def test_isdu_refused_on_a_port_without_io_link(master, sim):
    master.setPortConfig(1, Mode.SIO_INPUT)
    for call in (lambda: sim.read(16), lambda: master.read(1, 16)):
        with pytest.raises(H.IOLinkException) as e:
            call()
        assert e.value.code == 1
    master.setPortConfig(1, Mode.PREOPERATE)
    assert sim.read(21) == b"12345678"


def test_process_data_both_ways(master, sim):
    master.setReadProcessData(1, b"\x12\x34")
    assert sim.readProcessData() == bytearray(b"\x12\x34")
    assert master.readProcessData(1, None) == bytearray(b"\x12\x34")
    assert master.readProcessData([0, 1], None) == [bytearray(1), bytearray(b"\x12\x34")]
    assert sim.getStatusPdInvalid() is False and master.getStatusPdInvalid(1) is False
    sim.writeProcessData(b"\xab\xcd")
    assert master.getWriteProcessData(1, None) == b"\xab\xcd"
    master.writeProcessData(1, b"\x01\x02\x03", None)
    assert sim.getWriteProcessData() == b"\x01\x02"
    assert master.transferProcessData(1, b"\x05\x06", None) == bytearray(b"\x12\x34")
    assert sim.getWriteProcessData() == b"\x05\x06"
    with pytest.raises(H.DriverException, match="^Process data out expects 16 bit, data is 8 bit$"):
        master.transferProcessData(1, b"\x05", None)
    sim.setReadProcessData([b"\x00\x01", b"\x00\x02"], [True, False])
    assert [master.readProcessData(1, None) for _ in range(3)] == [b"\x00\x01", b"\x00\x02", b"\x00\x02"]
    assert master.getStatusPdInvalid(1) is False


def test_pins_both_ways(master, sim):
    master.setReadDigitalInput(1, [1, 0])
    assert [sim.readDigitalInput(), sim.readDigitalInput(), master.readDigitalInput(1, None)] == [1, 0, 0]
    sim.setReadSioInput(7)
    assert sim.readSioInput() == 7 and master.readSioInput([1, 2], None) == [7, 0]
    sim.writeDigitalOutput(1)
    assert master.getWriteDigitalOutput(1, None) == 1 and sim.getWriteDigitalOutput() == 1
    sim.writeSioOutput(258)
    assert master.getWriteSioOutput(1, None) == 258 and sim.getWriteProcessData() == b"\x01\x02"


def test_device_events_reach_the_master_queue(master, sim):
    drain(master)
    sim.triggerEvent(0x8CA0, EvT.WARNING, EvM.APPEARED, EvS.DEVICE)
    assert sim.getStatusEventAvailable() is True
    assert drain(master, 1) == [(1, 0x8CA0, EvM.APPEARED, EvS.DEVICE)]
    assert sim.getStatusEventAvailable() is False
    sim.triggerEvent(0x8CA1, EvT.WARNING, EvM.SINGLE_SHOT, EvS.DEVICE, 0.05)
    assert wait_for(sim.getStatusEventAvailable)
    port, record, _ = sim.readEvent()
    assert port == 1 and record[0] == 0x8CA1 and record[4] == 3
    assert master._getWrongDeviceInfo(1) is False and master.getLostDeviceInfo(1) is False


def test_event_timer_collects_device_events(world):
    master = world(eventCheckPeriod=0.05).getMaster("sim", connect=True)
    sim = new_device(master, 3)
    sim.connect()
    sim.triggerEvent(0x8CA0, EvT.WARNING, EvM.APPEARED, EvS.DEVICE)
    assert wait_for(lambda: len(sim.getEventCollection()) == 2)
    codes = [drvev[0] for drvev, _dio in sim.getEventCollection()]
    assert codes == [16, 0x8CA0]
    assert master.getMasterEventName(16, EvM.DISAPPEARED)


@pytest.mark.parametrize("mode, vid, did, code", [
    ("TMG", 0x1234, 3, 67), ("TMG", None, 9, 68), ("STD", 0x1234, 3, 0x1802), ("IFM", None, 9, 0x1803)])
def test_port_configuration_finds_a_wrong_device(world, mode, vid, did, code):
    master = world(masterEventMode=mode).getMaster("sim", connect=True)
    sim = new_device(master, 2)
    master.setPortConfig(2, Mode.INACTIVE)
    drain(master)
    vid = sim.core.vendorId if vid is None else vid
    master.setPortConfig(2, Mode.OPERATE, inspLevel=M.InspectionLevel.IDENTICAL, vid=vid, did=did)
    assert drain(master) == [(2, code, EvM.APPEARED, EvS.PORT if False else EvS.MASTER)]
    assert master._getWrongDeviceInfo(2) is True
    sim.unplug()
    master.setPortConfig(2, Mode.OPERATE, inspLevel=M.InspectionLevel.IDENTICAL, vid=vid, did=did)
    drain(master)
    sim.plugin()
    assert drain(master) == [(2, code, EvM.APPEARED, EvS.MASTER)]


def test_device_connect_keeps_the_port_settings(master):
    master.setPortConfig(4, Mode.INACTIVE, dsCfg=DS.UPLOAD_DOWNLOAD, inspLevel=M.InspectionLevel.COMPATIBLE,
                         vid=S.SimCore(None, None, sim_iodd.SimIodd(), master.baseDrv).vendorId, did=3)
    sim = new_device(master, 4)
    sim.connect()
    cfg = master.getPortConfig(4)
    assert cfg["modeCQ"] == Mode.OPERATE and cfg["DS"] == DS.UPLOAD_DOWNLOAD and cfg["did"] == 3
    assert cfg["inspLevel"] == M.InspectionLevel.COMPATIBLE


def ds_device(master, port):
    variables = {64: sim_iodd.uint("Setpoint", 16, default=5)}
    dev = new_device(master, port, variables=variables, identity={"vendorId": 0x55, "deviceId": 0x66},
                     ioddFile="dev.xml", dsIndexes=[(64, 0)], msequencecap=1)
    return dev


def test_data_storage_upload_and_download(master):
    master.setPortConfig(5, Mode.OPERATE, dsCfg=DS.UPLOAD_DOWNLOAD)
    sim = ds_device(master, 5)
    sim.connect()
    drain(master)
    sim.write(64, 0, b"\x00\x07")
    sim.write(2, 0, b"\x05")  # ParamDownloadStore asks for an upload
    vid, did, chksum, indexList, data, _ds0 = master.getDataStorage(5)
    assert (vid, did, indexList) == (0x55, 0x66, [(64, 0)]) and data == [b"\x00\x07"]
    assert chksum == int.from_bytes(sim.read(3, 4), "big")
    assert drain(master) == [(5, 51, EvM.SINGLE_SHOT, EvS.MASTER)]
    sim.write(64, 0, b"\x00\x09")
    master.dataStorageCommand(5, M.DataStorageCmd.DOWNLOAD, sim.iodd)
    assert sim.read(64) == b"\x00\x07"
    assert drain(master) == [(5, 50, EvM.SINGLE_SHOT, EvS.MASTER)]
    master.dataStorageCommand(5, M.DataStorageCmd.CLEAR, sim.iodd)
    assert master.getDataStorage(5)[:3] == (0, 0, 0)


@pytest.mark.parametrize("sampleTimeMs, own", [(20, True), (5, False)])
def test_stream_of_a_device(master, sim, tmp_path, sampleTimeMs, own):
    sim.setReadProcessData(lambda i: ((i % 250).to_bytes(2, "big"), False))
    path = tmp_path / "pd.tsv"
    sim.streamProcessDataStart(str(path), sampleTimeMs)
    assert (master.core._pdStreamTimer is not None) is own
    assert wait_for(lambda: len(master._pdTable.rows) >= 5)
    table = sim.streamProcessDataStop()
    assert master.core._pdStreamTimer is None and not sim.isStreamingActive()
    values = [row[1] for row in table.rows]
    assert len(values) >= 5 and all(isinstance(v, (bytes, bytearray)) and len(v) == 2 for v in values)
    lines = path.read_text().splitlines()
    assert len(lines) == len(table.rows) + 1


@pytest.mark.parametrize("who", ["device", "master"])
def test_stream_stops_on_disconnect(master, sim, who):
    sim.streamProcessDataStart(None, 10)
    assert wait_for(lambda: master._pdTable is not None and len(master._pdTable.rows) >= 2)
    if who == "device":
        sim.disconnect()
    else:
        master.disconnect(force=True)
    assert not master.isStreamingActive() and master.core._pdStreamTimer is None and not sim.connected()


def test_listing_devices(master, sim):
    other = new_device(master, 6)
    assert master.getSimDevicePorts() == [1, 6] and master.getSimDevicePorts(True) == [1]
    records = master.getDevices(options={"onlyConnected": True})
    assert [(r[1], r[2]) for r in records] == [("sim", 1)]
    assert records[0][6] == sim.read(0)
    records = master.getDevices()
    assert [r[2] for r in records] == [1, 6]
    assert records[1][5]["productName"] == b"IODD-less Simulator" and records[1][6] == records[0][6]
    assert master.getSimNewPort() == 0
    assert other.getDeviceInfo() is None


def test_unplug_and_plug_again(master, sim):
    drain(master)
    with pytest.raises(H.VarneloException, match="has active connection: sim port 1"):
        sim.unplug()
    sim.unplug(force=True)
    assert drain(master) == [(1, 16, EvM.APPEARED, EvS.MASTER)] and master.getLostDeviceInfo(1) is True
    assert sim.connected() and sim.readProcessData() == bytearray(1)
    with pytest.raises(H.CommunicationFailedError):
        sim.read(16)
    assert master.readProcessData(1, None) == bytearray(1)
    sim.plugin()
    assert drain(master) == [(1, 16, EvM.DISAPPEARED, EvS.MASTER)] and master.getLostDeviceInfo(1) is False
    assert sim.read(21) == b"12345678"


def test_unplugged_master(master, sim):
    master.unplug(force=True)
    with pytest.raises(H.CommunicationFailedError):
        sim.read(16)
    for call in (lambda: master.readProcessData(1, None), sim.readProcessData, sim.getDeviceInfo):
        with pytest.raises(H.CommunicationFailedError):
            call()
    master.plugin()
    assert sim.read(21) == b"12345678"


def test_master_disconnect_with_connected_device(master, sim):
    with pytest.raises(H.VarneloException, match="^Master has active connections to devices"):
        master.disconnect()
    assert master.connected()
    master.disconnect(force=True)
    assert not master.connected() and not sim.connected()
    with pytest.raises(H.MasterNotConnectedException):
        master.read(1, 16)


def test_removal_invalidates_devices(base, master, sim):
    unplugged = sim_iodd.SimIodd(logger=sim_iodd.QuietLogger(-1))
    loose = unplugged.bind(S.Sim(None, None, unplugged, base))
    with pytest.raises(H.VarneloException, match="has attached devices"):
        base.removeSimMasterDriver("sim")
    base.removeSimMasterDriver("sim", force=True)
    assert not sim.isValid() and not master.isValid() and not sim.connected()
    assert 1 not in (B.commonDrivers.getPorts("sim") or {})
    with pytest.raises(H.DriverException, match="^Simulation device is invalid$"):
        sim.plugin()
    assert base.getUnpluggedSimDevices() == [unplugged]
    base.close()
    assert not loose.isValid()


def test_device_moves_to_another_master(base, master, sim):
    other = base.createSimMasterDriver("sim2", 4, "STD")
    other.connect()
    sim.disconnect()
    sim.unplug()
    sim.plugin("sim2")
    assert sim.master is other and sim.port == 0 and master.getSimDevices() == []
    assert drain(other) == [(0, 0x1800, EvM.DISAPPEARED, EvS.MASTER)]
    sim.connect()
    assert other.read(0, 18) == b"IODD-less Simulator"


@pytest.mark.parametrize("sampleTimeMs", [10, 5])
def test_close_stops_a_running_stream(base, master, sim, sampleTimeMs):
    sim.setReadProcessData(b"\x01\x02")
    sim.streamProcessDataStart(None, sampleTimeMs)
    assert wait_for(lambda: len(master._pdTable.rows) >= 2)
    base.close()
    assert not master.isStreamingActive() and master.core._pdStreamTimer is None
    assert not master.connected() and not sim.connected() and not sim.isValid()
    assert [t.name for t in threading.enumerate() if "Stream" in t.name or "EventTimer" in t.name] == []


def test_host_callbacks_that_change_the_simulation(master, sim):
    sim.setWriteCallback(-1, 0, lambda *args: master.removeSimDevice(sim, True))
    assert master.write(1, 24, 0, b"x", None) == 0
    assert not sim.isValid() and master.getSimDevicePorts() == [] and not sim.connected()
    other = new_device(master, 2)
    other.connect()
    other.setReadProcessData(lambda i: (other.unplug(True) or b"\x00\x01", False))
    assert master.readProcessData(2, None) == bytearray(b"\x00\x01")
    assert not other.pluggedin() and master.getSimDevicePorts() == []
    other.plugin()
    assert master.getSimDevicePorts() == [2]


def test_input_source_that_reads_its_own_master(master, sim):
    sim.setReadDigitalInput(lambda i: master.readDigitalInput(1, None))
    with pytest.raises(RecursionError):
        master.readDigitalInput(1, None)
    sim.setReadDigitalInput(0)
    assert master.readDigitalInput(1, None) == 0


def test_devices_come_and_go_while_streaming_and_events_flow(world):
    master = world(eventCheckPeriod=0.01).getMaster("sim", connect=True)
    streamed = new_device(master, 3)
    streamed.connect()
    sampled = []
    streamed.setReadProcessData(lambda i: sampled.append(i) or (b"\x00\x01", False))
    streamed.streamProcessDataStart(None, 1)

    def churn():
        for i in range(30):
            dev = new_device(master, 5)
            dev.connect()
            dev.unplug(force=True)
            dev.plugin()
            master.removeSimDevice(dev, True)
            master.setNumPorts(16 + i % 3)

    def events():
        for i in range(200):
            streamed.triggerEvent(i, EvT.WARNING, EvM.APPEARED, EvS.DEVICE)

    run_threads(lambda job: job(), args=[(churn,), (events,)])
    # the second sample starts only once the first row is kept
    assert wait_for(lambda: len(sampled) >= 2)
    assert len(streamed.streamProcessDataStop().rows) > 0
    assert wait_for(lambda: len(streamed.getEventCollection()) == 10)


STREAM_CHILD = """
import sys, time
from sim_world import B, H, S, new_device
import host_api
H.CommonDriverManager.iodd = host_api.ApiObject(host_api.RecordingLogger(-1))
B.globalStat = H.Statistics([S.Sim])
master = S.SimBaseDriver(options={"eventCheckPeriod": 0}).getMaster("sim", connect=True)
sim = new_device(master, 1)
sim.connect()
sim.setReadProcessData(lambda i: ((i % 250).to_bytes(2, "big"), False))
sim.streamProcessDataStart(sys.argv[1], int(sys.argv[2]), format="%H:%M:%S.%f")
while True:
    print(len(master._pdTable.rows), flush=True)
    time.sleep(0.01)
"""


@pytest.mark.parametrize("sampleTimeMs", [20, 5], ids=["master-streams", "timed"])
@pytest.mark.parametrize("more", [0, 7])
def test_stream_file_of_a_killed_process(tmp_path, sampleTimeMs, more):
    """A process killed while it streams leaves the header and every row it has taken, each row whole."""
    import os
    import re
    import signal
    import subprocess
    import sys
    path = tmp_path / "pd.tsv"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", STREAM_CHILD, str(path), str(sampleTimeMs)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Killed once the table holds a few rows, and a few reports later.
        taken, seen = 0, 0
        for line in child.stdout:
            taken = int(line)
            seen += taken >= 3
            if seen > more:
                break
        child.send_signal(signal.SIGKILL)
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert taken >= 3, child.stderr.read()
    data = path.read_bytes()
    assert data.endswith(b"\r\n")
    lines = data.decode("utf-8").split("\r\n")[:-1]
    assert lines[0] == "time\tPD (bytes)"
    rows = lines[1:]
    # Each row reaches the file before the table takes it.
    assert len(rows) >= taken
    row = re.compile(r"\d\d:\d\d:\d\d\.\d{6}\t[0-9A-F]{2} [0-9A-F]{2}")
    assert [r for r in rows if not row.fullmatch(r)] == []
