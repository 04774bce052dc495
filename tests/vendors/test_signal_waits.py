"""Ctrl-C in the longest wait of each family: a child starts the wait against a silent fake peer, gets SIGINT
once inside it, and must end the call with KeyboardInterrupt caught by its own handler long before the wait's
time-out; then the peer answers again and one more call must get its own answer (the link is settled, and a
late reply of the interrupted request answers nothing). Also Ctrl-C in a loop of reads that fail at once against a
dead peer, with the user's handler around the loop: it is raised from the read it came in."""
import ast
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from runners import NO_PLOTTING

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")

# The wait of every case lasts about this long; the call must end well before.
WAIT = 30.0
# Below the suite's own time-out: a child that hangs is ended here, with its threads' stacks in the report.
GUARD = 100

PROLOGUE = """
import os, signal, sys, time
# A child started in the background of a shell inherits SIGINT ignored: take Python's own handler back.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {fixtures!r})
import host_api
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(0))
KB.IoddBaseDriver.globalStat = H.Statistics([])
WAIT = {wait!r}
from child_masters import alone, private_udp, no_serial_ports
no_serial_ports()
"""

EPILOGUE = """
import signal, threading
if {other!r}:
    # The kernel gives a process's signal to any thread that does not block it: here never to the main one,
    # whose wait must then look for it on its own.
    threading.Thread(target=threading.Event().wait, daemon=True, name="takes signals").start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
print("calling", flush=True)
t0 = time.monotonic()
try:
    wait()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
except BaseException as e:
    outcome = "failed %r" % (e,)
print(outcome, "%.3f" % (time.monotonic() - t0), flush=True)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGINT}})
answer()
t0 = time.monotonic()
right = check()
print("after", right, "%.3f" % (time.monotonic() - t0), flush=True)
"""

