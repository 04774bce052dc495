"""Nubix masters over Bluetooth LE, each case in a child interpreter that loads the package with the fake
Bluetooth library of tests/fixtures/fake_bleak; its clients talk to `fake_nubix_ble` peers on the shared loop."""
import os
import sys

import pytest
import runners
from nubix_ble_kit import FAKE, FIXTURES, run


def test_base_driver_life():
    run("""
assert base.isValid() and base._version == "1.9.2" and base._build == "0001" and base._datum == "2026/02/01"
assert base._bleTimeout == 2.0 and reg.checkBaseDriverActive(K.NubixBleBaseDriver)
assert K.NubixBleBaseDriver.isAsync() and K.NubixBleBaseDriver.driverName() == "nubix-BLE"
loop = B._loop
e = raises(H.DriverException, K.NubixBleBaseDriver)
assert str(e) == "nubix-BLE already active."
# The refused driver gave its loop use back at once: the loop stops with the last real user.
assert B._loop_uses == 1
# Closing the last user of the loop still disconnects its connected master over the loop.
peer_at("AA:0F")
m = base.getMaster("AA:0F", None, True)
base.close()
assert B._loop is None and not loop.is_running()
assert not m.connected() and m._client is None and not bleak.BleakClient.made[-1].is_connected
again = K.NubixBleBaseDriver()
assert B._loop is not None and again.isValid()
again.close()
assert B._loop is None
""")


def test_discovery_filter_and_master_information():
    run("""
ok = "82d3bd6c-e61e-4c82-f343-77126cdcf903"
Adv = bleak.AdvertisementData
for uuids, want in (([ok], True), (["x", ok], True), ([ok.upper()], False), ([], False), (["x"], False)):
    assert base._processDiscoverAdv(Adv(service_uuids=uuids)) is want
peer_at("AA:01")
peer_at("AA:02")
bleak.BleakScanner.devices = {"AA:01": Adv(-40, 2, [ok]), "AA:02": Adv(-50, 1, ["x"]), "AA:03": Adv(-50, 1, [ok])}
found = base.discover()
assert [b.address for b in found] == ["AA:01"] and found[0].serial == "001aff42" and found[0].name == "tag-1"
# The master opened to be asked is disconnected and let go; the address stays known as a master's.
assert found[0]._master is None and not reg.checkMasterDriver("AA:01") and not bleak.BleakClient.made[-1].is_connected
assert "nubix-BLE" in B._masterIps and "AA:01" in B._masterIps["nubix-BLE"]
one = base.discover("AA:01")
assert one.address == "AA:01" and one.special is None
assert base.discover("AA:09") == []
m = base.getMaster("AA:01")
assert not m.connected() and m._masterInfo["Serial Number"] == "001aff42" and m._masterInfo["Application Tag"] == "tag-1"
# Registered and disconnected: connect, read, disconnect again.
info, drv = on_loop(base._getMasterInfo("AA:01"))
assert drv is m and info is m._masterInfo and not m.connected()
# Connected: read afresh, the connection stays.
m.connect()
count = len(m._client.writes)
assert base.getMasterInfo("AA:01", None)["Product Name"] == "nuBix Fake"
assert m.connected() and len(m._client.writes) == count + 5
m.disconnect()
# A master of another base driver is refused without being touched.
other = Ble(base, "AA:07")
reg.addMasterDriver("AA:07", other)
other.baseDrv = object()
def touched():
    raise AssertionError("touched")
other.connected = touched
e = raises(H.CouldNotOpenMasterException, base.getMasterInfo, "AA:07", None)
assert str(e) == "Occupied by another driver"
del other.connected
assert base._checkAndStopStreaming(None) is None
finish()
""")


def test_get_master_opens_and_maps_library_errors():
    run("""
p = peer_at("AA:01")
m = base.getMaster("AA:01", {"general": {"eventCollectionSize": 10}, "nubix-ble": {"disconnectPortMode": None}}, True)
assert m.connected() and reg.getMasterDriver("AA:01") is m and reg.checkActiveMasterDriver("AA:01")
assert m._client.timeout == 1
assert [w[:1] for w in written(p)] == [b"\\x20", b"\\x21", b"\\x22", b"\\x23", b"\\x24"]
assert all(w[2] for w in p.client.writes)
assert m.getMinEventCheckPeriod() == 0 and m.hasConnectionError() is False
e = raises(H.DriverException, m.connect)
assert str(e) == "Master AA:01 already connected."
m.disconnect()
assert not m.connected() and m._client is None and p.client.disconnects == 1
e = raises(H.DriverException, m.disconnect)
assert str(e) == "Master AA:01 already disconnected."
m.disconnect(removeDriverOrigin=True)
# Not found and time-out become CouldNotOpenMasterException; nothing is registered.
for address, error in (("AB:01", bleak.BleakDeviceNotFoundError("AB:01")), ("AB:02", asyncio.TimeoutError("slow"))):
    peer_at(address).connect_error = error
    e = raises(H.CouldNotOpenMasterException, base.getMaster, address)
    assert str(e) == str(error) and not reg.checkMasterDriver(address)
# The options reach the master driver reduced to this driver's section over "general".
seen = []
own = Ble.__dict__["create"]
async def spy(cls, b, target, options=None, connect=False):
    seen.append((b, target, options, connect))
    raise bleak.BleakDeviceNotFoundError(target)
Ble.create = classmethod(spy)
raises(H.CouldNotOpenMasterException, base.getMaster, "ZZ:01", {"general": {"a": 1, "b": 1}, "nubix-ble": {"b": 2}}, 1)
assert seen == [(base, "ZZ:01", {"a": 1, "b": 2}, 1)], seen
Ble.create = own
peer_at("AB:03").connect_error = bleak.BleakError("other")
raises(bleak.BleakError, base.getMaster, "AB:03")
# Awaited on the loop it runs there.
async def from_loop():
    return await base.getMaster("AA:05", None, False)
peer_at("AA:05")
m5 = on_loop(from_loop())
assert reg.getMasterDriver("AA:05") is m5 and not m5.connected() and m5._masterInfo
finish()
""")


