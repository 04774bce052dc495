"""Object access over TCP, master information, diagnostics and statistics, the command set, the text form."""

import json
import threading
import time

import pytest

from fake_turck import frame, g
from fixture_kit import wait_waiting

import tarnvik.base.Halvix as H


class Stat:
    def __init__(self):
        self.values = []
        self.sendReceiveDuration = self

    def add(self, v):
        self.values.append(v)


def test_object_access_records_time_and_stat(master, fake):
    st = Stat()
    before = time.time()
    assert master._readGom(g("16 00 42"), st) == (12345).to_bytes(4, "little")
    assert len(st.values) == 1 and st.values[0] >= 0 and master.lastConnTime >= before
    assert fake.requests[-1] == (0x47, g("16 00 42"), 0, b"")
    assert master._writeGom(g("01 00 2D"), b"x\x00", None) == b""
    assert fake.requests[-1] == (0x48, g("01 00 2D"), 0, b"x\x00")
    assert master._readIdx(0x25) == fake.mac
    assert master._readGomInt(g("16 00 42")) == 12345
    assert master._readGomRevision(g("01 00 42")) == "1.2.3.4"
    assert master._readGomString(g("03 00 06")) == "TBEN-S2-4IOL"
    fake.objects[g("16 00 42")] = b""
    assert master._readGomInt(g("16 00 42")) == 0 and master._readGomRevision(g("16 00 42")) == ""
    master._readGom(g("0D 00 3C"), port=3)
    assert fake.requests[-1][2] == 3


@pytest.mark.parametrize("call, exc", [
    (lambda m: m._readGom(b"\x01\x02"), ValueError), (lambda m: m._readGom("abc"), TypeError),
    (lambda m: m._readGom(g("10 00 0F"), port=256), OverflowError), (lambda m: m._readIdx(300), OverflowError),
    (lambda m: m._writeGom(g("10 00 0F"), None), TypeError), (lambda m: m._readGom(g("10 00 0F"), port=-1), OverflowError),
])
def test_object_access_refuses_bad_arguments(master, fake, call, exc):
    n = len(fake.requests)
    with pytest.raises(exc):
        call(master)
    assert len(fake.requests) == n


def test_exchange_failure_keeps_attempt_time(master, fake):
    fake.silent = True
    with pytest.raises(TimeoutError):
        master._readGom(g("10 00 0F"))
    t = master.lastConnTime
    assert time.time() - t < 5
    fake.silent = False
    assert master._readGom(g("16 00 42")) == (12345).to_bytes(4, "little")


def test_master_info(make_master, fake):
    m = make_master(fake)
    info = m.getMasterInfo()
    assert info == {"Address": fake.address, "MAC Address": "0a:1b:2c:3d:4e:5f", "Vendor ID": None, "Device ID": None,
                    "Serial Number": None, "Vendor Name": "Turck", "Product Name": "TBEN-S2-4IOL",
                    "Product Code": 12345, "Firmware Version": "1.2.3.4", "Stack Version": 7,
                    "Hardware-Revision": 3, "Bootloader-Revision": "2.1.0", "Application Tag": "tag-1"}
    assert m._masterInfo is info
    n = len(fake.requests)
    m.getMasterInfo()
    assert [r[0] for r in fake.requests[n:]] == [0x47] * 7  # the MAC address is known now
    m.mac = None
    n = len(fake.requests)
    m.getMasterInfo()
    assert fake.requests[n][0] == 0x25
    assert m._readNetCfg() == {"address": "192.168.1.1", "mask": "255.255.255.0", "gateway": "192.168.1.254"}
    fake.objects[g("18 00 0F")] = b"\x01\x02"
    assert m._readNetCfg() == {"address": "2.1", "mask": "", "gateway": ""}


def test_diagnostics_and_statistics(master, fake):
    fake.diags[1][1] = 0x61
    fake.diags[2][1] = 0x20
    assert master._readDiagWrongDev(1) is True and master._readDiagWrongDev(2) is False

    class Dev:
        port = ("x", 1)

    assert master.isWrongDevice(Dev()) is True
    fake.stats[0][64] = 3
    assert master._readStatisticsStatusPreop(0) is True
    fake.stats[0][64] = 4
    assert master._readStatisticsStatusPreop(0) is False and master._readStatisticsStatusDataLink(0) == 4
    fake.diags[0] = bytearray(1)
    with pytest.raises(IndexError):
        master._readDiagWrongDev(0)


