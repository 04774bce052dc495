"""ISDU access through the ISDU object, page 1 and device information."""

import threading

import pytest

from fake_turck import g, ident

import tarnvik.base.Halvix as H

ISDU = g("09 00 3C")


def test_request_records(K):
    T = K.TurckIpMasterDriver
    assert T._rwIdent(0, 16, 0, b"\x03") == g("08 01 FE 4A 03 00 10 00")
    assert T._rwIdent(3, 0x1234, 5, b"\x02") == g("08 04 FE 4A 02 12 34 05")
    for args in [(0, 65536, 0), (0, 16, 256), (255, 1, 0), (0, -1, 0)]:
        with pytest.raises(OverflowError):
            T._rwIdent(*args, b"\x03")
    with pytest.raises(ValueError):
        T._rwIdent(0, 1, 0, b"")


def test_read_and_write(master, fake):
    fake.isdu[(1, 24, 0)] = b"AB"
    assert master.read(1, 24) == b"AB"
    writes = [r for r in fake.requests if r[0] == 0x48 and r[1] == ISDU]
    assert writes[-1][3] == g("08 02 FE 4A 03 00 18 00")
    assert master.write(1, 24, 0, b"\x01\x02", None) == 0
    assert fake.isdu[(1, 24, 0)] == b"\x01\x02"
    fake.isdu[(0, 16, 0)] = b""
    assert master.read(0, 16) == b""


@pytest.mark.parametrize("answer, exc, code", [
    (g("08 00 FE 4A 01 FF FF 00 80 11"), "IOLinkException", 0x8011),
    (g("08 02 FE 4A 01 00 18 00 00 00 80 30"), "IOLinkException", 0x8030),
    (g("08 02 FE 4A 00 00 18 02"), "IOLinkException", 0x8012),
    (g("08 02 FE 4A 00 00 19 00"), "DriverException", None),
    (g("07 02 FE 4A 00 00 18 00"), "DriverException", None),
    (g("08 02 FE 4A 01 00 18"), "DriverException", None),
    (g("08 02 FE 4A 01 00 18 00 00"), "DriverException", None),
])
def test_answers_are_judged(master, fake, answer, exc, code):
    fake.isdu_answer = answer
    with pytest.raises(getattr(H, exc)) as e:
        master.read(1, 24)
    if code is None:
        assert str(e.value) == "Failed to read ISDU port 1, index 24, subIdx 0: returned %r" % answer
    else:
        assert e.value.code == code
    assert master._readBack(ISDU, 1, 24, 0, None, True) is None  # errNone: None for the judged failures


# The steps of an ISDU read, each replaced on the instance, by a subclass, or (the record, which the read asks
# of the class) on the class itself: the read goes through the replacement.
STEPS = ["_setRead", "_readBack", "_writeGom", "_readGom", "_tcpWriteRead"]


@pytest.mark.parametrize("name", STEPS)
@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_read_goes_through_replaced_steps(base, make_master, fake, K, name, where):
    fake.isdu[(1, 24, 0)] = b"AB"
    seen = []

    def spy(self, *args, **kw):
        seen.append(args)
        return getattr(K.TurckIpMasterDriver, name)(self, *args, **kw)

    if where == "subclass":
        sub = type("SubMaster", (K.TurckIpMasterDriver,), {name: spy})
        m = sub(base, fake.address, {"tcpTimeout": 0.3, "activatePorts": "off"}, True)
    else:
        m = make_master(fake)
        setattr(m, name, spy.__get__(m))
    try:
        assert m.read(1, 24) == b"AB"
        assert seen
        if name in ("_setRead", "_readBack"):
            assert seen == [(ISDU, 1, 24, 0, None)]
        if where == "instance":
            delattr(m, name)
            seen.clear()
            assert m.read(1, 24) == b"AB" and not seen
    finally:
        if where == "subclass":
            m.disconnect(force=True)
            K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, force=True)


def test_read_asks_the_class_for_the_record(master, fake, K, monkeypatch):
    fake.isdu[(1, 24, 0)] = b"AB"
    seen = []
    own = K.TurckIpMasterDriver._rwIdent

    def record(port, index, sub, id):
        seen.append((port, index, sub, id))
        return own(port, index, sub, id)

    monkeypatch.setattr(K.TurckIpMasterDriver, "_rwIdent", staticmethod(record))
    assert master.read(1, 24) == b"AB"
    assert seen == [(1, 24, 0, b"\x03")]


def test_polling(master, fake):
    master._readRetries = 4
    fake.isdu_empty = 3
    fake.isdu[(1, 24, 0)] = b"x"
    n = fake.count(0x47, "09 00 3C")
    assert master.read(1, 24) == b"x"
    assert fake.count(0x47, "09 00 3C") == n + 4
    fake.isdu_empty = 10
    n = fake.count(0x47, "09 00 3C")
    with pytest.raises(H.DriverException, match=r"returned b''$"):
        master.read(1, 24)
    assert fake.count(0x47, "09 00 3C") == n + 4


def test_identification_guards_low_indexes(master, fake):
    fake.idents[2] = ident(vid=0)
    n = fake.count(0x48, "09 00 3C")
    with pytest.raises(H.IOLinkException) as e:
        master.read(2, 0)
    assert e.value.code == 0x1000 and fake.count(0x48, "09 00 3C") == n
    master.read(1, 0)
    assert master._masterCycleTimes[1] == pytest.approx(2.3)
    ids = fake.count(0x47, "0E 00 3C")
    fake.isdu[(1, 3, 0)] = b"\x01"
    master.read(1, 3)
    assert fake.count(0x47, "0E 00 3C") == ids