def test_connect_leaves_nothing_half_open():
    run("""
cases = {}
p = peer_at("C0:01")
p.missing = {fake_nubix_ble.RW_UUID}
p2 = peer_at("C0:02")
p2.model.silent_codes = {0x24}
base._bleTimeout = 0.3
p3 = peer_at("C0:03")
p3.lookup_error = KeyError("lookup")
p4 = peer_at("C0:04")
p4.model.errors = {0x21: 3}
p5 = peer_at("C0:05")
p5.model.firmware = b"\\xff"
for address, exc, text in (("C0:01", H.DriverException, "nubix-BLE master not found at C0:01"),
                           ("C0:02", TimeoutError, None),
                           ("C0:03", KeyError, None),
                           ("C0:04", H.DriverException, "Failed command 0x21: error 0x3"),
                           ("C0:05", UnicodeDecodeError, None)):
    m = Ble(base, address)
    e = raises(exc, m.connect)
    assert text is None or str(e) == text, e
    assert m._client is None and not m.connected() and not reg.checkActiveMasterDriver(address)
    e = raises(H.CouldNotOpenMasterException if exc is TimeoutError else exc, base.getMaster, address, None, True)
    assert not reg.checkMasterDriver(address)
    client = bleak.BleakClient.made[-1]
    on_loop(asyncio.sleep(0.01))
    assert not client.is_connected, address
base._bleTimeout = 2.0
# The active registration refused: the client is closed as well.
peer_at("C0:06")
peer_at("C0:60")
reg.addActiveMasterDriver("C0:06", base.getMaster("C0:60", None, True))
m = Ble(base, "C0:06")
raises(H.DriverException, m.connect)
assert m._client is None and not m.connected() and not bleak.BleakClient.made[-1].is_connected
# No connect statistics for a check connect, one sample for a real one.
m7 = Ble(base, "C0:07")
peer_at("C0:07")
m7.connect(check=True)
m7.disconnect(check=True)
finish()
""")


def test_a_failing_clean_up_keeps_the_connect_failure():
    run("""
class Failing(Ble):
    async def connect(self, options=None, check=False, activatePorts=True):
        self._connected = True
        raise H.DriverException("connect failed")

    async def disconnect(self, *args, **kwargs):
        raise RuntimeError("clean-up failed")

e = raises(H.DriverException, on_loop, Failing.create(base, "C0:08", None, False))
assert str(e) == "connect failed" and not reg.checkMasterDriver("C0:08")
finish()
""")


def test_disconnect_with_devices_and_loss_of_connection():
    run("""
p = peer_at("D0:01")
m = base.getMaster("D0:01", None, True)
d = K.NubixBle(m, 0, None)
d.connect()
e = raises(H.VarneloException, m.disconnect)
assert str(e) == "Master has active connections to devices: D0:01 port 0. Use force to disconnect anyway."
assert m.connected() and fake_nubix_ble.RW_UUID in p.client.handlers
# The link drops: one warning, one reconnect, which comes back with notifications on.
old = p.client
async def lose():
    old.lose()
    old.lose()
    await asyncio.sleep(0)
    return m.hasConnectionError()
assert on_loop(lose()) is True
lost = [l for l in log.lines("warning") if "Connection lost" in l]
assert lost == ["D0:01: Connection lost: master out of range or no power. Try reconnecting..."], lost
for _ in range(200):
    if m._client is not None and m._client is not old and not m._reconnectRunning:
        break
    on_loop(asyncio.sleep(0.02))
assert m._client is not old and fake_nubix_ble.RW_UUID in m._client.handlers
assert "D0:01: Connection back again" in log.lines("warning")
assert m.read(0, 16) == b"Vendor" and m.hasConnectionError() is False
# The master's own disconnect starts no reconnect.
m.disconnect(force=True)
on_loop(asyncio.sleep(0.05))
assert not m._reconnectRunning and m._client is None and not d.connected()
assert len([l for l in log.lines("warning") if "Connection lost" in l]) == 1
# A failing client disconnect is only a warning.
m.connect()
async def broken():
    raise bleak.BleakError("gone")
m._client.disconnect = broken
m.disconnect()
assert m._client is None and "Failed to disconnect BLE client: gone" in log.lines("warning")
finish()
""")


