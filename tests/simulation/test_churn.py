"""A device that comes and goes on a port while other threads read the master: each read fetches the
device once, and a port whose device just left answers as an empty port does."""
import sys
import threading

import pytest

from sim_world import new_device

PORT = 3


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def churn(master, stop, failures):
    try:
        while not stop.is_set():
            sim = new_device(master, PORT)
            sim.connect()
            sim.setReadProcessData(b"\x07\x08")
            master.removeSimDevice(sim, force=True)
    except Exception as e:  # noqa: BLE001
        failures.append("churn: %r" % (e,))


@pytest.mark.parametrize("read, check", [
    (lambda m: m.readProcessData([PORT], None),
     lambda r: r in ([bytearray(b"\x07\x08")], [bytearray(2)], [bytearray(1)])),
    (lambda m: m.getDevices(), lambda r: all(d[2] == PORT for d in r)),
    (lambda m: m.getDevices(ports=PORT, options={"onlyConnected": False}), lambda r: len(r) <= 1),
    (lambda m: m.getSimDevicePorts(onlyConnected=False), lambda r: r in ([], [PORT])),
    (lambda m: m.readSioInput(PORT, None), lambda r: r in (0, 0x0708)),
    # None: a device that is there but not connected yet.
    (lambda m: m.getDeviceInfo(PORT), lambda r: r is None or isinstance(r, dict)),
])
def test_reads_while_a_device_comes_and_goes(sim_master, fast_switching, read, check):
    stop = threading.Event()
    failures = []
    worker = threading.Thread(target=churn, args=(sim_master, stop, failures))
    worker.start()
    try:
        for _ in range(3000):
            try:
                result = read(sim_master)
            except Exception as e:  # noqa: BLE001 - every failure is a finding here
                failures.append(repr(e))
                continue
            if not check(result):
                failures.append("unexpected %r" % (result,))
    finally:
        stop.set()
        worker.join()
    assert failures == []
