"""Process data in and out, digital and SIO input, status flags and events of the device core."""
import array
import threading

import pytest

from sim_fakes import EvM, EvS, EvT, H, S


@pytest.fixture
def sim(make_sim):
    return make_sim(port=2)


@pytest.fixture
def core(sim):
    return sim.core


def test_fixed_sample(core):
    core.setReadProcessData(b"\x01\x02")
    assert core.getStatusPdInvalid() is True
    first = core.readProcessData()
    assert first == bytearray(b"\x01\x02") and isinstance(first, bytearray)
    assert core.readProcessData() is not first
    assert core.getStatusPdInvalid() is False


def test_list_of_samples_holds_the_last(core):
    core.setReadProcessData([b"\x01\x01", b"\x02\x02", b"\x03\x03"], invalid=[True, False])
    reads = [bytes(core.readProcessData()) for _ in range(5)]
    assert reads == [b"\x01\x01", b"\x02\x02", b"\x03\x03", b"\x03\x03", b"\x03\x03"]
    assert core.getStatusPdInvalid() is False


@pytest.mark.parametrize("given, samples", [
    ([1, 2], [b"\x01\x02"]),
    ([[1, 2], [3, 4]], [b"\x01\x02", b"\x03\x04"]),
    ((b"\x01\x02", b"\x03\x04"), [b"\x01\x02", b"\x03\x04"]),
    (bytearray(b"\x05\x06"), [b"\x05\x06"]),
    (memoryview(b"\x07\x08"), [b"\x07\x08"]),
    ([memoryview(b"\x01\x02"), array.array("B", [3, 4])], [b"\x01\x02", b"\x03\x04"]),
])
def test_sample_forms(core, given, samples):
    core.setReadProcessData(given)
    assert [bytes(core.readProcessData()) for _ in samples] == samples


def test_caller_list_stays_as_given(core):
    given = [b"\x01\x02", [3, 4]]
    core.setReadProcessData(given)
    assert given == [b"\x01\x02", [3, 4]]
    assert core.pdIn is not given


def test_convert_in_place():
    given = [b"\x01", [2, 3], bytearray(b"\x04")]
    assert S.SimCommon.convertPdInRaw(given) is given
    assert given == [bytearray(b"\x01"), b"\x02\x03", bytearray(b"\x04")]


@pytest.mark.parametrize("bad, exc, text", [(5, ValueError, "Invalid raw data type: <class 'int'>"),
                                            ("ab", ValueError, "Invalid raw data type: <class 'str'>"),
                                            ([], IndexError, "."), ([[1, 300]], ValueError, "."),
                                            ([b"\x01", None], ValueError, "NoneType")])
def test_refused_samples(core, bad, exc, text):
    before = core.pdIn
    with pytest.raises(exc, match=text):
        core.setReadProcessData(bad)
    assert core.pdIn == before


def test_callable_source(core):
    calls = []

    def source(i):
        calls.append(i)
        return bytes([i, i]), i % 2 == 1
    core.setReadProcessData(source, invalid=[True])
    assert core.pdInInvalid is False
    assert core.readProcessData() == b"\x00\x00" and core.getStatusPdInvalid() is False
    assert core.readProcessData() == b"\x01\x01" and core.getStatusPdInvalid() is True
    assert calls == [0, 1]


def test_callable_that_gives_no_pair(core):
    core.setReadProcessData(lambda i: b"\x01\x02")
    with pytest.raises(ValueError):
        core.readProcessData()


def test_callable_that_raises_or_reenters(core):
    def bad(i):
        raise LookupError("sample")
    core.setReadProcessData(bad)
    with pytest.raises(LookupError):
        core.readProcessData()

    depth = []

    def reenter(i):
        if len(depth) < 3:
            depth.append(i)
            core.readProcessData()
        return b"\x07\x07", False
    core.setReadProcessData(reenter)
    assert core.readProcessData() == b"\x07\x07" and depth == [0, 0, 0]


def test_write_process_data(sim, core, master):
    assert core.writeProcessData(bytearray(b"\x0a\x0b")) == 0
    assert master.core.pdOut[2] == b"\x0a\x0b" and type(master.core.pdOut[2]) is bytes
    assert core.getWriteProcessData() == b"\x0a\x0b"
    with pytest.raises(H.DriverException, match="^Process data out requires bytes data$"):
        core.writeProcessData([1, 2])
    with pytest.raises(H.DriverException, match="^Process data out expects 16 bit, data is 24 bit$"):
        core.writeProcessData(b"\x01\x02\x03")
    assert core.transferProcessData(memoryview(b"\x01\x01")) == bytearray(2)