@pytest.mark.parametrize("port, exc, text", [
    (4, H.DriverException, r"^Port out of range: 4 \(valid: 0\.\.3\)$"),
    (-1, H.DriverException, r"^Port out of range: -1 \(valid: 0\.\.3\)$"),
    (99, H.DriverException, r"^Port out of range: 99 \(valid: 0\.\.3\)$"),
    (1 << 70, H.DriverException, r"^Port out of range: %d \(valid: 0\.\.3\)$" % (1 << 70)),
    ("1", TypeError, "^port must be an integer, not str$"),
    (None, TypeError, "^port must be an integer, not None$"),
    (1.0, TypeError, "^port must be an integer, not float$"),
    (True, TypeError, "^port must be an integer, not bool$"),
])
def test_port_out_of_range_sends_nothing(master, fake, port, exc, text):
    n = len(fake.requests)
    with pytest.raises(exc, match=text):
        master.read(port, 16)
    with pytest.raises(exc, match=text):
        master.write(port, 16, 0, b"", None)
    assert len(fake.requests) == n


def test_bad_index_and_data_send_nothing(master, fake):
    n = len(fake.requests)
    for call, text in ((lambda: master.read(1, 65536), r"^index out of range: 65536 \(valid: 0\.\.65535\)$"),
                       (lambda: master.read(1, 16, 256), r"^subIdx out of range: 256 \(valid: 0\.\.255\)$"),
                       (lambda: master.write(1, -1, 0, b"", None), r"^index out of range: -1 \(valid: 0\.\.65535\)$")):
        with pytest.raises(ValueError, match=text):
            call()
    with pytest.raises(TypeError, match="^data must be a bytes-like object, not str$"):
        master.write(1, 16, 0, "text", None)
    assert len(fake.requests) == n


def test_write_reply_with_payload(master, fake):
    fake.write_reply = b"\x01"
    for call in (lambda: master.read(1, 24), lambda: master.write(1, 24, 0, b"", None)):
        n = fake.count(0x47, "09 00 3C")
        with pytest.raises(H.DriverException, match="^Unknown error, please contact support$"):
            call()
        assert fake.count(0x47, "09 00 3C") == n


def test_lock_is_not_reentered(master):
    master._commThreadLock.acquire()
    done = []
    t = threading.Thread(target=lambda: done.append(master.read(1, 16)))
    t.start()
    t.join(0.2)
    assert t.is_alive()
    master._commThreadLock.release()
    t.join(5)
    assert done == [b"Turck\x00"]


def test_page1_records_length(master, fake):
    r = master.readPage1(1)
    assert r[1] == master.pdInLen[1]
    fake.idents[3] = ident(did=0)
    assert master.readPage1(3, None, True) == (None, None, None, None) and master.pdInLen[3] is None
    master.pdInLen[3] = 5
    with pytest.raises(H.DriverException, match="^Device not found: "):
        master.readPage1(3)
    assert master.pdInLen[3] == 5


def test_device_info(master, fake, host):
    fake.isdu[(1, 17, 0)] = b"A\x00B"
    fake.isdu[(1, 19, 0)] = b"\xff"
    info = master.getDeviceInfo(1, [16, 17, 18, 19, 30])
    assert info == {"vendorName": "Turck", "vendorText": "AB", "productName": "Sensor 1", "productId": None}
    assert any("read device info index 19" in l for l in host._logger.lines("debug"))
    assert master.getDeviceInfo([1], 18) == [{"productName": "Sensor 1"}]
    fake.isdu.pop((2, 16, 0))
    assert master.getDeviceInfo(2, [16, 18]) == {}
    fake.isdu.pop((3, 18, 0))
    assert master.getDeviceInfo(3, [16, 17, 18, 20]) == {"vendorName": "Turck", "vendorText": None}
    fake.port_cfg[6] = 0x34
    n = len(fake.requests)
    assert master.getDeviceInfo(0) == {}
    assert [r for r in fake.requests[n:] if r[1] == ISDU] == []


def test_raising_callbacks_pass_and_release_the_locks(master, fake, host):
    class BadStat:
        class sendReceiveDuration:
            @staticmethod
            def add(v):
                raise ZeroDivisionError("stat")

    with pytest.raises(ZeroDivisionError):
        master.read(1, 16, 0, BadStat())
    assert master.read(1, 16) == b"Turck\x00"  # both locks were released

    def broken(index):
        raise LookupError("no description")

    host._getIndexVar = broken
    with pytest.raises(LookupError):
        master.getDeviceInfo(1)

    def reenter(index):  # a description lookup that reads the device itself
        master.read(1, 16)
        return {"name": "x"}

    host._getIndexVar = reenter
    assert master.getDeviceInfo(1, [16]) == {"vendorName": "Turck"}


def test_a_patch_made_before_the_first_read_of_a_process_is_asked():
    """The class's own operation is looked up when first needed; a caller's patch found then is not taken for it."""
    import os
    import subprocess
    import sys

    test = os.path.abspath(__file__) + "::test_read_asks_the_class_for_the_record"
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist", test],
                          cwd=root, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