def test_exchange_matching_deadline_and_statistics():
    run("""
p = peer_at("E0:01")
m = base.getMaster("E0:01", None, True)
stat = m._getStat(0)
n1, n2 = stat.receiveDuration.count, stat.sendReceiveDuration.count
assert on_loop(m._writeCmdEx(0x21, stat)) == reply(0x21, b"nuBix Fake")
assert stat.receiveDuration.count == n1 + 1 and stat.sendReceiveDuration.count == n2 + 1
assert on_loop(m._writeCmd(0x23, None)) == b"1.2.3" and on_loop(m._readCmdStr(0x24, None)) == "4.5.6"
# A frame that cannot be built fails before anything is written.
count = len(p.client.writes)
for args, exc in (((0x100, None), OverflowError), ((1, None, bytes(254)), OverflowError), (("1", None), TypeError),
                  ((1, None, "x"), TypeError), ((-1, None), OverflowError)):
    raises(exc, lambda: on_loop(m._writeCmdEx(*args)))
assert len(p.client.writes) == count
# Replies that answer something else are dropped; the answer still comes within the deadline.
real = p.on_write
def noisy(client, uuid, data):
    noise = [b"", reply(data[0] ^ 0x40, b"x"), reply(data[0], b"long")[:9], event5(153, 1)]
    if data[0] == 4:
        noise.append(reply(4, b"other", 0, data[2] + 1, data[4]))
    for i, frame in enumerate(noise):
        client.notify(uuid, frame, 0.01 * (i + 1))
    for frame in p.model.answer(data):
        client.notify(uuid, frame, 0.1)
p.on_write = noisy
assert on_loop(m._writeCmd(0x22, None)) == b"Fake Vendor"
assert m.read(0, 17) == b"Text"
# Notifications delivered in one turn of the loop leave only the last in the reply slot.
assert 1 <= len([l for l in log.lines("debug") if l.startswith("nubix-BLE E0:01: reply dropped: ")]) <= 5
assert "nubix-BLE E0:01: empty notification dropped" in log.lines("debug")
p.on_write = real
# No reply: the built-in TimeoutError and the connection-error flag; the next answer clears it.
p.model.silent_codes = {0x20}
base._bleTimeout = 0.3
n = stat.receiveDuration.count
raises(TimeoutError, lambda: on_loop(m._writeCmdEx(0x20, stat)))
assert m.hasConnectionError() is True and stat.receiveDuration.count == n
p.model.silent_codes = set()
base._bleTimeout = 2.0
p.model.errors = {0x20: 3}
e = raises(H.DriverException, lambda: on_loop(m._writeCmd(0x20, None)))
assert str(e) == "Failed command 0x20: error 0x3" and m.hasConnectionError() is False
p.model.errors = {}
# A reply notified before the write is confirmed is not lost.
async def early():
    orig = m._client.write_gatt_char
    async def write(char, data, response=False):
        p.on_write(m._client, fake_nubix_ble.RW_UUID, data)
        await asyncio.sleep(0.01)
        m._client.writes.append((char, data, response))
    m._client.write_gatt_char = write
    try:
        return await m._writeCmd(0x21, None)
    finally:
        m._client.write_gatt_char = orig
assert on_loop(early()) == b"nuBix Fake"
# A read cancelled on the loop gives the exchange up; the next one runs.
p.model.silent_codes = {4}
async def cancelled():
    try:
        await asyncio.wait_for(m.read(0, 16), 0.05)
    except asyncio.TimeoutError:
        return True
assert on_loop(cancelled())
p.model.silent_codes = set()
assert m.read(0, 16) == b"Vendor"
# A reply time-out that is no number fails as Python would.
for timeout, exc in ((float("nan"), TimeoutError), (-1, TimeoutError), ("x", ValueError), (None, TypeError)):
    base._bleTimeout = timeout
    raises(exc, m.read, 0, 18)
base._bleTimeout = 2.0
on_loop(asyncio.sleep(0.05))
assert m.read(0, 16) == b"Vendor"
m.disconnect()
raises(H.MasterNotConnectedException, m.read, 0, 16)
finish()
""")


