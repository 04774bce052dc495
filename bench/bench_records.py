"""Costs of reading record properties, as ratios against the same read in a Python @property.

All statements are timed in interleaved rounds (`benchkit.stmt_rounds`); every figure is the median over the
rounds, a ratio the median of the ratios within a round. No peer: nothing but the reads is timed.

Run by hand: python bench/bench_records.py [--repeat N] [--number N]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tarnvik.base.Halvix as H  # noqa: E402
from benchkit import stmt_rounds  # noqa: E402


class PyEvent:
    """The Python twin of IoddEvent's reads."""

    def __init__(self, address, port, event, description):
        self._address = address
        self._port = port
        self._event = event
        self._description = description

    @property
    def code(self):
        return self._event[1]

    @property
    def address(self):
        return self._address


class PyMaster:
    class baseDrv:
        portNumbering = False


class PyIodd:
    connected = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200000)
    opts = parser.parse_args()

    event = ("name", 0x1800, 1, 2, 3, 4, "time")
    glb = {
        "py": PyEvent("10.0.0.1", 1, event, "text"),
        "ev": H.IoddEvent("10.0.0.1", 1, event, "text"),
        "other": H.IoddEvent("10.0.0.1", 1, event, "text"),
        "dev": H.IoddDev(PyMaster(), "10.0.0.1", 1, "master", "code", None, {"Vendor ID": 5}),
        "content": H.DeviceContent(None, 2),
        "status": H.DeviceStatus(PyIodd()),
        "event": event, "H": H, "PyEvent": PyEvent,
    }
    # (name, statement, Python twin): each ratio is against the twin.
    cases = [
        ("IoddEvent.code", "ev.code", "py.code"),
        ("IoddEvent.time", "ev.time", "py.code"),
        ("IoddEvent.address", "ev.address", "py.address"),
        ("IoddEvent[1]", "ev[1]", "py.code"),
        ("IoddEvent == IoddEvent", "ev == other", "py.code"),
        ("IoddDev.address", "dev.address", "py.address"),
        ("IoddDev.portId", "dev.portId", "py.address"),
        ("IoddDev.vendorId", "dev.vendorId", "py.code"),
        ("DeviceContent.port", "content.port", "py.address"),
        ("DeviceStatus.connected", "status.connected", "py.address"),
        ("IoddEvent(...)", "H.IoddEvent('a', 1, event, 'd')", "PyEvent('a', 1, event, 'd')"),
    ]
    stmts = sorted({c[2] for c in cases}) + [c[1] for c in cases]
    per_round = stmt_rounds(stmts, opts.number, opts.repeat, glb)
    col = {s: [r[i] for r in per_round] for i, s in enumerate(stmts)}
    print("medians of %d rounds" % len(per_round))
    print("%-26s %10s %14s %8s" % ("read", "ns/call", "Python ns/call", "ratio"))
    for name, stmt, twin in cases:
        ratio = statistics.median(a / b for a, b in zip(col[stmt], col[twin]))
        print("%-26s %10.1f %14.1f %8.2f" % (name, statistics.median(col[stmt]) * 1e9,
                                             statistics.median(col[twin]) * 1e9, ratio))


if __name__ == "__main__":
    main()
