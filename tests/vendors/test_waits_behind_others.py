"""Calls of several threads on one master that stops answering: the wait for the link's turn, the master's lock or
a connection of the pool counts against each call's own time-out and retries. Every call ends by the time it would
take alone (its deadline), however many threads share the master, and fails with the family's time-out error."""
import json
import os
import textwrap

import pytest
from runners import run_python

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
THREADS = 6
T = 0.5
# Room for a loaded machine beyond a call's deadline; the calls that queued behind each other ended seconds later.
MARGIN = 1.0

PROLOGUE = """
import os, sys, threading, time, json
sys.path.insert(0, {fixtures!r})
import host_api
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(-1))
KB.IoddBaseDriver.globalStat = H.Statistics([])
T = {t!r}
from child_masters import alone, private_udp, no_serial_ports
no_serial_ports()
"""

EPILOGUE = """
calls = []
def one():
    t0 = time.monotonic()
    try:
        call()
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    calls.append((time.monotonic() - t0, outcome))
threads = [threading.Thread(target=one) for _ in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(calls), flush=True)
os._exit(0)
"""

# Each case: the set-up against a fake that then stops answering, `call()`, the seconds the call takes alone (its
# time-out and retries) and the family's time-out error.
CASES = {
    "tmg-ip": (4 * 2 * T, "TimeoutError", """
        from fake_tmg_ip import FakeTmgIp, address
        private_udp(K.TmgIpBaseDriver)
        fake = FakeTmgIp(address(2))
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": T})
        m = alone(base.getMaster(fake.address, {"activatePorts": "off"}, connect=True))
        fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
        m.read(1, 0x10)
        fake.hold = True

        def call():
            m.read(1, 0x10)
    """),
    "tmg-usb": (2 * T, "SerialTimeoutException", """
        from fake_tmg_usb import FakeTmgUsb
        fake = FakeTmgUsb()
        fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
        options = {"timeout": T, "receiveRetries": 2, "serial": "S-1", "activatePorts": "off",
                   "special": {"USB VID": 0x2843, "USB PID": 0x0101}}
        m = alone(K.TmgUsbSerialBaseDriver().getMaster(fake.name, options, connect=True))
        m.read(1, 0x10)
        fake.silent = 10 ** 6

        def call():
            m.read(1, 0x10)
    """),
    "ifm-usb": (2 * T, "SerialTimeoutException", """
        from fake_ifm_usb import FakeIfmUsb
        fake = FakeIfmUsb()
        options = {"timeout": T, "receiveRetries": 2, "eventCollectionSize": 0, "serial": "S-1",
                   "special": {"USB VID": 0x2630, "USB PID": 0x1060}}
        m = K.IfmUsbSerialMasterDriver(K.IfmUsbSerialBaseDriver(), fake.name, options)
        m.connect(options, check=True)
        m.read(1, 16, 0)
        fake.silent = 10 ** 6

        def call():
            m.read(1, 16, 0)
    """),
    "ifm-http": (T, "ReadTimeoutError", """
        import fake_ifm_ip
        from ifm_ip_helpers import base_options
        fake = fake_ifm_ip.FakeIfmIp()
        base = K.IfmIpBaseDriver(options=base_options(timeout=T))
        m = base.getMaster(fake.host, {"ifm-IP": {"eventCollectionSize": 0}}, False)
        m.read(1, 16, 0)
        fake.faults = fake_ifm_ip.Faults(1, rate=1.0, kinds=("silent",), silent_for=60)

        def call():
            m.read(1, 16, 0)
    """),
    "iq2-tcp": (4 * T, "TimeoutError", """
        from fake_iq2_net import FakeIq2Tcp
        private_udp(K.Iq2IpBaseDriver)
        fake = FakeIq2Tcp()
        base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
        m = alone(base.getMaster(fake.host, {"activatePorts": "off"}, connect=True))
        m.tcpTimeout = 4 * T
        m.read(0, 24)
        fake.silent = True

        def call():
            m.read(0, 24)
    """),
    # A reply that never began fails an IQ2 USB exchange as of no size; a call that ran out waiting times out.
    "iq2-usb": (2 * T, ("DriverException", "SerialTimeoutException"), """
        from fake_iq2_net import FakeIq2Pty
        fake = FakeIq2Pty()
        options = {"timeout": T, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
                   "special": {"USB VID": 0x1234, "USB PID": 0x0042}}
        m = alone(K.Iq2UsbSerialBaseDriver().getMaster(fake.port, options, connect=True))
        m.read(0, 24)
        fake.silent = True

        def call():
            m.read(0, 24)
    """),
    "nubix-ip": (9 * T, "TimeoutError", """
        from fake_nubix_ip import FakeNubixIp, address
        private_udp(K.NubixIpBaseDriver)
        fake = FakeNubixIp(address(2))
        base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": T})
        m = alone(base.getMaster(fake.address, {"activatePorts": "off"}, connect=True))
        m.read(1, 0x10)
        fake.silent = True

        def call():
            m.read(1, 0x10)
    """),
    "nubix-ble": (T, "TimeoutError", """
        sys.path.insert(0, os.path.join({fixtures!r}, "fake_bleak"))
        import bleak
        import fake_nubix_ble

        class Mute:
            def plan(self, data, frame, model):
                return []

        peer = fake_nubix_ble.NubixBlePeer()
        bleak.BleakClient.peers["EE:01"] = peer
        m = K.NubixBleBaseDriver(None, {"timeout": T}).getMaster("EE:01", None, True)
        m.read(1, 0x10)
        peer.faults = Mute()

        def call():
            m.read(1, 0x10)
    """),
    "rest": (4 * T, "MaxRetryError", """
        import fake_rest
        fake = fake_rest.FakeRestMaster()
        base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": T})
        m = base.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                           connect=True)
        m.read(1, 16)
        fake.faults = fake_rest.Faults(1, rate=1.0, kinds=("silent",), hold=60)

        def call():
            m.read(1, 16)
    """),
    "balluff-web": (4 * T, "MaxRetryError", """
        from balluff_helpers import web_master
        from fake_balluff_web import FakeBalluffWeb
        from fake_rest import Faults
        web = FakeBalluffWeb()
        m = web_master(K, web.host, timeout=T)
        web.pages["/v.jsn"] = (200, '{"n": 1}')
        m._getJson("/v.jsn")
        web.silent_for = 60
        web.faults = Faults(seed=1, rate=1.0, kinds=("silent",))

        def call():
            m._getJson("/v.jsn")
    """),
    "turck": (T, "TimeoutError", """
        from fake_turck_tcp import FakeTurckTcp
        fake = FakeTurckTcp()
        base = K.TurckIpBaseDriver()
        m = alone(K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": T, "activatePorts": "off"}, True))
        m._stopConnRefresh()
        m.read(1, 0x10)
        fake.silent = True

        def call():
            m.read(1, 0x10)
    """),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_calls_behind_others_end_by_their_own_deadline(case):
    deadline, error, setup = CASES[case]
    code = (PROLOGUE.format(fixtures=FIXTURES, t=T) + textwrap.dedent(setup).replace("{fixtures!r}", repr(FIXTURES))
            + EPILOGUE.format(threads=THREADS))
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    calls = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(calls) == THREADS, proc.stdout
    late = [round(took, 3) for took, _ in calls if took > deadline + MARGIN]
    assert late == [], (deadline, sorted(calls))
    assert {outcome for _, outcome in calls} <= set((error,) if isinstance(error, str) else error), sorted(calls)