def test_one_exchange_at_a_time():
    run("""
p = peer_at("F0:01")
for i in range(40):
    p.model.isdu[(100 + i, 0)] = b"v%d" % i
m = base.getMaster("F0:01", None, True)
results = {}
def worker(k):
    for i in range(k, 40, 4):
        results[i] = m.read(0, 100 + i)
# Meanwhile a caller on the loop gives its exchanges up after 0 to 8 steps of the loop: waiting for the lock,
# holding it, done.
stop = threading.Event()
async def quitter():
    n = 0
    while not stop.is_set() or n < 20:
        t = asyncio.ensure_future(m.read(0, 100 + n % 40))
        for _ in range(n % 9):
            await asyncio.sleep(0)
        t.cancel()
        await asyncio.wait([t])
        assert t.cancelled() or t.result() == b"v%d" % (n % 40)
        n += 1
    return n
quits = asyncio.run_coroutine_threadsafe(quitter(), B._loop)
threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join(30)
stop.set()
assert quits.result(20) >= 20
assert results == {i: b"v%d" % i for i in range(40)}
assert not m._exchangeLock.locked()
async def gathered():
    return await asyncio.gather(*[m.read(0, 100 + i) for i in range(40)])
assert on_loop(gathered()) == [b"v%d" % i for i in range(40)]
assert not m._exchangeLock.locked()
finish()
""")


# Where an exchange is when its caller gives it up: waiting for the lock that another holds, waiting for it behind a
# waiter a release woke (the lock is free then, yet not to be jumped), in the write, waiting for the reply.
STAGES = ["lock", "lock handed over", "write", "reply"]


@pytest.mark.parametrize("stage", STAGES)
def test_an_exchange_given_up_at_each_stage_gives_the_lock_back(stage):
    # Given up by an error thrown in, by closing or dropping its coroutine, by cancelling its task, by its deadline;
    # alone, or with another exchange waiting behind it.
    run("""
stage = %r
p = peer_at("F7:01")
m = base.getMaster("F7:01", None, True)
answer = reply(0x21, b"nuBix Fake")
client = m._client
own_write = client.write_gatt_char
gate = None
at_gate = []
async def gated(*args, **kwargs):
    if gate is not None and not gate.is_set():
        at_gate.append(True)
        await gate.wait()
    return await own_write(*args, **kwargs)
client.write_gatt_char = gated
lock = m._exchangeLock

def waiters(n):
    return lambda: ("waiters:%%d" %% n) in repr(lock)

async def step(c, ready):
    # Steps the coroutine as a task would, until `ready()`.
    got = None
    for _ in range(1000):
        if ready():
            return
        got = c.send(None)
        while asyncio.isfuture(got) and not got.done() and not ready():
            await asyncio.sleep(0)
    raise AssertionError("never ready")

async def settle(ready):
    for _ in range(1000):
        if ready():
            return
        await asyncio.sleep(0)
    raise AssertionError("never ready")

async def case(act, contended):
    global gate
    m._replies.clear()
    gate, others, held = None, [], False
    if stage in ("lock", "lock handed over"):
        await lock.acquire()
        held = True
    if stage == "lock handed over":
        others.append(asyncio.ensure_future(m._writeCmdEx(0x21, None)))
        await settle(waiters(1))
        lock.release()
        held = False
    if stage == "write":
        gate = asyncio.Event()
    if stage == "reply":
        p.model.silent_codes = {0x21}
    ready = {"lock": waiters(1), "lock handed over": lambda: lock.locked() and waiters(1)(),
             "write": lambda: bool(at_gate), "reply": lambda: [r[0] for r in p.model.requests] == [0x21]}[stage]
    del at_gate[:]
    del p.model.requests[:]
    if act == "deadline":
        base._bleTimeout = 0.2
    if act in ("cancel", "deadline"):
        c = asyncio.ensure_future(m._writeCmdEx(0x21, None))
        await settle(ready)
    else:
        c = m._writeCmdEx(0x21, None)
        await step(c, ready)
    # The time-out was read as the exchange began: the others have their full time.
    base._bleTimeout = 2.0
    if contended:
        others.append(asyncio.ensure_future(m._writeCmdEx(0x22, None)))
        await asyncio.sleep(0)
    if act == "throw":
        assert str(raises(ValueError, c.throw, ValueError("thrown"))) == "thrown"
        raises(RuntimeError, c.send, None)
    elif act == "close":
        c.close()
        raises(RuntimeError, c.send, None)
    elif act == "drop":
        c = None
    elif act == "cancel":
        c.cancel()
        await asyncio.wait([c])
        assert c.cancelled()
    else:
        await asyncio.wait([c])
        assert type(c.exception()) is TimeoutError
    p.model.silent_codes = set()
    if gate is not None:
        gate.set()
    if held:
        lock.release()
    # Whoever waited gets its own reply; the lock is free afterwards and the next exchange runs.
    got = await asyncio.gather(*others)
    want = ([answer] if stage == "lock handed over" else []) + ([reply(0x22, b"Fake Vendor")] if contended else [])
    assert got == want, (act, contended)
    assert not lock.locked(), (act, contended)
    assert await m._writeCmdEx(0x21, None) == answer
    assert not lock.locked() and "waiters" not in repr(lock), (act, contended)
    return True

# The write has no deadline of its own; behind a waiter a release woke, the lock comes soon.
acts = ["throw", "close", "drop", "cancel"] + (["deadline"] if stage in ("lock", "reply") else [])
for act in acts:
    for contended in (False, True):
        assert on_loop(case(act, contended)), (act, contended)
finish()
""" % stage)