# Each case: the set-up, which defines `wait()` (the longest wait of the family, against a silent peer),
# `answer()` (the peer answers again, a late reply of the interrupted request first where the fake can send one)
# and `check()` (one more call; true when it got its own answer).
CASES = {
    "tmg-ip-open": """
        from fake_tmg_ip import FakeTmgIp, address
        private_udp(K.TmgIpBaseDriver)
        fake = FakeTmgIp(address(2))
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": WAIT / 8})
        fake.silent = True

        def wait():
            base.getMaster(fake.address)

        def answer():
            fake.silent = False

        def check():
            base.timeout = 2.0
            m = base.getMaster(fake.address, {"activatePorts": "off"}, connect=True)
            fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
            return m.read(1, 0x10) == b"vendor"
    """,
    "tmg-ip-read": """
        from fake_tmg_ip import FakeTmgIp, address
        private_udp(K.TmgIpBaseDriver)
        fake = FakeTmgIp(address(2))
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": WAIT / 8})
        m = alone(base.getMaster(fake.address, {"activatePorts": "off"}, connect=True))
        fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
        fake.tmg.ports[1].params[(0x11, 0)] = b"serial"
        fake.hold = True

        def wait():
            m.read(1, 0x10)

        def answer():
            fake.hold = False
            fake.release()

        def check():
            return m.read(1, 0x11) == b"serial"
    """,
    "turck-dead-peer": """
        from fake_turck_tcp import FakeTurckTcp
        fake = FakeTurckTcp()
        base = K.TurckIpBaseDriver()
        m = alone(K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": WAIT, "activatePorts": "off"}, True))
        m._stopConnRefresh()
        expected = m.read(1, 0x10)
        fake.close()

        def wait():
            # A program that keeps trying a master that went away.
            while True:
                try:
                    m.read(1, 0x10)
                except Exception:
                    pass

        def answer():
            # The master comes back at another address (its old one lingers in TIME_WAIT).
            m.address = FakeTurckTcp().address

        def check():
            m.tcpReconnect()
            return m.read(1, 0x10) == expected
    """,
    "turck-read": """
        from fake_turck_tcp import FakeTurckTcp
        fake = FakeTurckTcp()
        base = K.TurckIpBaseDriver()
        m = alone(K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": WAIT, "activatePorts": "off"}, True))
        m._stopConnRefresh()
        fake.silent = True

        def wait():
            m.readProcessData(1, None)

        def answer():
            fake.silent = False

        def check():
            return isinstance(m.readProcessData(1, None), (bytes, bytearray, list, tuple))
    """,
    "iq2-tcp-read": """
        from fake_iq2 import value_of
        from fake_iq2_net import FakeIq2Tcp
        private_udp(K.Iq2IpBaseDriver)
        fake = FakeIq2Tcp()
        base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
        m = alone(base.getMaster(fake.host, {"tcpTimeout": WAIT, "activatePorts": "off"}, connect=True))
        fake.lag()

        def wait():
            m.read(0, 24)

        def answer():
            fake.unlag()

        def check():
            return m.read(0, 25) == value_of(25, 0)
    """,
    "nubix-ip-read": """
        from fake_nubix_ip import FakeNubixIp, address
        private_udp(K.NubixIpBaseDriver)
        fake = FakeNubixIp(address(2))
        base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": WAIT / 9})
        m = alone(base.getMaster(fake.address, {"activatePorts": "off"}, connect=True))
        fake.silent = True

        def wait():
            m.read(1, 0x10)

        def answer():
            fake.silent = False

        def check():
            return m.read(1, 0x10) == b"Vendor"
    """,
    "iq2-usb-read": """
        from fake_iq2 import value_of
        from fake_iq2_net import FakeIq2Pty
        fake = FakeIq2Pty()
        options = {"timeout": WAIT / 2, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
                   "special": {"USB VID": 0x1234, "USB PID": 0x0042}}
        m = alone(K.Iq2UsbSerialBaseDriver().getMaster(fake.port, options, connect=True))
        fake.lag()

        def wait():
            m.read(0, 24)

        def answer():
            fake.unlag()

        def check():
            return m.read(0, 25) == value_of(25, 0)
    """,
    "tmg-usb-read": """
        from fake_tmg_usb import FakeTmgUsb
        fake = FakeTmgUsb()
        fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
        options = {"timeout": WAIT / 2, "receiveRetries": 2, "serial": "S-1", "activatePorts": "off",
                   "special": {"USB VID": 0x2843, "USB PID": 0x0101}}
        m = alone(K.TmgUsbSerialBaseDriver().getMaster(fake.name, options, connect=True))
        fake.silent = 10 ** 6

        def wait():
            m.read(1, 0x10)

        def answer():
            fake.silent = 0

        def check():
            return m.read(1, 0x10) == b"vendor"
    """,
    "ifm-usb-read": """
        from fake_ifm_usb import FakeIfmUsb
        fake = FakeIfmUsb()
        options = {"timeout": WAIT / 2, "receiveRetries": 2, "eventCollectionSize": 0, "serial": "S-1",
                   "special": {"USB VID": 0x2630, "USB PID": 0x1060}}
        m = K.IfmUsbSerialMasterDriver(K.IfmUsbSerialBaseDriver(), fake.name, options)
        m.connect(options, check=True)
        expected = m.read(1, 16, 0)
        fake.silent = 10 ** 6

        def wait():
            m.read(1, 16, 0)

        def answer():
            fake.silent = 0

        def check():
            return m.read(1, 16, 0) == expected
    """,
    "ifm-ip-read": """
        import fake_ifm_ip
        from ifm_ip_helpers import base_options
        fake = fake_ifm_ip.FakeIfmIp()
        base = K.IfmIpBaseDriver(options=base_options(timeout=WAIT))
        m = base.getMaster(fake.host, {"ifm-IP": {"eventCollectionSize": 0}}, False)
        expected = m.read(1, 16, 0)
        fake.faults = fake_ifm_ip.Faults(1, rate=1.0, kinds=("silent",), silent_for=WAIT + 10)

        def wait():
            m.read(1, 16, 0)

        def answer():
            fake.faults = None

        def check():
            return m.read(1, 16, 0) == expected
    """,
    "rest-read": """
        import fake_rest
        fake = fake_rest.FakeRestMaster()
        base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": WAIT})
        m = base.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                           connect=True)
        expected = m.read(1, 16)
        fake.faults = fake_rest.Faults(1, rate=1.0, kinds=("silent",), hold=WAIT + 10)

        def wait():
            m.read(1, 16)

        def answer():
            fake.faults = None

        def check():
            return m.read(1, 16) == expected
    """,
    "nubix-ble-read": """
        sys.path.insert(0, os.path.join({fixtures!r}, "fake_bleak"))
        import bleak
        import fake_nubix_ble

        class Mute:
            def plan(self, data, frame, model):
                return []

        peer = fake_nubix_ble.NubixBlePeer()
        bleak.BleakClient.peers["EE:01"] = peer
        m = K.NubixBleBaseDriver(None, {"timeout": WAIT}).getMaster("EE:01", None, True)
        expected = m.read(1, 0x10)
        peer.faults = Mute()

        def wait():
            m.read(1, 0x10)

        def answer():
            peer.faults = None

        def check():
            return m.read(1, 0x10) == expected
    """,
    "sim-event-delay": """
        from tarnvik.base import _KavrelSim as S
        EvT, EvM, EvS = K.Kavrel.EventType, K.Kavrel.EventMode, K.Kavrel.EventSource
        m = alone(S.SimBaseDriver().getMaster("sim", connect=True))

        def wait():
            m._triggerEvent(1, 0x1801, EvT.WARNING, EvM.APPEARED, EvS.MASTER, WAIT)

        def answer():
            pass

        def check():
            m._triggerEvent(1, 0x1802, EvT.WARNING, EvM.APPEARED, EvS.MASTER, 0)
            port, record, _ = m.readEvent()
            return port == 1 and record[0] == 0x1802
    """,
}


