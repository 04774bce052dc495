"""An ISDU read through the Nubix Bluetooth LE master against the fake Bluetooth library's peer, as a ratio
against a raw exchange with the same fake peer in the same run.

Each figure is a call from an application thread that waits for the shared event loop, the median over the
interleaved rounds (ratios: medians of the ratios within a round). Every call is handed to the loop as the
driver hands its own: a callback scheduled thread-safely starts a task, whose done callback wakes the caller,
who waits without the interpreter's lock on a plain lock (the driver waits on a condition variable in C++: both
are one futex wake-up; the two `hop` rows show that they cost the same). On the loop, every call waits for its
reply as the driver's does: on a future that the notification handler resolves, with one timer per loop for the
deadlines of all calls (no timer, event or `wait_for` per call):
- `read`: the master's `read` (its exchange lock, stale replies dropped, written, the reply notification
  matched, checked, its statistics);
- `raw`: a plain Python coroutine on the same loop that writes the same frame to a client of the same peer and
  takes the first notification, without any check;
- `plain`: the plain client a user would write: as `raw`, under an asyncio lock of its own, it drops what
  waited before the write and takes the first reply whose echo, index, subindex and length match;
- `hop`: an empty coroutine handed to the loop and back, the floor that every call pays; `hop, package
  hand-over` the same through the package's `hybrid_method`, as the master's operations are handed over;
- `echo`: as `raw`, to a peer that notifies the written frame back at once: `raw` less `echo` is the fake's
  own work per exchange (its protocol model).

Run by hand: python bench/bench_nubix_ble.py [--number N] [--rounds R] [--json FILE]
"""
import argparse
import asyncio
import statistics
import os
import threading
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
sys.path[:0] = [os.path.join(FIXTURES, "fake_bleak"), FIXTURES]

import bleak  # noqa: E402
import fake_nubix_ble  # noqa: E402
from benchkit import Api, Figures, interleaved_rounds, json_arg, one_cpu, report  # noqa: E402
from tarnvik.base import _Kavrel as K  # noqa: E402

H = K.Halvix
B = K.IoddBaseDriver
RW = fake_nubix_ble.RW_UUID
# How long a call waits for its reply, as the base driver's time-out below.
TIMEOUT = 2.0


class EchoPeer(fake_nubix_ble.NubixBlePeer):
    """A peer that notifies each written frame back, with no protocol model."""

    def on_write(self, client, uuid, data):
        client.notify(uuid, bytes(data))


class Waiting:
    """The future that a call on the loop waits on, resolved by its notification handler; one timer, set again
    every half second, fails a wait older than the time-out (as the driver's one timer per loop serves the
    deadlines of all its calls)."""

    def __init__(self, loop):
        self.loop, self.future, self.since = loop, None, 0.0

    def wait(self):
        self.future = self.loop.create_future()
        self.since = self.loop.time()
        return self.future

    def wake(self, value=None):
        f = self.future
        if f is not None and not f.done():
            f.set_result(value)

    def watch(self):
        f = self.future
        if f is not None and not f.done() and self.loop.time() - self.since > TIMEOUT:
            f.set_exception(TimeoutError())
        self.timer = self.loop.call_later(0.5, self.watch)


def on_loop_fn(loop, run):
    """Runs the coroutine of `run` on `loop` for this thread and gives its outcome: the driver's hand-over."""
    def on_loop(make):
        done = threading.Lock()
        done.acquire()
        box = []

        def finished(task):
            box.append(task)
            done.release()

        loop.call_soon_threadsafe(lambda: loop.create_task(make()).add_done_callback(finished))
        done.acquire()
        return box[0].result()
    return lambda make=run: on_loop(make)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=4000, help="calls of each kind in all rounds")
    parser.add_argument("--rounds", type=int, default=20)
    json_arg(parser)
    args = parser.parse_args()
    one_cpu()
    H.CommonDriverManager.iodd = Api()
    bleak.BleakClient.peers["BE:01"] = fake_nubix_ble.NubixBlePeer()
    bleak.BleakClient.peers["BE:02"] = EchoPeer()
    base = K.NubixBleBaseDriver(None, {"timeout": TIMEOUT})
    master = base.getMaster("BE:01", None, True)
    frame = bytes.fromhex("0408100000010000")
    loop = B._loop

    def run(coro):
        return asyncio.run_coroutine_threadsafe(coro, loop).result()

    def client_of(address, handler):
        client = bleak.BleakClient(address)
        run(client.connect())
        run(client.start_notify(RW, handler))
        return client

    raw_wait, plain_wait, echo_wait = Waiting(loop), Waiting(loop), Waiting(loop)
    for w in (raw_wait, plain_wait, echo_wait):
        loop.call_soon_threadsafe(w.watch)
    replies = []

    def plain_handler(char, data):
        replies.append(data)
        plain_wait.wake()

    raw_client = client_of("BE:01", lambda char, data: raw_wait.wake(data))
    plain_client = client_of("BE:01", plain_handler)
    echo_client = client_of("BE:02", lambda char, data: echo_wait.wake())
    lock = asyncio.Lock()  # bound to the loop at its first use there

    async def echo():
        f = echo_wait.wait()
        await echo_client.write_gatt_char(RW, frame, response=True)
        await f

    async def raw():
        f = raw_wait.wait()
        await raw_client.write_gatt_char(RW, frame, response=True)
        return await f

    async def plain():
        async with lock:
            replies.clear()
            await plain_client.write_gatt_char(RW, frame, response=True)
            while True:
                while not replies:
                    await plain_wait.wait()
                r = replies.pop(0)
                if len(r) >= 8 and r[0] == 4 and r[3:6] == frame[2:5] and len(r) >= 8 + r[7]:
                    return bytes(r[8:8 + r[7]])

    async def nothing():
        return None

    class Handed:
        @K.hybrid_method
        async def hop(self):
            return None

    handed = Handed()
    assert master.read(0, 16) == b"Vendor"
    assert on_loop_fn(loop, raw)()[8:] == b"Vendor"
    assert on_loop_fn(loop, plain)() == b"Vendor"
    names = ["read", "raw", "plain", "hop", "hop, package hand-over", "echo"]
    fns = [lambda: master.read(0, 16), on_loop_fn(loop, raw), on_loop_fn(loop, plain), on_loop_fn(loop, nothing),
           handed.hop, on_loop_fn(loop, echo)]
    per_round = interleaved_rounds(fns, max(1, args.number // args.rounds), rounds=args.rounds)
    report(names, per_round, ["raw", "plain"], fake=("raw", "echo"))
    beyond_hop = [(r[0] - r[3]) / (r[1] - r[3]) for r in per_round]
    print("(read - hop) / (raw - hop) = %.2f   (median of the ratios within a round)" % statistics.median(beyond_hop))
    figures = Figures()
    figures.goal("Nubix BLE read / raw exchange", names, per_round, "read", "raw", 1.15)
    figures.fake("Nubix BLE (fake bleak peer, in process)", names, per_round, "raw", "echo")
    figures.write(args.json)
    for w in (raw_wait, plain_wait, echo_wait):
        loop.call_soon_threadsafe(lambda w=w: w.timer.cancel())
    master.disconnect()
    base.close()


if __name__ == "__main__":
    main()