# Notification handlers that take the master's place: each still hands the reply to the exchange.
HANDLERS = {
    "subclass that replaces": """
class Sub(Ble):
    def _rwHandler(self, characteristic, data):
        seen.append(bytes(data))
        self._replies.append(bytes(data))
        self._write_received.set()
m = Sub(base, "F2:01")
""",
    "subclass that extends": """
class Sub(Ble):
    def _rwHandler(self, characteristic, data):
        seen.append(bytes(data))
        super()._rwHandler(characteristic, data)
m = Sub(base, "F2:01")
""",
    "instance": """
m = Ble(base, "F2:01")
own = m._rwHandler
def handler(characteristic, data):
    seen.append(bytes(data))
    own(characteristic, data)
m._rwHandler = handler
""",
}
# Taking the handler away after connect: the client keeps calling the one it was given.
TAKEN_AWAY = {"subclass that replaces": "del Sub._rwHandler", "subclass that extends": "del Sub._rwHandler",
              "instance": "del m._rwHandler"}


@pytest.mark.parametrize("handler", sorted(HANDLERS))
def test_a_handler_in_the_masters_place_answers_the_exchange(handler):
    run("""
p = peer_at("F2:01")
seen = []
%s
base._bleTimeout = 0.5
m.connect()
assert m.read(0, 16) == b"Vendor" and m.read(0, 17) == b"Text"
assert seen[-1] == reply(4, b"Text", 0, 17, 0)
p.model.silent_codes = {4}
raises(TimeoutError, m.read, 0, 16)
assert m.hasConnectionError() is True
p.model.silent_codes = set()
assert m.read(0, 16) == b"Vendor"
n = len(seen)
%s
assert m.read(0, 17) == b"Text" and len(seen) == n + 1
finish()
""" % (HANDLERS[handler], TAKEN_AWAY[handler]))


def test_a_reply_later_than_an_earlier_exchanges_deadline_still_answers():
    # Each exchange keeps its own deadline, whatever the deadlines of those before it on the loop.
    run("""
p = peer_at("F3:01")
m = base.getMaster("F3:01", None, True)
base._bleTimeout = 0.2
assert m.read(0, 16) == b"Vendor"
base._bleTimeout = 2.0
real = p.on_write
def late(client, uuid, data):
    for frame in p.model.answer(data):
        client.notify(uuid, frame, 0.5)
p.on_write = late
assert m.read(0, 17) == b"Text"
assert on_loop(m._writeCmd(0x22, None)) == b"Fake Vendor"
p.on_write = real
base._bleTimeout = 0.2
p.model.silent_codes = {4}
raises(TimeoutError, m.read, 0, 16)
p.model.silent_codes = set()
assert m.read(0, 16) == b"Vendor" and m.hasConnectionError() is False
finish()
""")


def test_isdu_and_page1():
    run("""
p = peer_at("G0:01")
m = base.getMaster("G0:01", None, True)
p.client.writes.clear()
p.model.isdu[(0x1234, 2)] = b"xy"
assert m.read(0, 0x1234, 2) == b"xy"
assert written(p)[-1] == bytes.fromhex("0408341202010000")
assert m.write(0, 16, 0, bytes.fromhex("aabbcc"), None) == 0
assert written(p)[-1] == bytes.fromhex("040b1000000000" "03aabbcc")
assert m.write(0, 16, 0, b"", None, None) == 0
assert m.read(0, 16) == b""
e = raises(H.IOLinkException, m.read, 0, 99)
assert e.code == 0x8011
p.model.isdu_errors[(20, 0)] = (1, b"\\x80\\x30")
assert raises(H.IOLinkException, m.read, 0, 20).code == 0x8030
# Page 1 continues at the first byte not yet received.
p.model.page_chunk = 4
p.client.writes.clear()
assert m.read(0, 0) == bytes(p.model.page[:16])
assert [w[2] for w in written(p)] == [0, 4, 8, 12]
p.model.page.extend(range(16))
p.model.page_chunk = 20
p.client.writes.clear()
assert m.read(0, 0) == bytes(p.model.page[:16]) and len(written(p)) == 1
assert m.read(0, 0, 5) == bytes(p.model.page[5:6])
stat = m._getStat(0)
n = stat.sendReceiveDuration.count
m.read(0, 0)
assert stat.sendReceiveDuration.count == n + 1
# An answered page-1 command without data ends the read.
p.model.page_chunk = 0
e = raises(H.DriverException, m.read, 0, 0)
assert str(e) == "Failed command 0x1: empty reply"
e = raises(H.DriverException, m.readPage1, 0)
assert str(e) == "Device not found: Failed command 0x1: empty reply"
p.model.page_chunk = 16
p.model.page = bytearray(fake_nubix.PAGE)
page = m.readPage1(0)
assert page[0]["Vendor ID"] == 0x0123 and page[0]["Device ID"] == 0x456789 and page[1:3] == (2, 1)
p.model.silent_codes = {1}
base._bleTimeout = 0.3
assert m.readPage1(0, None, True) == (None, None, None, None)
assert str(raises(H.DriverException, m.readPage1, 0)).startswith("Device not found: ")
p.model.silent_codes = set()
# Arguments that do not fit fail before anything is written.
count = len(p.client.writes)
for call, exc in ((lambda: m.read(0, -1), OverflowError), (lambda: m.read(0, 65536), OverflowError),
                  (lambda: m.read(0, 16, 256), OverflowError), (lambda: m.read(0, 0, 256), OverflowError),
                  (lambda: m.read(0, 2 ** 70), OverflowError), (lambda: m.read(0, "16"), TypeError),
                  (lambda: m.read(0, 16.0), TypeError), (lambda: m.read(0, None), TypeError),
                  (lambda: m.write(0, 16, 0, bytes(248), None), OverflowError),
                  (lambda: m.write(0, 16, 0, "text", None), TypeError)):
    raises(exc, call)
assert len(p.client.writes) == count
assert len(m.write(0, 16, 0, bytes(247), None).__class__.__name__) and p.model.isdu[(16, 0)] == bytes(247)
finish()
""")


