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
])
def test_bad_arguments_give_python_errors(master, call, error):
    with pytest.raises(error):
        call(master)
    assert master.numPorts == 16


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
