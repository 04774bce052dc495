import pytest

from fake_sim import H, K, M, Mode, S, FakeIodd, FakeSim

EV = K.Kavrel


@pytest.mark.parametrize("call, error", [
    (lambda m: m.triggerEvent(1, 1, 1, 1, delay="soon"), TypeError),
    (lambda m: m.setNumPorts("many"), ValueError),
    (lambda m: m.setNumPorts(None), TypeError),
    (lambda m: m.createSimDevice("x", FakeIodd()), TypeError),
    (lambda m: m.addSimDevice(FakeSim(m, None, FakeIodd(), content=True), "x"), TypeError),
    (lambda m: m.streamProcessDataStartCmd(1, "fast"), TypeError),
    (lambda m: m.readProcessData("x", None), ValueError),
    (lambda m: m.writeSioOutput(1, "x", None), ValueError),
    (lambda m: m.getPortConfig("\udcff"), ValueError),
    (lambda m: m.readMultiData([(S, None, 1)], None), TypeError),
    (lambda m: m.writeMultiData([(K.MultiDataFunc.WRITE, None, 1, 24, 0)], None, {"variable": {}}, 0), KeyError),
    (lambda m: m.core.checkMasterEventMode("\udc80"), ValueError),
    (lambda m: S.SimMasterCore.checkMasterEventMode(b"TMG"), ValueError),
    (lambda m: S.SimMasterCore(m.baseDrv, "other", masterEventMode="\udc80"), ValueError),
    (lambda m: S.SimMasterDriver(m.baseDrv, "other", masterEventMode="\udc80"), ValueError),
    (lambda m: m.baseDrv.createSimMasterDriver("other", 4, "\udc80"), ValueError),
    (lambda m: m.triggerEvent(1, 2**64, 1, 1), ValueError),
    (lambda m: m.triggerEvent(1, -1, 1, 1), ValueError),
    (lambda m: m.triggerEvent(1, 0x10000, 1, 1), ValueError),
    (lambda m: m.triggerEvent(1, "\udc80", 1, 1), TypeError),
    (lambda m: m.triggerEvent(1, float("nan"), 1, 1), TypeError),
    (lambda m: m.triggerEvent(1, 6.0, 1, 1), TypeError),
    (lambda m: m.triggerEvent(1, 1, 1, 1, delay=float("nan")), ValueError),
    (lambda m: m.triggerEvent(1, 1, 1, 1, delay=float("inf")), ValueError),
    (lambda m: m.triggerEvent(1, 1, 1, 1, delay=2**64), OverflowError),
    (lambda m: m._triggerEvent(1, 2**64, 1, 1, 1, 0), ValueError),
    (lambda m: m.triggerEvent(2**64, 1, 1, 1), IndexError),
    (lambda m: m.setNumPorts(2**64), H.VarneloException),
    (lambda m: m.setNumPorts(float("nan")), ValueError),
    (lambda m: m.core._isDsInvalid("\udc80", 1), ValueError),
])
def test_bad_arguments_give_python_errors(master, call, error):
    with pytest.raises(error):
        call(master)
    assert master.numPorts == 16


def test_refused_events_queue_nothing(master):
    for code, delay in ((2**64, 0), (float("nan"), 0), (1, float("nan")), (1, 2**64)):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            master.triggerEvent(1, code, 1, 1, delay=delay)
    assert master.readEvent() == (None, None, False)
    assert master.eventCounters[1] == 0


def test_huge_data_storage_settings_are_python_integers(master):
    # Only bits 0 and 1 count, whatever the size of the integer.
    assert master.core._isDsInvalid(2**64, 1) is False
    assert master.core._isDsInvalid(2**64 + 1, 1) is True


def test_negative_port_count_means_none(base):
    m = base.createSimMasterDriver("neg", 4, "TMG")
    m.setNumPorts(-3)
    assert m.numPorts == 0 and m.core._cfgPortMode == []
    assert m.core.getStatusEventAvailable() == []


def test_device_callbacks_that_raise_pass_through(master, device):
    d = device(1)

    def boom():
        raise KeyError("inside")

    d.readProcessData = boom
    with pytest.raises(KeyError, match="inside"):
        master.readProcessData(1, None)


def test_process_data_list_changed_by_device(master, device):
    d = device(1)
    ports = [0, 1, 2]

    def shrink():
        ports.clear()
        return bytearray(b"\x09")

    d.readProcessData = shrink
    assert master.readProcessData(ports, None) == [bytearray(1), bytearray(b"\x09"), bytearray(1)]


def test_replaced_member_lists_give_type_errors(master):
    master.core._simDevices = None
    with pytest.raises(TypeError):
        master.core.getSimDevices()