def test_read_index_forms_and_the_statistics_record_of_the_masters_own_look_up():
    run("""
import enum
class Ix(enum.IntEnum):
    PAGE = 0
    VENDOR = 16
class Indexed:
    def __init__(self, v):
        self.v = v
    def __index__(self):
        return self.v
p = peer_at("G2:01")
m = base.getMaster("G2:01", None, True)
async def read_on_loop(index):
    return await m.read(0, index)
page = m.read(0, 0)
assert len(page) == 16
for index, want in ((0, page), (Ix.PAGE, page), (False, page), (Indexed(0), page),
                    (16, b"Vendor"), (Ix.VENDOR, b"Vendor"), (Indexed(16), b"Vendor")):
    assert m.read(0, index) == want, index
    assert on_loop(read_on_loop(index)) == want, index
# The record `_getStat` gives is the one counted in, also when it is replaced and given back between reads.
own, other = m._getStat(0), m._getStat(3)
for replaced in (False, True, False):
    if replaced:
        m._getStat = lambda port: other
    elif "_getStat" in vars(m):
        del m._getStat
    counts = own.sendReceiveDuration.count, other.sendReceiveDuration.count
    assert m.read(0, 16) == b"Vendor" and m.write(0, 17, 0, b"T", None) == 0
    moved = other if replaced else own
    assert moved.sendReceiveDuration.count == counts[replaced] + 2
    assert (own if replaced else other).sendReceiveDuration.count == counts[not replaced]
finish()
""")


def test_process_data_information_and_streaming():
    run("""
p = peer_at("H0:01")
m = base.getMaster("H0:01", None, True)
p.client.writes.clear()
assert m.readProcessData(1, None) == b"\\x11\\x22" and m.readProcessData(255, None) == b"\\x11\\x22"
assert m.writeProcessData(0, b"", None) == 1 and written(p)[-1] == bytes.fromhex("06040000")
assert m.writeProcessData(0, b"\\x12\\x34", None) == 1 and written(p)[-1] == bytes.fromhex("060600021234")
p.model.write_ack = b""
assert m.writeProcessData(0, b"\\x01", None) == 0 and m.setWriteProcessDataValid(0, True) == 0
p.model.write_ack = b"\\x00"
for value, byte in ((1, 0x98), (True, 0x98), (0, 0x99), (False, 0x99)):
    assert m.setWriteProcessDataValid(0, value) == 1 and written(p)[-1] == bytes([8, 3, byte])
p.model.pd_in = b"\\x55"
assert m.transferProcessData(0, b"\\x66", None) == b"\\x55" and p.model.pd_out == b"\\x66"
raises(OverflowError, m.writeProcessData, 0, bytes(252), None)
assert m.writeProcessData(0, bytes(251), None) == 1
# Information: handle 21 or the device name; a failure keeps the last record.
assert m.getMasterInfo()["Application Tag"] == "tag-1"
m.disconnect()
p.tag = None
m.connect()
info = m.getMasterInfo()
assert list(info) == ["Address", "MAC Address", "Vendor ID", "Device ID", "Serial Number", "Vendor Name",
                      "Product Name", "Product Code", "Firmware Version", "Stack Version", "Hardware-Revision",
                      "Application Tag"]
assert info["Application Tag"] == "NUBIX-1" and info["Serial Number"] == "001aff42" and info["Address"] == "H0:01"
p.model.errors = {0x23: 1}
raises(H.DriverException, m.getMasterInfo)
assert m._masterInfo is info
p.model.errors = {}
# Streaming: before a start samples are dropped; thinning in steps of 250 ms.
assert m._hasData() == (0, b"")
p.push_pd(b"\\x01", B._loop)
assert m._hasData() == (0, b"")
raises(H.DriverException, m.streamProcessDataStartCmd, 0, 100000000)
assert m.streamProcessDataStartCmd(0, 600, False) == (0, 500)
assert m.streamProcessDataStartCmd(0, 100, True)[0] == -1
assert m.streamProcessDataStartCmd(0, 1000, False) == (0, 1000)
for i in range(1, 11):
    p.push_pd(bytes([i]), B._loop)
got = []
while True:
    n, sample = m._hasData()
    if not n:
        break
    got.append(sample)
assert got == [b"\\x01", b"\\x05", b"\\x09"], got
assert m.parseStreamProcessDataCmd(got[0], False) == b"\\x01"
m.streamProcessDataStopCmd()
p.push_pd(b"\\x99", B._loop)
assert m._hasData() == (0, b"")
assert m.disableEventChecking() is None and m.enableEventChecking() is None
finish()
""")


