"""What a dead master costs with the default options: the time from getMaster(..., connect=True) to its
exception, per family, against a peer that takes the request and never answers (a silent UDP socket, or a
TCP listener that never reads). Each time is of one run: it is the sum of the default time-outs and retries,
not a speed, so no median of rounds is taken; the silent peer does no work of its own.
Run by hand: python3 bench/bench_dead_master.py
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))

import host_api  # noqa: E402
from fixture_kit import DriverPort, take_block  # noqa: E402
from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelBase as KB  # noqa: E402


def silent(kind, port):
    """An address of this process where a socket takes requests on `port` and never answers."""
    block, sock = take_block(port, kind, "a dead master")
    return block + "1", sock


def measure(name, open_master):
    start = time.monotonic()
    try:
        open_master()
        outcome = "opened?"
    except Exception as e:  # noqa: BLE001  (the point is which one, and when)
        outcome = "%s: %s" % (type(e).__name__, str(e)[:60])
    print("%-8s %6.1f s (one run)  %s" % (name, time.monotonic() - start, outcome), flush=True)


def main():
    H.CommonDriverManager.iodd = host_api.ApiObject(H.Logger(-1))
    KB.IoddBaseDriver.globalStat = H.Statistics([])

    with DriverPort(2000).own(K.TmgIpBaseDriver):
        address, sock = silent(socket.SOCK_DGRAM, 1999)
        base = K.TmgIpBaseDriver()
        measure("TMG IP", lambda: base.getMaster(address, None, True))
        base.close()
        sock.close()

    with DriverPort().own(K.NubixIpBaseDriver):
        address, sock = silent(socket.SOCK_DGRAM, 5010)
        base = K.NubixIpBaseDriver()
        measure("Nubix IP", lambda: base.getMaster(address, None, True))
        base.close()
        sock.close()

    with DriverPort().own(K.Iq2IpBaseDriver):
        address, sock = silent(socket.SOCK_STREAM, 10001)
        base = K.Iq2IpBaseDriver()
        measure("IQ2 TCP", lambda: base.getMaster(address, None, True))
        base.close()
        sock.close()

    address, sock = silent(socket.SOCK_STREAM, 58554)
    base = K.TurckIpBaseDriver()
    measure("Turck", lambda: K.TurckIpMasterDriver(base, address, None, True))
    base.close()
    sock.close()

    address, sock = silent(socket.SOCK_STREAM, 80)
    base = K.RestIpBaseDriver()
    measure("REST", lambda: base.getMaster(address, None, True))
    base.close()
    base = K.IfmIpBaseDriver()
    measure("ifm HTTP", lambda: base.getMaster(address, None, True))
    base.close()
    sock.close()


if __name__ == "__main__":
    main()