def start_child(code):
    # A child that hangs is ended with SIGABRT, on which the fault handler prints its threads' stacks.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONFAULTHANDLER="1")
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def finish_child(proc, first=""):
    try:
        try:
            out, err = proc.communicate(timeout=GUARD)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGABRT)
            out, err = proc.communicate(timeout=10)
            pytest.fail("the child hung:\n" + first + out + "\n" + err)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    return first + out, err


def run_case(code):
    proc = start_child(code)
    try:
        first = proc.stdout.readline()
        if first.strip() == "calling":
            time.sleep(0.5)  # inside the wait by then
            proc.send_signal(signal.SIGINT)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    return finish_child(proc, first)


@pytest.mark.parametrize("taker", ["main", "other"], ids=["to-main-thread", "to-other-thread"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_ends_the_longest_wait_and_the_link_answers_after(case, taker):
    code = (NO_PLOTTING + PROLOGUE.format(fixtures=FIXTURES, wait=WAIT)
            + textwrap.dedent(CASES[case]).replace("{fixtures!r}", repr(FIXTURES))
            + EPILOGUE.format(other=taker == "other"))
    out, err = run_case(code)
    lines = out.splitlines()
    assert lines and lines[0] == "calling", (out, err)
    outcome = lines[1].split() if len(lines) > 1 else ["(none)"]
    # The handler ran, and the call did not wait out its time-out first.
    assert outcome[0] == "interrupted", (out, err)
    assert float(outcome[1]) < WAIT - 10, (out, err)
    # The next call got its own answer, and did not wait for what the interrupted one left running.
    after = lines[2].split() if len(lines) > 2 else ["(none)"]
    assert after[:2] == ["after", "True"] and len(lines) == 3, (out, err)
    assert float(after[2]) < WAIT - 10, (out, err)


FORKED = """
import threading
# The fork is made off the main thread: in the child the forking thread is the main one, and its waits must let
# the signal through as the parent's main thread's do.
def forker():
    pid = os.fork()
    if pid:
        os.waitpid(pid, 0)
        return
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.alarm(60)  # a child that misses the signal ends here, not after its parent
    print("calling", os.getpid(), flush=True)
    t0 = time.monotonic()
    try:
        wait()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except BaseException as e:
        outcome = "failed %r" % (e,)
    print(outcome, "%.3f" % (time.monotonic() - t0), flush=True)
    os._exit(0)
t = threading.Thread(target=forker)
t.start()
t.join()
"""


@pytest.mark.parametrize("case", ["tmg-ip-open", "turck-dead-peer"])
def test_sigint_ends_a_wait_in_the_child_of_a_fork_made_off_the_main_thread(case):
    code = (NO_PLOTTING + PROLOGUE.format(fixtures=FIXTURES, wait=WAIT)
            + textwrap.dedent(CASES[case]).replace("{fixtures!r}", repr(FIXTURES)) + FORKED)
    proc = start_child(code)
    try:
        first = proc.stdout.readline()
        words = first.split()
        if words[:1] == ["calling"]:
            time.sleep(0.5)  # inside the wait by then
            os.kill(int(words[1]), signal.SIGINT)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    out, err = finish_child(proc, first)
    lines = out.splitlines()
    assert lines and lines[0].startswith("calling"), (out, err)
    outcome = lines[1].split() if len(lines) > 1 else ["(none)"]
    assert outcome[0] == "interrupted", (out, err)
    assert float(outcome[1]) < WAIT - 10, (out, err)


STORM = """
import os, signal, sys, threading, time
sys.path[:0] = [{fixtures!r}, os.path.join({fixtures!r}, "fake_bleak")]
import bleak, fake_nubix_ble, host_api
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB
H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(0))
KB.IoddBaseDriver.globalStat = H.Statistics([])

class Mute:
    def plan(self, data, frame, model):
        return []

peer = fake_nubix_ble.NubixBlePeer()
bleak.BleakClient.peers["EE:01"] = peer
m = K.NubixBleBaseDriver(None, {{"timeout": 30}}).getMaster("EE:01", None, True)
expected = m.read(1, 0x10)
if {silent!r}:
    peer.faults = Mute()

# The handler raises only while a call runs, so that the loop below never loses track of its own state.
armed = False
def handler(signum, frame):
    if armed:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
main = threading.get_ident()
if {other!r}:
    threading.Thread(target=threading.Event().wait, daemon=True).start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
stop = threading.Event()

def storm():
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
    while not stop.wait(0.0005):
        if {other!r}:
            os.kill(os.getpid(), signal.SIGINT)
        else:
            signal.pthread_kill(main, signal.SIGINT)

threading.Thread(target=storm, daemon=True).start()
seen = {{}}
while seen.get("KeyboardInterrupt()", 0) < {interrupts} and seen.get("ok", 0) < 3000:
    try:
        try:
            armed = True
            m.read(1, 0x10)
            armed = False
            seen["ok"] = seen.get("ok", 0) + 1
        except BaseException as e:
            armed = False
            seen[repr(e)] = seen.get(repr(e), 0) + 1
    except BaseException:
        armed = False
stop.set()
signal.signal(signal.SIGINT, signal.SIG_IGN)
peer.faults = None
print(sorted(seen), flush=True)
# No interrupted call's exchange runs on: each was cancelled, which takes the loop a few turns (a task left
# running waits here until the suite's guard ends the child).
import asyncio

async def settled():
    while [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]:
        await asyncio.sleep(0.01)

asyncio.run_coroutine_threadsafe(settled(), KB.IoddBaseDriver._loop).result()
print("settled", flush=True)
# The loop must still serve calls: one more from another thread, bounded.
got = []
t = threading.Thread(target=lambda: got.append(m.read(1, 0x10) == expected), daemon=True)
t.start()
t.join(30)
print("after", got, flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("taker", ["main", "other"], ids=["to-main-thread", "to-other-thread"])
@pytest.mark.parametrize("silent", [False, True], ids=["answering", "silent"])
def test_a_storm_of_ctrl_c_leaves_the_loop_serving_and_raises_only_keyboard_interrupt(silent, taker):
    # Each interrupted call of a silent peer waits a slice at most; an answering one is hit wherever it is.
    code = STORM.format(fixtures=FIXTURES, silent=silent, other=taker == "other", interrupts=40 if silent else 400)
    out, err = finish_child(start_child(NO_PLOTTING + code))
    lines = out.splitlines()
    assert len(lines) == 3, (out, err)
    kinds = [k for k in ast.literal_eval(lines[0]) if k != "ok"]
    assert kinds == ["KeyboardInterrupt()"], (out, err)
    assert lines[1:] == ["settled", "after [True]"], (out, err)


# Each case: the set-up of a master whose peer went away, and a call that fails at once against it.
DEAD_PEERS = {
    "turck": ("""
        from fake_turck_tcp import FakeTurckTcp
        fake = FakeTurckTcp()
        base = K.TurckIpBaseDriver()
        m = alone(K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": WAIT, "activatePorts": "off"}, True))
        fake.close()
    """, "m.read(1, 0x10)"),
    "iq2-tcp": ("""
        from fake_iq2_net import FakeIq2Tcp
        private_udp(K.Iq2IpBaseDriver)
        fake = FakeIq2Tcp()
        base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
        m = alone(base.getMaster(fake.host, {"tcpTimeout": WAIT, "activatePorts": "off"}, connect=True))
        fake.close()
    """, "m.read(0, 0x10)"),
    "iq2-usb": ("""
        from fake_iq2_net import FakeIq2Pty
        fake = FakeIq2Pty()
        options = {"timeout": WAIT / 2, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
                   "special": {"USB VID": 0x1234, "USB PID": 0x0042}}
        m = alone(K.Iq2UsbSerialBaseDriver().getMaster(fake.port, options, connect=True))
        fake.close()
    """, "m.read(0, 0x10)"),
    "tmg-usb": ("""
        from fake_tmg_usb import FakeTmgUsb
        fake = FakeTmgUsb()
        options = {"timeout": WAIT / 2, "receiveRetries": 2, "serial": "S-1", "activatePorts": "off",
                   "special": {"USB VID": 0x2843, "USB PID": 0x0101}}
        m = alone(K.TmgUsbSerialBaseDriver().getMaster(fake.name, options, connect=True))
        fake.close()
    """, "m.read(1, 0x10)"),
    "ifm-usb": ("""
        from fake_ifm_usb import FakeIfmUsb
        fake = FakeIfmUsb()
        options = {"timeout": WAIT / 2, "receiveRetries": 2, "eventCollectionSize": 0, "serial": "S-1",
                   "special": {"USB VID": 0x2630, "USB PID": 0x1060}}
        m = K.IfmUsbSerialMasterDriver(K.IfmUsbSerialBaseDriver(), fake.name, options)
        m.connect(options, check=True)
        fake.close()
    """, "m.read(1, 16, 0)"),
    "tmg-ip": ("""
        from fake_tmg_ip import FakeTmgIp, address
        private_udp(K.TmgIpBaseDriver)
        fake = FakeTmgIp(address(2))
        base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.05})
        m = alone(base.getMaster(fake.address, {"activatePorts": "off"}, connect=True))
        fake.close()
    """, "m.read(1, 0x10)"),
    "nubix-ip": ("""
        from fake_nubix_ip import FakeNubixIp, address
        private_udp(K.NubixIpBaseDriver)
        fake = FakeNubixIp(address(2))
        base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.05})
        m = alone(base.getMaster(fake.address, {"activatePorts": "off"}, connect=True))
        fake.close()
    """, "m.read(1, 0x10)"),
    "rest": ("""
        import fake_rest
        fake = fake_rest.FakeRestMaster()
        base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": WAIT})
        m = base.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}},
                           connect=True)
        fake.close()
    """, "m.read(1, 16)"),
    "ifm-ip": ("""
        import fake_ifm_ip
        from ifm_ip_helpers import base_options
        fake = fake_ifm_ip.FakeIfmIp()
        base = K.IfmIpBaseDriver(options=base_options(timeout=WAIT))
        m = base.getMaster(fake.host, {"ifm-IP": {"eventCollectionSize": 0}}, False)
        fake.close()
    """, "m.read(1, 16, 0)"),
}

DEAD_LOOP = """
import signal
armed = False