def test_events_on_the_command_characteristic():
    run("""
p = peer_at("I0:01")
m = base.getMaster("I0:01", None, True)
assert m.getLostDeviceInfo(0) is False
p.push_event(event5(5, 1), B._loop)
assert m.getLostDeviceInfo(0) is True and m.eventCounters[0] == 1
p.push_event(event7(2, 3, 3, 0x8C10, 0), B._loop)
p.push_event(event5(153, 1), B._loop)
assert m.getLostDeviceInfo(0) is False and m.eventCounters[0] == 3
assert m._getWrongDeviceInfo(0) is False and m._ret is not None
# An event while an exchange waits neither ends the wait nor replaces its reply.
real = p.model.answer
p.model.answer = lambda frame: [event5(5, 1)] + real(frame)
assert m.read(0, 16) == b"Vendor" and m.getLostDeviceInfo(0) is True
p.model.answer = real
raises(H.NotImplementedYet, m.readEvent)
finish()
""")


def test_device_driver():
    run("""
p = peer_at("J0:01")
m = base.getMaster("J0:01")
raises(H.MasterNotConnectedException, K.NubixBle, m, 0, None)
m.connect()
d = K.NubixBle(m, 0, "iodd-x")
assert d.connected() is False and d.hasIolink() == -1 and d.driverName() == "nubix-BLE"
for call in (lambda: d.read(16), lambda: d.write(16, 0, b"x"), lambda: d.setWriteProcessDataValid(True),
             lambda: d.readProcessData(), lambda: d.writeProcessData(b"x"), lambda: d.transferProcessData(b"x")):
    raises(H.NotConnectedException, call)
raises(H.NotImplementedYet, d.readEvent)
count = len(p.client.writes)
assert d.connect(None, "iodd-y") is True
assert d._connectediodd == "iodd-y" and d.pdInByteLength == 2 and d.pdOutByteLength == 1
assert reg.getPort("J0:01", 0) is d if hasattr(reg, "getPort") else True
assert d.read(16) == b"Vendor" and d.write(17, 0, b"T2") == 0 and d.read(17) == b"T2"
assert d.readProcessData() == b"\\x11\\x22" and d.writeProcessData(b"\\x01") == 1
assert d.transferProcessData(b"\\x02") == b"\\x11\\x22" and d.setWriteProcessDataValid(False) == 1
e = raises(H.DriverException, d.connect)
assert str(e) == "Master J0:01 has already active port 0."
doc = json.loads(repr(d))
assert list(doc["Kavrel"]) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
assert doc["Kavrel"]["mode"] == "OPERATE" and doc["Kavrel"]["connected"] is True
d.pdInByteLength = 0
assert str(raises(H.DriverException, d.readProcessData)) == "Process data in is not available."
d.pdOutByteLength = 0
assert str(raises(H.DriverException, d.writeProcessData, b"")) == "Process data out is not available."
assert str(raises(H.DriverException, d.transferProcessData, b"")) == "Process data in/out is not available."
# Awaited on the loop, the hybrid operations run there.
d.pdInByteLength = 2
async def on_the_loop():
    return await d.read(16), await d.readProcessData()
assert on_loop(on_the_loop()) == (b"Vendor", b"\\x11\\x22")
# The reply time-out only grows.
base._bleTimeout = 0.3
d._updateTimeout(0.2)
assert base._bleTimeout == 0.3
d._updateTimeout(0.35)
assert base._bleTimeout == 0.35
d.disconnect()
assert d.connected() is False and d._connectediodd is None and not m.connected()
raises(H.NotConnectedException, d.read, 16)
raises(H.MasterNotConnectedException, d.connect)
m.connect()
d2 = K.NubixBle(m, 0, None)
# A page 1 with a master cycle time of 10 ms raises the reply time-out to 2.32 s.
base._bleTimeout = 2.0
p.model.page[1] = 0x49
assert d2.connect() is True and abs(d2._masterCycleTimeSec - 0.01) < 1e-9 and abs(base._bleTimeout - 2.32) < 1e-9
d2.disconnect()
m.connect()
with m._threadLock:
    doc = json.loads(repr(d2))
assert doc["Kavrel"]["deviceInfo"] == "undefined"
finish()
assert json.loads(repr(d2)) == {"Kavrel": "invalid"}
""")


