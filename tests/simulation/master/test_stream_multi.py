import threading
import time

import pytest

from fake_sim import H, K, M, Mode, S, FakeIodd, FakeSim

F = K.MultiDataFunc
WM = M.MultiDataWriteMode


def stream_threads(address):
    return [t for t in threading.enumerate() if t.name.startswith("SimPdStream ('%s'" % address)]


def test_stream_runs_and_stops(master, device):
    d = device(2)
    d.setReadProcessData(bytearray(b"\x01\x02"))
    assert master.streamProcessDataStartCmd(2, 100) == (0, 100)
    timer = master.core._pdStreamTimer
    assert timer.name == "SimPdStream ('sim', 2)" and timer.interval == pytest.approx(0.1)
    assert master.streamProcessDataStartCmd(3, 200) == (2, 0)
    deadline = time.time() + 5
    while not master._hasData()[0] and time.time() < deadline:
        time.sleep(0.01)
    assert master._hasData() == (True, None)
    assert master.parseStreamProcessDataCmd(None, False) == bytearray(b"\x01\x02")
    assert master.streamProcessDataStopCmd() is None
    assert master.core._pdStreamTimer is None and master.core._pdPort is None
    assert not timer.is_alive()
    samples = []
    while True:
        s = master.parseStreamProcessDataCmd(None, False)
        if s is None:
            break
        samples.append(s)
    assert all(s == bytearray(b"\x01\x02") for s in samples)
    assert master.parseStreamProcessDataCmd(None, True) is None
    assert master.streamProcessDataStopCmd() is None
    assert master.parseStreamProcessDataCmd(None, True) is None


# The master streams by itself from 10 ms to 25.5 s in steps of 10 ms; timed sampling covers the rest.
@pytest.mark.parametrize("ms, result", [(0, (1, 0)), (-5, (1, 0)), (5, (-1, 5.0)), (30000, (-1, 30000.0)),
                                        (0.5, (-1, 0.5))])
def test_stream_start_without_own_stream(master, ms, result):
    assert master.streamProcessDataStartCmd(1, ms) == result
    assert master.core._pdStreamTimer is None


@pytest.mark.parametrize("ms, timed, result", [(10, None, (0, 10)), (15, None, (0, 10)), (25500, False, (0, 25500)),
                                               (20, True, (-1, 20.0))])
def test_stream_start_in_steps_of_ten_ms(master, ms, timed, result):
    assert master.streamProcessDataStartCmd(1, ms, timed) == result
    timer = master.core._pdStreamTimer
    assert (timer is not None) == (result[0] == 0)
    if timer is not None:
        assert timer.interval == pytest.approx(result[1] / 1000)
    master.streamProcessDataStopCmd()


@pytest.mark.parametrize("ms, timed, message", [
    (0.3, None, "Too low sample time (min. is 10 ms, hw=True): sim"),
    (5, False, "Too low sample time (min. is 10 ms, hw=True): sim"),
    (30000, False, "Too high sample time (max. is 25500 ms, hw=True): sim"),
    (0.3, True, "Too low sample time (min. is 0.5 ms, hw=False): sim")])
def test_stream_start_out_of_range(master, ms, timed, message):
    with pytest.raises(H.DriverException) as e:
        master.streamProcessDataStartCmd(1, ms, timed)
    assert str(e.value) == message and master.core._pdStreamTimer is None


def test_stream_empty_port_and_restart(master):
    master.streamProcessDataStartCmd(4, 10)
    deadline = time.time() + 5
    while not master._hasData()[0] and time.time() < deadline:
        time.sleep(0.01)
    assert master.parseStreamProcessDataCmd(None, False) == bytearray(1)
    master.streamProcessDataStopCmd()
    old = master.core._pdStreamData
    master.streamProcessDataStartCmd(4, 1000)
    assert master.core._pdStreamData is not old
    master.streamProcessDataStopCmd()


def test_stream_needs_valid_core(master):
    master.core._valid = False
    with pytest.raises(H.DriverException, match="invalid"):
        master.core.streamProcessDataStartCmd(1, 100)


def test_no_stream_thread_left(master):
    master.streamProcessDataStartCmd(1, 10)
    master.streamProcessDataStopCmd()
    assert stream_threads("sim") == []


def test_parse_before_any_stream(master):
    import queue
    assert master.parseStreamProcessDataCmd(None, True) is None
    with pytest.raises(queue.Empty):
        master.parseStreamProcessDataCmd(None, False)