def test_failing_transfer_leaves_pd_in(core):
    core.setReadProcessData([b"\x01\x01", b"\x02\x02"])
    with pytest.raises(H.DriverException):
        core.transferProcessData(b"\x01")
    assert core.pdIndex == -1


IDENT = {"identity": {"vendorId": 1, "deviceId": 2}, "ioddFile": "dev.xml"}


def test_device_without_pd_out(make_sim, master):
    sim = make_sim(port=1, pdOutLen=0, **IDENT)
    assert master.core.pdOut[1] == bytearray(1)
    master.core.pdOut[1] = b"\x05"
    sim.core._reset()
    assert master.core.pdOut[1] == bytearray(1)
    for call in (lambda: sim.core.writeProcessData(b""), sim.core.getWriteProcessData):
        with pytest.raises(H.DriverException, match="^Process data out is not available$"):
            call()


def test_device_without_pd_in(make_sim):
    core = make_sim(port=1, pdInLen=0, **IDENT).core
    for call in (lambda: core.setReadProcessData(b""), core.readProcessData,
                 lambda: core.transferProcessData(b"\0\0")):
        with pytest.raises(H.DriverException, match="^Process data in is not available$"):
            call()
    assert core.readSioInput() == 0


def test_write_valid_and_event_flags(core, master):
    assert core.setWriteProcessDataValid(True) == 0
    assert master.core.evPdOutStatus[2][1] is True
    master.core.evPdOutStatus[2][0] = False
    assert core.getStatusEventAvailable() is False
    core.triggerEvent(0x1234, EvT.WARNING, EvM.APPEARED, EvS.DEVICE)
    assert master.events[-1] == (2, 0x1234, EvT.WARNING, EvM.APPEARED, EvS.DEVICE)
    assert core.getStatusEventAvailable() is True


def test_delayed_event(core, master):
    done = threading.Event()
    master.triggerEvent = lambda *a: done.set() if a[-1] == 0.05 else None
    assert core.triggerEvent(1, EvT.INFO, EvM.SINGLE_SHOT, EvS.DEVICE, delay=0.05) is None
    assert done.wait(5)


def test_event_needs_plugged_device(sim, core):
    sim.unplug()
    with pytest.raises(H.SimNotPluggedinException):
        core.triggerEvent(1, EvT.INFO, EvM.SINGLE_SHOT, EvS.DEVICE)


@pytest.mark.parametrize("value, reads", [(1, [1, 1]), ([0, 1], [0, 1, 1, 1]), (True, [1]),
                                          ("3", [3])])
def test_sio_input(core, value, reads):
    core.setReadSioInput(value)
    assert [core.readSioInput() for _ in reads] == reads


def test_sio_input_shares_the_pd_store(core):
    core.setReadProcessData(b"\x01\x02")
    assert core.readSioInput() == 258
    core.setReadSioInput(lambda i: i * 10)
    assert [core.readSioInput() for _ in range(3)] == [0, 10, 20]
    with pytest.raises(OverflowError):
        core.setReadSioInput(300)


@pytest.mark.parametrize("value, reads", [(True, [1, 1]), ([0, 1, 0], [0, 1, 0, 0]), (5, [5])])
def test_digital_input(core, value, reads):
    core.setReadDigitalInput(value)
    assert [core.readDigitalInput() for _ in reads] == reads


def test_digital_input_refuses_text(core):
    with pytest.raises(ValueError):
        core.setReadDigitalInput("x")
    assert core._digitalInput == 0


def test_invalid_device_refuses(core):
    core._valid = False
    for call in (core.readProcessData, core.readDigitalInput, lambda: core.setReadSioInput(1),
                 lambda: core.writeProcessData(b"\0\0")):
        with pytest.raises(H.DriverException, match="Simulation device is invalid"):
            call()


def test_pd_invalid_survives_reset(core):
    core.setReadProcessData(b"\x01\x02", invalid=False)
    core._reset()
    assert core.pdInInvalid == [False] and core.pdIndex == -1 and core.getStatusPdInvalid() is True