def handler(signum, frame):
    # Raises only while the read runs: the package runs the handler before the read returns. Run after the
    # read instead (by the interpreter, at a point where CPython 3.13 may have left the read's `try`), it raises
    # nothing and the loop goes on. It raises once: the signals that follow find it disarmed.
    global armed
    if armed:
        armed = False
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, handler)
print("calling", flush=True)
outcome = "ran on"
end = time.monotonic() + GUARD_LOOP
try:
    while time.monotonic() < end:
        try:
            armed = True
            {read}
            armed = False
        except Exception:
            armed = False
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, flush=True)
os._exit(0)
"""

# The loop's own bound, far beyond the signals it is sent.
GUARD_LOOP = 20.0


@pytest.mark.parametrize("case", sorted(DEAD_PEERS))
def test_ctrl_c_in_a_loop_of_failing_reads_ends_in_the_users_handler(case):
    # The user's handler is around the loop, in the same frame. A Ctrl-C that comes while a read fails against
    # the dead peer must be raised from that read.
    setup, read = DEAD_PEERS[case]
    setup = textwrap.dedent(setup)
    code = (NO_PLOTTING + PROLOGUE.format(fixtures=FIXTURES, wait=WAIT) + setup + "GUARD_LOOP = %r\n" % GUARD_LOOP
            + DEAD_LOOP.format(read=read))
    proc = start_child(code)
    try:
        first = proc.stdout.readline()
        if first.strip() == "calling":
            # Signals from outside come whichever thread holds the GIL, as Ctrl-C does.
            for _ in range(100):
                if proc.poll() is not None:
                    break
                proc.send_signal(signal.SIGINT)
                time.sleep(0.005)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    out, err = finish_child(proc, first)
    assert out.splitlines() == ["calling", "interrupted"], (out, err)