class HostDevice:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def op(*args):
            self.calls.append((name, args))
            if name == "read" and args[0] == 99:
                raise H.IOLinkException(0x8011, None)
            return (name,) + args
        return op


def test_multi_data_reads(master, device):
    d = device(1)
    d.core.params[(24, 0)] = b"a"
    d.core.params[(24, 2)] = b"b"
    assert master.prepareMultiData(F.READ, "g", 1, 2) == ([], "g")
    assert master.readMultiData([], None) == {}
    res = master.readMultiData([(F.READ_PROCESS_DATA, None, 1)], None)
    assert res == {"processData": bytearray(2)}
    res = master.readMultiData([(F.READ_PROCESS_DATA, None, 1), (F.READ_DIGITAL_INPUT, None, 1),
                                (F.READ, None, 1, 24, 0), (F.READ, None, 1, 24, 2), (F.READ, None, 1, 99, 0),
                                (F.READ_PROCESS_DATA, None, 3)], None)
    assert list(res) == ["processData", "digitalInput", "variable"]
    assert res["processData"] == [bytearray(2), bytearray(1)]
    assert res["variable"][24] == b"a" and res["variable"][(24, 2)] == b"b"
    assert isinstance(res["variable"][99], H.IOLinkException)


def test_multi_data_multi_port_and_device(master, device):
    device(1).core.params[(24, 0)] = b"a"
    device(2).core.params[(24, 0)] = b"b"
    res = master.readMultiData([(F.READ, None, 1, 24, 0), (F.READ, None, 2, 24, 0)], None)
    assert res == {"variable": {"port 1": {24: b"a"}, "port 2": {24: b"b"}}}
    host = HostDevice()
    res = master.readMultiData([(F.READ | F.DEVICE, None, host, 24, 0), (F.READ, None, 1, 24, 0),
                                (F.READ_PROCESS_DATA | F.DEVICE | F.RAW, None, host),
                                (F.READ_PROCESS_DATA | F.RAW, None, 1)], None)
    assert res["variable"]["device"][24] == ("read", 24, 0)
    assert res["processData"][0] == ("readProcessDataRaw",)
    with pytest.raises(NotImplementedError):
        master.readMultiData([(F.WRITE, None, 1, 24, 0)], None)
    with pytest.raises(ValueError):
        master.readMultiData([(F.READ,)], None)


def test_multi_data_writes(master, device):
    d = device(1)
    coll = [(F.WRITE_PROCESS_DATA, None, 1), (F.WRITE_PROCESS_DATA, None, 2), (F.WRITE_DIGITAL_OUTPUT, None, 1),
            (F.WRITE, None, 1, 24, 0), (F.WRITE, None, 1, 24, 2)]
    values = {"processData": [b"\x01", b"\x02"], "digitalOutput": 1, "variable": {24: b"v", "index_24_2": b"w"}}
    res = master.writeMultiData(coll, None, values, WM.MDW_ERR_FAIL)
    assert res == {"processData": [0, 0], "digitalOutput": 0, "variable": {24: 0, "index_24_2": 0}}
    assert master.core.pdOut[1:3] == [b"\x01", b"\x02"] and master.core._digitalOutput[1] == 1
    assert d.core.params[(24, 2)] == b"w"
    master.setPortConfig(5, Mode.INACTIVE)
    res = master.writeMultiData([(F.WRITE, None, 5, 24, 0), (F.WRITE_DIGITAL_OUTPUT, None, 1)], None,
                                {"variable": {24: b"v"}, "digitalOutput": 0}, 0)
    assert isinstance(res["variable"][24], H.IOLinkException) and res["digitalOutput"] == 0
    with pytest.raises(H.DriverException, match="^Failed writing variable at port 5 24: b'v'$"):
        master.writeMultiData([(F.WRITE, None, 5, 24, 0)], None, {"variable": {24: b"v"}}, WM.MDW_ERR_FAIL)
    with pytest.raises(NotImplementedError):
        master.writeMultiData([(F.READ, None, 1, 24, 0)], None, {}, 0)


def test_multi_data_write_multi_port_keys(master, device):
    device(1)
    device(2)
    res = master.writeMultiData([(F.WRITE, None, 1, 24, 0), (F.WRITE, None, 2, 24, 0)], None,
                                {"variable": {"port 1": {24: b"a"}, "port_2": {24: b"b"}}}, 0)
    assert res == {"variable": {"port 1": {24: 0}, "port 2": {24: 0}}}
