"""An ISDU read through the Nubix Bluetooth LE master against the fake Bluetooth library's peer, as a ratio
against a raw exchange with the same fake client in the same run.

Each figure a call from an application thread that waits for the shared event loop, the median over 20
interleaved rounds (ratios: medians of the ratios within a round). The coroutines of the baselines are handed to
the loop as the driver hands its own: a callback scheduled thread-safely starts a task, whose completion releases
a plain lock the caller waits on (no concurrent future):
- `read`: the master's `read` (hybrid: handed to the loop, written, the reply notification matched, checked);
- `raw`: a plain Python coroutine on the same loop that writes the same frame to the same client and waits
  for the reply notification with its own handler, without any check;
- `plain`: the plain client a user would write: as `raw`, but it drops what waited before the write and
  takes the first reply whose echo, index, subindex and length match;
- `hop`: an empty coroutine handed to the loop and back, the floor that every hybrid call pays;
- `echo`: as `raw`, to a peer that notifies the written frame back at once: `raw` less `echo` is the fake's
  own work per exchange (its protocol model).

Run by hand: python bench/bench_nubix_ble.py [--number N]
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
from benchkit import Api, interleaved_rounds, median_ratio, medians, one_cpu, print_fake_cost  # noqa: E402
from tarnvik.base import _Kavrel as K  # noqa: E402

H = K.Halvix
B = K.IoddBaseDriver


class EchoPeer(fake_nubix_ble.NubixBlePeer):
    """A peer that notifies each written frame back, with no protocol model."""

    def on_write(self, client, uuid, data):
        client.notify(uuid, bytes(data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=4000)
    args = parser.parse_args()
    one_cpu()
    H.CommonDriverManager.iodd = Api()
    peer = fake_nubix_ble.NubixBlePeer()
    bleak.BleakClient.peers["BE:01"] = peer
    bleak.BleakClient.peers["BE:02"] = EchoPeer()
    base = K.NubixBleBaseDriver(None, {"timeout": 2.0})
    master = base.getMaster("BE:01", None, True)
    client = master._client
    frame = bytes.fromhex("0408100000010000")
    loop = B._loop
    raw_client = bleak.BleakClient("BE:01")
    asyncio.run_coroutine_threadsafe(raw_client.connect(), loop).result()
    got = asyncio.Event()
    box = []

    def handler(char, data):
        box.append(data)
        got.set()

    asyncio.run_coroutine_threadsafe(raw_client.start_notify(fake_nubix_ble.RW_UUID, handler), loop).result()
    echo_client = bleak.BleakClient("BE:02")
    asyncio.run_coroutine_threadsafe(echo_client.connect(), loop).result()
    echoed = asyncio.Event()
    asyncio.run_coroutine_threadsafe(echo_client.start_notify(fake_nubix_ble.RW_UUID, lambda c, d: echoed.set()),
                                     loop).result()

    async def echo():
        echoed.clear()
        await echo_client.write_gatt_char(fake_nubix_ble.RW_UUID, frame, response=True)
        await asyncio.wait_for(echoed.wait(), 2.0)

    async def raw():
        got.clear()
        await raw_client.write_gatt_char(fake_nubix_ble.RW_UUID, frame, response=True)
        await asyncio.wait_for(got.wait(), 2.0)
        return box.pop()

    async def plain():
        box.clear()
        got.clear()
        await raw_client.write_gatt_char(fake_nubix_ble.RW_UUID, frame, response=True)
        while True:
            while not box:
                got.clear()
                await asyncio.wait_for(got.wait(), 2.0)
            r = box.pop(0)
            if len(r) >= 8 and r[0] == 4 and r[3:6] == frame[2:5] and len(r) >= 8 + r[7]:
                return bytes(r[8:8 + r[7]])

    async def nothing():
        return None

    def on_loop(make):
        # The driver's hand-over: started on the loop by a thread-safe callback, waited for on a lock.
        done = threading.Lock()
        done.acquire()
        box = []

        def finished(task):
            box.append(task)
            done.release()

        loop.call_soon_threadsafe(lambda: loop.create_task(make()).add_done_callback(finished))
        done.acquire()
        return box[0].result()

    assert master.read(0, 16) == b"Vendor"
    assert on_loop(raw)[8:] == b"Vendor"
    assert on_loop(plain) == b"Vendor"
    fns = [lambda: master.read(0, 16), lambda: on_loop(raw), lambda: on_loop(plain), lambda: on_loop(nothing),
           lambda: on_loop(echo)]
    per_round = interleaved_rounds(fns, max(1, args.number // 20), rounds=20)
    read_s, raw_s, plain_s, hop_s, echo_s = medians(per_round)
    print("medians of %d rounds" % len(per_round))
    print("read  %8.1f us/call  %8.0f calls/s" % (read_s * 1e6, 1 / read_s))
    print("raw   %8.1f us/call  %8.0f calls/s" % (raw_s * 1e6, 1 / raw_s))
    print("plain %8.1f us/call  %8.0f calls/s" % (plain_s * 1e6, 1 / plain_s))
    print("hop   %8.1f us/call" % (hop_s * 1e6))
    print("echo  %8.1f us/call" % (echo_s * 1e6))
    beyond_hop = [(r[0] - r[3]) / (r[1] - r[3]) for r in per_round]
    print("read / raw = %.2f   read / plain = %.2f   (read - hop) / (raw - hop) = %.2f   (medians of the ratios)"
          % (median_ratio(per_round, 0, 1), median_ratio(per_round, 0, 2), statistics.median(beyond_hop)))
    print_fake_cost([r[1] - r[4] for r in per_round], "raw", "echo")
    master.disconnect()
    base.close()
    del client


if __name__ == "__main__":
    main()
