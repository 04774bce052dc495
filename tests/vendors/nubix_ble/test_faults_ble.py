"""3,000 mixed reads through a Bluetooth LE master whose replies are spoiled (seeded): no read returns the
value of another request, none runs past its deadline by more than a loaded machine's delay, and once the
faults stop every read is right."""
from nubix_ble_kit import run


def test_spoiled_replies_never_answer_another_request():
    run("""
import random, time
faults = fake_nubix.NubixFaults(37, kinds=("drop", "duplicate", "delay", "truncate", "code", "isdu"), rate=0.1, late=0.08)
p = peer_at("FA:01", faults=faults)
faults.on = False
values = {}
for i in range(60):
    values[(200 + i, i % 3)] = ("value-%d" % i).encode()
p.model.isdu.update(values)
texts = {0x21: b"nuBix Fake", 0x22: b"Fake Vendor", 0x23: b"1.2.3", 0x24: b"4.5.6"}
m = base.getMaster("FA:01", None, True)
page = bytes(p.model.page[:16])
rng = random.Random(5)
keys = sorted(values)

def one():
    kind = rng.random()
    if kind < 0.7:
        key = rng.choice(keys)
        return values[key], lambda: m.read(0, key[0], key[1]), 1
    if kind < 0.85:
        return page, lambda: m.read(0, 0), 1
    code = rng.choice(sorted(texts))
    return texts[code], lambda: on_loop(m._writeCmd(code, None)), 1

def run(count, timeout):
    base._bleTimeout = timeout
    wrong, late, failed = [], [], 0
    for _ in range(count):
        want, call, exchanges = one()
        t0 = time.monotonic()
        try:
            got = call()
        except (TimeoutError, H.DriverException) as e:
            failed += 1
            got = None
        took = time.monotonic() - t0
        # Room for a loaded machine: the bound catches a call that waits past its time-outs, not a slow one.
        if took > exchanges * timeout + 4.0:
            late.append(took)
        if got is not None and got != want:
            wrong.append((want, got))
    return wrong, late, failed

faults.on = True
wrong, late, failed = run(3000, 0.05)
assert not wrong, wrong[:5]
assert not late, late[:5]
assert sum(faults.counts.values()) > 200 and all(faults.counts.values()), faults.counts
faults.on = False
p.settle(B._loop)
wrong, late, failed = run(200, 1.0)
assert not wrong and not late and failed == 0, (wrong, late, failed)
finish()
""", timeout=170)


def test_short_event_notifications_are_dropped():
    run("""
errors = []
B._loop.call_soon_threadsafe(B._loop.set_exception_handler, lambda loop, ctx: errors.append(ctx.get("exception")))
p = peer_at("FA:02")
m = base.getMaster("FA:02", None, True)
short = (b"\\x05", b"\\x07", b"\\x05\\x00\\x00\\x00", b"\\x07\\x00\\x00\\x00", b"\\x07\\x00\\x00\\x00\\x06\\x01\\x02")
for frame in short:
    p.push_event(frame, B._loop)
p.push_event(event7(), B._loop)
assert m.read(0, 16) == b"Vendor"
on_loop(asyncio.sleep(0.01))
assert not errors, errors
assert len([l for l in log.lines("debug") if "short event dropped" in l]) == len(short)
assert sum(m.eventCounters.values()) >= 1
B._loop.call_soon_threadsafe(B._loop.set_exception_handler, None)
finish()
""", timeout=60)
