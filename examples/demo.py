"""A first tour on a simulated IO-Link master: no hardware needed.

Creates the simulation base driver with its master and plugs a device without description file into
port 1; connects, reads page 1 and the identification, reads and writes an ISDU parameter, moves
process data and pins, triggers and reads an event, and records a short process-data stream into a
table, a tab-separated file (pd_stream.tsv) and a plot (pd_stream.png) in the current folder.
"""
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")  # the PNG is drawn from the recorded table; live plots need a GUI toolkit
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_iodd  # noqa: E402  (the device description this demo brings along)
from tarnvik.base import Halvix, _Kavrel, _KavrelBase, _KavrelSim  # noqa: E402,F401  (loaded as a host does)

Kavrel = _KavrelBase.Kavrel
Mode = _KavrelBase.IoddMasterDriver.Mode


class HostApi:
    """The host API object that the driver registry holds: here only its logger."""

    def __init__(self):
        self._logger = Halvix.Logger(1)


def wait_for(cond, timeout=5.0):
    deadline = time.time() + timeout
    while not cond() and time.time() < deadline:
        time.sleep(0.05)
    return cond()


def seconds_between(start, when):
    """Seconds from `start` to `when`: the table's times are datetimes or seconds."""
    delta = when - start
    return delta.total_seconds() if hasattr(delta, "total_seconds") else float(delta)


def text(raw):
    return bytes(raw).rstrip(b"\0").decode("utf-8", "replace")


def main():
    Halvix.CommonDriverManager.iodd = HostApi()
    if _KavrelBase.IoddBaseDriver.globalStat is None:
        _KavrelBase.IoddBaseDriver.globalStat = Halvix.Statistics([_KavrelSim.Sim])

    base = _KavrelSim.SimBaseDriver()
    master = base.getMaster("sim", connect=True)
    info = master.getMasterInfo()
    print("master %r: %s %s, %d ports, serial %s" % (master.address, info["Vendor"], info["Product Name"],
                                                     info["Number Of Ports"], info["Serial Number"]))

    iodd = sim_iodd.SimIodd(logger=sim_iodd.QuietLogger(-1))
    sim = iodd.bind(master.createSimDevice(1, iodd))
    sim.connect()
    page1 = sim.getCachedPage1()
    print("page 1: vendor ID 0x%04X, device ID %d, IO-Link %s, PD in %d bytes, PD out %d bytes"
          % (page1["Vendor ID"], page1["Device ID"], page1["IO-Link Version ID"], sim.pdInByteLength,
             sim.pdOutByteLength))
    ident = sim.getDeviceInfo()
    print("identification: %s / %s, serial %s" % (text(ident["vendorName"]), text(ident["productName"]),
                                                   text(ident["serialNumber"])))

    sim.write(24, 0, b"demo")
    print("ISDU 24 (application-specific tag) written and read back: %r" % text(sim.read(24)))

    master.setReadProcessData(1, b"\x12\x34")
    sim.writeProcessData(b"\xab\xcd")
    print("process data in %s, out %s" % (sim.readProcessData().hex(" "), master.getWriteProcessData(1, None).hex(" ")))
    sim.setReadDigitalInput(1)
    sim.writeDigitalOutput(1)
    print("pin 2: digital input %d, digital output %d" % (sim.readDigitalInput(), master.getWriteDigitalOutput(1, None)))

    sim.triggerEvent(0x8CA0, Kavrel.EventType.WARNING, Kavrel.EventMode.APPEARED, Kavrel.EventSource.DEVICE)
    wait_for(lambda: any(ev[0] == 0x8CA0 for ev, _dio in sim.getEventCollection()))
    for ev, _dio in sim.getEventCollection():
        name = master.getMasterEventName(ev[0], ev[2]) if ev[3] == Kavrel.EventSource.MASTER else "device event"
        print("event 0x%04X %s %s from %s: %s" % (ev[0], ev[1].name, ev[2].name, ev[3].name, name))

    sim.setReadProcessData(lambda i: ((i * 37 % 1000).to_bytes(2, "big"), False))
    sim.streamProcessDataStart("pd_stream.tsv", sampleTimeMs=20, format="%H:%M:%S.%f")
    table = sim.streamProcessDataStop(maxNumber=25)
    start = table.rows[0][0]
    seconds = [seconds_between(start, row[0]) for row in table.rows]
    values = [int.from_bytes(bytes(row[1]), "big") for row in table.rows]
    fig, ax = plt.subplots()
    ax.plot(seconds, values, marker=".")
    ax.set_title("Process data in of port 1 (simulated)")
    ax.set_xlabel("time since the first sample (s)")
    ax.set_ylabel("process data in (2 bytes as an unsigned integer)")
    fig.savefig("pd_stream.png")
    plt.close(fig)
    print("stream: %d samples every 20 ms into pd_stream.tsv and pd_stream.png" % len(table.rows))

    sim.disconnect()
    master.disconnect()
    base.close()
    print("done")


if __name__ == "__main__":
    main()
