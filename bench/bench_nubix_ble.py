"""An ISDU read through the Nubix Bluetooth LE master against the fake Bluetooth library's peer, as a ratio
against a raw exchange with the same fake client in the same run.

Three figures, each a call from an application thread that waits for the shared event loop:
- `read`: the master's `read` (hybrid: handed to the loop, written, the reply notification matched, checked);
- `raw`: a plain Python coroutine on the same loop that writes the same frame to the same client and waits
  for the reply notification with its own handler, without any check;
- `plain`: the plain client a user would write: as `raw`, but it drops what waited before the write and
  takes the first reply whose echo, index, subindex and length match;
- `hop`: an empty coroutine handed to the loop and back, the floor that every hybrid call pays.

Run by hand: python bench/bench_nubix_ble.py [--number N]
"""
import argparse
import asyncio
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
sys.path[:0] = [os.path.join(FIXTURES, "fake_bleak"), FIXTURES]

import bleak  # noqa: E402
import fake_nubix_ble  # noqa: E402
from benchkit import Api, interleaved, one_cpu  # noqa: E402
from tarnvik.base import _Kavrel as K  # noqa: E402

H = K.Halvix
B = K.IoddBaseDriver


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=4000)
    args = parser.parse_args()
    one_cpu()
    H.CommonDriverManager.iodd = Api()
    peer = fake_nubix_ble.NubixBlePeer()
    bleak.BleakClient.peers["BE:01"] = peer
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

    assert master.read(0, 16) == b"Vendor"
    assert asyncio.run_coroutine_threadsafe(raw(), loop).result()[8:] == b"Vendor"
    assert asyncio.run_coroutine_threadsafe(plain(), loop).result() == b"Vendor"
    fns = [lambda: master.read(0, 16), lambda: asyncio.run_coroutine_threadsafe(raw(), loop).result(),
           lambda: asyncio.run_coroutine_threadsafe(plain(), loop).result(),
           lambda: asyncio.run_coroutine_threadsafe(nothing(), loop).result()]
    read_s, raw_s, plain_s, hop_s = interleaved(fns, max(1, args.number // 20), rounds=20)
    print("read  %8.1f us/call  %8.0f calls/s" % (read_s * 1e6, 1 / read_s))
    print("raw   %8.1f us/call  %8.0f calls/s" % (raw_s * 1e6, 1 / raw_s))
    print("plain %8.1f us/call  %8.0f calls/s" % (plain_s * 1e6, 1 / plain_s))
    print("hop   %8.1f us/call" % (hop_s * 1e6))
    print("read / raw = %.2f   read / plain = %.2f   (read - hop) / (raw - hop) = %.2f"
          % (read_s / raw_s, read_s / plain_s, (read_s - hop_s) / (raw_s - hop_s)))
    master.disconnect()
    base.close()
    del client


if __name__ == "__main__":
    main()