def test_command_set(master, fake):
    c = master.commands
    assert c.configNames() == "tag-1"
    c.configNames("Straße")
    assert fake.objects[g("01 00 2D")] == "Straße".encode() + b"\x00" and c.configNames() == "Straße"
    with pytest.raises(UnicodeEncodeError):
        c.configNames("\udc80")
    s = fake.stats[2]
    s[0:4] = (7).to_bytes(4, "little")
    s[48:52] = (0xFFFFFFFF).to_bytes(4, "little")
    s[64], s[68] = 9, 5
    st = c.getStatistics(2)
    assert list(st)[0] == "number of sent frames" and list(st)[-3] == "number of positive ISDU requests"
    assert st["number of sent frames"] == 7 and st["number of positive ISDU requests"] == 0xFFFFFFFF
    assert st["data-link status"] == 9 and st["data-storage status"] == "fault"
    assert len(c.getStatistics()) == 4
    fake.diags[3][0], fake.diags[3][1] = 0x48, 0x21
    assert c.getDiagnostics(3) == {"data-storage error": True, "wrong cycle time": True,
                                   "process data in invalid": True, "no device": True, "wrong device": False}
    fake.stats[1] = bytearray(10)
    with pytest.raises(H.CommException, match="Invalid data length"):
        c.getStatistics(1)


def test_text_form(master, fake, K):
    doc = json.loads(repr(master))["IoddMasterDriver"]
    assert list(doc) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert doc["driverInfo"] == "undefined" and doc["masterInfo"]["Product Code"] == 12345
    assert doc["portInfo"] == [str(m) for m in master._portModes] and doc["connected"] is True
    master._masterInfo = None
    master._threadLock.acquire()
    try:
        n = len(fake.requests)
        assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"] == "undefined"
        assert len(fake.requests) == n
    finally:
        master._threadLock.release()
    master._portModes = []
    assert json.loads(repr(master))["IoddMasterDriver"]["portInfo"] == []


@pytest.mark.parametrize("joined", [False, True], ids=["waiting", "joined"])
@pytest.mark.parametrize("stale", [frame(0x47, 0x49, b"stale"), frame(0x25, 0x41, b"idx"), b"\xaa\x47\x49\xff", b"junk"])
def test_input_waiting_before_a_request_is_dropped(master, fake, stale, joined):
    if joined:
        # In the reply's own segment, read with it.
        fake.faults = type("Joined", (), {"plan": lambda self, r: [("send", r + stale)]})()
    assert master._readGom(g("01 00 42")) == bytes([4, 3, 2, 1])
    fake.faults = None
    if not joined:
        fake.push(stale)
        wait_waiting(master.sock, len(stale))  # what is still on its way no drain can take off
    assert master._readGom(g("16 00 42")) == (12345).to_bytes(4, "little")


def test_late_reply_is_settled_after_a_time_out(master, fake):
    fake.faults = type("Late", (), {"plan": lambda self, r: [("sleep", 0.5), ("send", r)]})()
    with pytest.raises(TimeoutError):
        master._readGom(g("01 00 42"))
    fake.faults = None
    # The late reply comes while the next exchange runs: it must not answer it. Room for a loaded machine.
    master.refreshOptions({"tcpTimeout": 5.0})
    assert master._readGom(g("16 00 42")) == (12345).to_bytes(4, "little")
    assert fake.count(0x25) >= 1


@pytest.mark.parametrize("spoil, head", [
    (lambda r: r[:-1] + bytes([r[-1] ^ 1]), "Invalid checksum: "),
    (lambda r: r[:4], "Data length underrrun: "),
    (lambda r: r[:-1], "Invalid data length: "),
])
def test_bad_reply_fails_with_its_check(master, fake, monkeypatch, spoil, head):
    good = fake.model.handle
    monkeypatch.setattr(fake.model, "handle", lambda req: spoil(good(req)))
    with pytest.raises(H.CommException, match="^" + head):
        master._readGom(g("16 00 42"))
    monkeypatch.setattr(fake.model, "handle", good)
    assert master._readGom(g("16 00 42")) == (12345).to_bytes(4, "little")


def test_closed_peer_reconnects(master, fake):
    conns = fake.connections
    fake.close_clients()
    assert master._readGom(g("16 00 42")) == (12345).to_bytes(4, "little")
    assert fake.connections == conns + 1


def test_tcp_write_read_override_is_used(master, fake):
    seen = []

    def hook(data, num=None, noLock=False):
        seen.append(bytes(data))
        return frame(0x47, 0x49, b"\x01")

    master._tcpWriteRead = hook
    assert master._readGom(g("16 00 42")) == b"\x01" and seen[0][1] == 0x47
    master._tcpWriteRead = lambda data, num=None, noLock=False: b""
    with pytest.raises(H.CommException, match="^Data length underrrun: b''$"):
        master._readGom(g("16 00 42"))
    del master._tcpWriteRead


def test_concurrent_access_keeps_pairs(master, fake):
    errors = []

    def worker(gom, want):
        for _ in range(50):
            got = master._readGom(g(gom))
            if got != want:
                errors.append(got)

    ts = [threading.Thread(target=worker, args=("16 00 42", (12345).to_bytes(4, "little"))),
          threading.Thread(target=worker, args=("01 00 42", bytes([4, 3, 2, 1])))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []


def test_status_value(K):
    value = K.TurckIpMasterDriver.TurckMasterCommands._statusValue
    assert value(1, {1: "upload"}) == "upload" and value(9, {1: "upload"}) == 9
