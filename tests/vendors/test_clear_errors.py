"""Failures a user meets as a new user would: each is the package's exception, or a TypeError or ValueError for a
wrong argument, with a text that says what was wrong; none is an internal error, and a failed call leaves
nothing behind."""
import contextlib
import json

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from test_argument_types import FAMILIES, family, rest_master  # noqa: F401 (fixture)


@pytest.mark.parametrize("call", [
    pytest.param(lambda m: m.readProcessData(99, None), id="read"),
    pytest.param(lambda m: m.readProcessData([1, 4], None), id="read-list"),
    pytest.param(lambda m: m.writeProcessData(99, b"\x01", None), id="write"),
])
def test_rest_port_beyond_the_master_names_the_port_and_the_range(api, monkeypatch, call):
    with contextlib.ExitStack() as stack:
        m = rest_master(stack, monkeypatch)
        with pytest.raises(H.DriverException, match=r"Port out of range: (99|4) \(valid: 0\.\.3\)"):
            call(m)
        assert m.readProcessData(1, None) == bytearray([1, 0x10])


def test_stream_sample_time_of_another_type_is_a_type_error_and_starts_nothing(family):
    fam, m = family
    with pytest.raises(TypeError, match="sampleTimeMs must be a number, not str"):
        m.streamProcessDataStart(1, None, sampleTimeMs="20")
    assert not m.isStreamingActive()


@pytest.fixture
def web():
    from fake_balluff_web import FakeBalluffWeb
    w = FakeBalluffWeb()
    yield w
    w.close()


@pytest.mark.parametrize("page", [
    pytest.param((500, "<html><body>Internal Server Error</body></html>"), id="error-page"),
    pytest.param((200, '{"n": 1, "pad": "xx'), id="body-cut-short"),
    pytest.param((200, b"\xff\xfe{}"), id="not-utf8"),
])
def test_balluff_page_that_is_no_json_fails_as_a_rest_request_does(api, web, page):
    from balluff_helpers import web_master
    m = web_master(K, web.host, timeout=2.0)
    web.pages["/p.jsn"] = page
    with pytest.raises(H.RequestException, match=r"Request failed for %s/p\.jsn: Invalid JSON data" % web.host):
        m._getJson("/p.jsn")
    web.pages["/p.jsn"] = (200, json.dumps({"n": 1}))
    assert m._getJson("/p.jsn") == {"n": 1}


@pytest.mark.parametrize("args", ["(1)", "(True)", "(0)", "(1.5)", "(None, 1)", "(file=2)"])
def test_vendor_list_file_that_is_no_path_is_a_type_error_and_closes_nothing(run_python, args):
    # In a child: before the fix, the number was taken for a descriptor, and stdout was closed.
    done = run_python("""
        import os, sys
        from tarnvik.base import _KavrelBase as KB
        try:
            KB.IoddMasterDriver._readVendorListEx%s
        except TypeError as e:
            print("TypeError:", e)
        os.fstat(1), os.fstat(2)
        print(KB.IoddMasterDriver._readVendorListEx()[0] > 0)
    """ % args)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "TypeError: %s must be a path (str, bytes or os.PathLike), not %s" % (
            "path" if args == "(None, 1)" else "file",
            {"(True)": "bool", "(1.5)": "float"}.get(args, "int")),
        "True"]


def test_vendor_list_takes_a_path_like_file(tmp_path):
    import pathlib
    from tarnvik.base import _KavrelBase as KB
    version, vendors = KB.IoddMasterDriver._readVendorListEx()
    assert version > 0
    package_dir = pathlib.Path(KB.__file__).parent
    assert KB.IoddMasterDriver._readVendorListEx(package_dir / "Vendor_ID_Table.xml") == (version, vendors)
    assert KB.IoddMasterDriver._readVendorListEx(None, package_dir) == (version, vendors)


def test_simulated_master_without_the_driver_module_says_what_is_missing_and_stays_closed(run_python):
    done = run_python("""
        import sys
        from tarnvik.base import Halvix as H, _KavrelBase as KB, _KavrelSim as S
        assert "tarnvik.base._Kavrel" not in sys.modules
        B = KB.IoddBaseDriver
        base = S.SimBaseDriver(options={"eventCheckPeriod": 0})
        for attempt in range(2):
            try:
                base.getMaster("sim", connect=True)
            except H.DriverException as e:
                print(type(e).__name__, e)
            m = base.getMaster("sim")
            print(m.connected(), B.commonDrivers.checkActiveMasterDriver("sim"))
        B.globalStat = H.Statistics([S.Sim])
        m = base.getMaster("sim", connect=True)
        print(m.connected(), B.commonDrivers.checkActiveMasterDriver("sim"))
        m.disconnect(force=True)
        base.close()
    """)
    assert done.returncode == 0, done.stderr
    missing = ("DriverException No driver statistics: IoddBaseDriver.globalStat is None (import "
               "tarnvik.base._Kavrel, which sets it, or set it)")
    assert done.stdout.splitlines() == [missing, "False False", missing, "False False", "True True"]


def test_simulated_device_without_description_is_a_type_error_that_leaves_the_port_free(api, monkeypatch):
    from tarnvik.base import _KavrelSim as S
    with contextlib.ExitStack() as stack:
        m = FAMILIES["sim"](stack, monkeypatch)
        for make in (lambda: S.Sim(m, 3, None), lambda: m.createSimDevice(3, None)):
            with pytest.raises(TypeError, match="^iodd must be the device description object of the simulated "
                                                "device, not None$"):
                make()
            assert m.core.getSimDevicePorts() == [1]