def test_discovery_with_the_library_installed_after_the_package_loaded():
    proc = runners.run_python("""
import sys
sys.modules["bleak"] = None                        # not importable while the package loads
from tarnvik.base import _Kavrel as K, _KavrelBase as B
import host_api
K.Halvix.CommonDriverManager.iodd = host_api.ApiObject()
assert B.BleakScanner is None and K.BleBaseDriver.exist() == (False, None, "Bleak not installed")
base = K.NubixBleBaseDriver(None, {"discoverTimeout": 0.5})
try:
    base.discover()
except ImportError:
    pass
else:
    raise AssertionError("scanned without the library")
del sys.modules["bleak"]
sys.path[:0] = [%r]
import bleak, fake_nubix_ble
bleak.BleakClient.peers["AA:01"] = fake_nubix_ble.NubixBlePeer()
bleak.BleakScanner.devices = {"AA:01": bleak.AdvertisementData(-40, 2, ["82d3bd6c-e61e-4c82-f343-77126cdcf903"])}
assert [r.address for r in base.discover()] == ["AA:01"]
assert K.BleBaseDriver.exist() == (True, None, None)
base.close()
print("ok")
""" % FAKE, env={"PYTHONPATH": os.pathsep.join([FIXTURES] + [p for p in sys.path if p])}, timeout=90)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stdout + proc.stderr


def test_exchange_coroutine_stepped_by_hand():
    # The operations' coroutines as a caller may drive them: awaited, sent to, thrown into, closed, reused.
    run("""
p = peer_at("F1:01")
m = base.getMaster("F1:01", None, True)
answer = reply(0x21, b"nuBix Fake")
async def steps():
    c = m._writeCmdEx(0x21, None)
    assert c.__await__() is c and asyncio.iscoroutine(c)
    assert await c == answer
    assert str(raises(RuntimeError, c.send, None)) == "cannot reuse already awaited coroutine"
    # Thrown in before the first step: the error comes back and the coroutine is over.
    c = m._writeCmdEx(0x21, None)
    raises(KeyError, c.throw, KeyError("early"))
    raises(RuntimeError, c.send, None)
    c = m._writeCmdEx(0x21, None)
    c.close()
    raises(RuntimeError, c.send, None)
    # Thrown in while the write waits: the exchange ends with that error and frees the master.
    c = m._writeCmdEx(0x21, None)
    c.send(None)
    assert str(raises(ValueError, c.throw, ValueError, "late")) == "late"
    raises(RuntimeError, next, c)
    assert await m._writeCmdEx(0x21, None) == answer
    # Stepped with next() to the end: the result rides on StopIteration.
    c = m._writeCmdEx(0x21, None)
    while True:
        try:
            got = next(c)
        except StopIteration as stop:
            assert stop.value == answer
            break
        await asyncio.sleep(0)
        while asyncio.isfuture(got) and not got.done():
            await asyncio.sleep(0)
    raises(TypeError, type(c))
    return True
assert on_loop(steps())
finish()
""")


def test_held_members_reach_the_next_exchange_and_hostile_ones_fail_it():
    run("""
import math
p = peer_at("F6:01")
m = base.getMaster("F6:01", None, True)
names = ["baseDrv", "address", "_client", "_exchangeLock", "_write_received", "_ret", "_replies", "_hasConnErr",
         "_streamDiscard"]
for name in names:
    value = getattr(m, name)
    setattr(m, name, value)
    assert getattr(m, name) is value and name not in vars(m)
assert "_bleTimeout" not in vars(base) and "_rwHandlerOwn" not in vars(m)
# Writes through the names: a new reply queue and lock are the ones the next exchange takes.
m._replies = [b"stale"]
m._exchangeLock = asyncio.Lock()
assert m.read(0, 16) == b"Vendor" and m._replies == [] and m._ret == reply(4, b"Vendor", 0, 16, 0)
m._hasConnErr = True
assert m.read(0, 16) == b"Vendor" and m._hasConnErr is False
client = m._client
m._client = None
raises(H.MasterNotConnectedException, m.read, 0, 16)
m._client = client
for owner, name, value, exc in [(m, "_replies", None, TypeError), (m, "_replies", "x", TypeError),
                                (m, "_exchangeLock", None, AttributeError), (m, "_client", "x", AttributeError),
                                (base, "_bleTimeout", None, TypeError), (base, "_bleTimeout", "x", ValueError),
                                (base, "_bleTimeout", math.nan, TimeoutError), (m, "baseDrv", None, AttributeError)]:
    old = getattr(owner, name)
    setattr(owner, name, value)
    raises(exc, m.read, 0, 16)
    setattr(owner, name, old)
    assert m.read(0, 16) == b"Vendor", (name, value)
# A subclass that gives a name its own way is read that way.
peer_at("F6:02")
class Queued(Ble):
    box = []
    _replies = property(lambda self: Queued.box, lambda self, v: None)
q = Queued(base, "F6:02")
q.connect()
Queued.box.append(b"stale")
assert q.read(0, 16) == b"Vendor" and Queued.box == [] and "_replies" not in vars(q)
assert [l for l in log.lines("debug") if l.startswith("nubix-BLE F6:02: stale reply dropped before a request")]
finish()
""")
