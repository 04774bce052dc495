"""Balluff web master: web-server information in three page layouts, the log page and page access."""
import base64
import json
import signal
import socket
import threading
import time

import pytest
import urllib3

import tarnvik.base.Halvix as H

from balluff_helpers import TMG_INFO, tmg_info, web, web_master  # noqa: F401

NAMES_2013 = ["Module Description", "Module Location", "Firmware Revision", "Hardware Revision", "Device name",
              "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"]
NAMES_2016 = ["Name", "Location", "Contact", "Firmware Revision", "Hardware Revision", "Station name", "IP Address",
              "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"]
FIELDS_UPPER = ("EventFlag", "Event", "Status", "ApplTag", "VendorName", "System Uptime")
FIELDS_LOWER = ("eventFlag", "event", "status", "applicationSpecificTag", "vendorName", "System uptime")
FIELD_MEMBERS = ("_strEventFlag", "_strEvent", "_strStatus", "_strApplTag", "_strVendorName", "_strSysUptime")


@pytest.fixture
def master(K, web):
    return web_master(K, web.host)


def gets(web):
    return [r[1] for r in web.requests if r[0] == "GET"]


@pytest.mark.parametrize("layout, mode, product, names, fields, pages", [
    ("2013", 2013, "", NAMES_2013, FIELDS_UPPER, ["/", "/home.htm"]),
    ("2016", 2016, "BNI IOL-302-000-K006", NAMES_2016, FIELDS_UPPER, ["/"]),
    ("2017", 2017, "BNI IOL-302-000-K006", NAMES_2016, FIELDS_LOWER, ["/", "/js/BniData.js"]),
])
def test_web_server_info_in_each_layout(K, web, master, layout, mode, product, names, fields, pages):
    web.layout = layout
    info = master.getMasterWebServerInfo()
    assert list(info) == ["Product Name", "Product Code"] + names + ["PLC Connection"]
    assert info["Product Name"] == product and info["Product Code"] == "BNI0085"
    assert info["IP Address"] == web.host
    assert info["PLC Connection"] == ("none" if layout == "2013" else "PROFINET")
    assert master._FwMode == mode
    assert tuple(getattr(master, m) for m in FIELD_MEMBERS) == fields
    assert gets(web) == pages


def test_a_missing_data_name_gives_none_and_keeps_the_field_names(K, web, master, tmg_info):
    assert master.getMasterWebServerInfo() is not None
    master._strEvent = "kept"
    web.pages["/"] = (200, web.root().replace("Contact:", "Kontakt:"))
    assert master.getMasterWebServerInfo() is None
    assert master._FwMode == 2017  # set before the failure
    assert master._strEvent == "kept"
    info = master.getMasterInfo()
    assert info == dict(TMG_INFO, Address=web.host, **{"Web Version": "2.1.3", "System uptime secs": 123.456,
                                                       "Free flash space": "2048 kB"})
    assert master._masterInfo is info


def test_master_info_without_any_earlier_web_server_info_has_no_uptime(K, web, master, tmg_info):
    web.pages["/"] = (500, "<html>Internal error</html>")
    info = master.getMasterInfo()
    assert info["Product Name"] == "tmg name" and info["Web Version"] == "2.1.3"
    assert "System uptime secs" not in info and "Free flash space" not in info


def test_master_info_merges_web_and_log_page(K, web, master, tmg_info):
    info = master.getMasterInfo()
    assert info["Product Name"] == "BNI IOL-302-000-K006" and info["Vendor ID"] == 888
    assert list(info)[-3:] == ["Web Version", "System uptime secs", "Free flash space"]
    assert "Order Code" not in info


@pytest.mark.parametrize("svn, uptime, expect", [
    (None, "5000", {"Web Version": "2.1.3", "System uptime secs": 5.0, "Free flash space": "2048 kB"}),
    (("1.5.", "2317"), "7", {"Web Version": "1.5.2317", "System uptime secs": 0.007, "Free flash space": "2048 kB"}),
    (None, "12.5", {"Web Version": "2.1.3"}),  # no whole number: the step ends
    (None, "  -30 ", {"Web Version": "2.1.3", "System uptime secs": -0.03, "Free flash space": "2048 kB"}),
])
def test_log_page(K, web, master, tmg_info, svn, uptime, expect):
    web.svn_version, web.uptime_ms = svn, uptime
    info = master.getMasterInfo()
    assert {k: info[k] for k in info if k not in TMG_INFO and k not in master.getMasterWebServerInfo()} == expect


def test_log_page_without_version_row_or_script_gives_no_web_version(K, web, master, tmg_info):
    web.svn_version = ("2.0.", "9")
    web.pages["/js/SvnRev.js"] = (404, "gone")
    info = master.getMasterInfo()
    assert "Web Version" not in info and info["System uptime secs"] == 123.456


@pytest.mark.parametrize("layout, path, page", [
    ("2013", "/home.htm", b"<td>Order Code:</td>\n<td>\xff</td>"),
    ("2017", "/js/BniData.js", "no product name here"),
    ("2016", "/", "<td>Order Code:</td>\n" * 100000 + 'var productName = "x";'),
])
def test_hostile_pages_give_no_web_server_info(master, web, layout, path, page):
    web.layout = layout
    web.pages[path] = (200, page)
    assert master.getMasterWebServerInfo() is None


def test_get_html_splits_on_every_line_boundary(master, web):
    web.pages["/p"] = (404, "a\rb\nc\r\nd\x0be\u2028f\n\n".encode())
    assert master._getHtml("/p") == ["a", "b", "c", "d", "e", "f", ""]
    web.pages["/p"] = (200, b"")
    assert master._getHtml("/p") == []


def test_get_html_decoding(master, web):
    web.pages["/p"] = (200, b"ok \xff\xfe line\n\xc3\xa4")
    with pytest.raises(UnicodeDecodeError):
        master._getHtml("/p")
    assert master._getHtml("/p", errors="ignore") == ["ok  line", "\u00e4"]
    assert master._getHtml("/p", "ascii", "ignore") == ["ok  line"]
    with pytest.raises(LookupError):
        master._getHtml("/p", encoding="no-such-codec")
    with pytest.raises(TypeError):
        master._getHtml(5)


@pytest.mark.parametrize("path", ["", "@127.0.0.1/", ":8080/", "p"])
def test_page_paths_name_no_other_host(master, web, path):
    for call in (lambda: master._getHtml(path), lambda: master._getJson(path), lambda: master._postHtml(path, "x")):
        with pytest.raises(ValueError, match="^Page path must begin with"):
            call()
    assert web.requests == []


def test_huge_page(master, web):
    web.pages["/big"] = (200, ("<td>%d</td>\n" * 200000) % tuple(range(200000)))
    lines = master._getHtml("/big")
    assert len(lines) == 200000
    assert master._findLineData(lines, "<td>199998<", 1, "<td>", "</td>") == "199999"


def test_threads_beyond_the_pools_connections_each_get_their_turn(master, web):
    web.pages["/p"] = (200, "x")
    stop, counts = threading.Event(), [0] * 8

    def run(i):
        while not stop.is_set():
            assert master._getHtml("/p") == ["x"]
            counts[i] += 1

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(counts))]
    for t in threads:
        t.start()
    guard = time.monotonic() + 60  # against a thread that never gets a connection
    while min(counts) < 20 and time.monotonic() < guard:
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join(10)
    assert min(counts) >= 20, counts


def test_a_pool_wait_ended_by_ctrl_c_leaves_the_connection_to_the_next(master):
    queue = master.baseDrv._http.pool_classes_by_scheme["http"].QueueCls(2)
    # A process started in the background of a shell inherits SIGINT ignored.
    was = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
        with pytest.raises(KeyboardInterrupt):
            queue.get(timeout=30)
    finally:
        signal.signal(signal.SIGINT, was)
    queue.put("conn", block=False)
    assert queue.get(block=False) == "conn"
    with pytest.raises(__import__("queue").Empty):
        queue.get(timeout=0.01)


def test_post_raw_without_auth_sends_no_header_and_returns_any_status(master, web):
    r = master._postHtmlRaw("/nowhere", "x=\u00e4")
    assert (r.status, r.data) == (404, b"<html><body>Not Found</body></html>")
    method, path, headers, body = web.requests[-1]
    assert (method, path, body) == ("POST", "/nowhere", b"x=\xc3\xa4")
    assert "Authorization" not in headers


def test_post_form_encoding_keeps_dictionary_order(master, web):
    master._postHtmlRaw("/f", {"z": "a b&c=d/\u00e4+", 3: b"\x00~", "Empty": ""})
    assert web.requests[-1][3] == b"z=a+b%26c%3Dd%2F%C3%A4%2B&3=%00~&Empty="


def test_post_with_basic_auth(master, web):
    master._postHtmlRaw("/f", b"raw", ("us\u00e9r", 1234))
    assert web.requests[-1][2]["Authorization"] == "Basic " + base64.b64encode("us\u00e9r:1234".encode("latin-1")).decode()
    assert web.requests[-1][3] == b"raw"


@pytest.mark.parametrize("auth", [("user", "pa\u20acss-word"), ("user", "pass\ud800word")])
def test_credentials_that_basic_auth_cannot_carry_are_refused_without_showing_them(master, web, auth):
    with pytest.raises(ValueError) as e:
        master._postHtmlRaw("/f", "x", auth)
    assert "word" not in str(e.value) and "word" not in repr(e.value.args)
    assert e.value.__context__ is None and web.requests == []


def test_post_html_and_hostile_data(master, web):
    web.pages["/f"] = (200, "one\r\ntwo")
    assert master._postHtml("/f", {"a": 1}) == ["one", "two"]
    with pytest.raises(ValueError):
        master._postHtml("/f", {"a": "\udc80"})
    with pytest.raises(UnicodeEncodeError):
        master._postHtml("/f", "\udc80")
    with pytest.raises(TypeError):
        master._postHtml("/f", 12.5)
    with pytest.raises(IndexError):
        master._postHtml("/f", "x", ("only user",))


def test_get_json_keeps_member_order(master, web):
    web.pages["/j"] = (200, '[{"b": 1, "a": {"z": 2, "y": 3}}, "t"]')
    doc = master._getJson("/j")
    assert list(doc[0]) == ["b", "a"] and list(doc[0]["a"]) == ["z", "y"] and doc[1] == "t"
    assert isinstance(doc[0], dict)


@pytest.mark.parametrize("body, error", [
    (b"[1, 2", H.RequestException), (b"\xff[]", H.RequestException), (b"[" * 100000 + b"]" * 100000, RecursionError),
])
def test_get_json_failures(master, web, body, error):
    # A page that is no JSON text fails as a REST request does; a document nested too deep stays Python's error.
    web.pages["/j"] = (200, body)
    with pytest.raises(error):
        master._getJson("/j")


def refusing_host():
    """A loopback address whose port 80 is held by a socket that does not listen: a connection is refused, and no
    server of another test can take the address meanwhile. (host, the socket to close.)"""
    for x in range(60, 250):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind(("127.0.0.%d" % x, 80))
            return "127.0.0.%d" % x, sock
        except OSError:
            sock.close()
    raise RuntimeError("no free loopback address for port 80")


def test_http_errors_pass_unchanged(K):
    host, held = refusing_host()
    try:
        m = web_master(K, host)
        with pytest.raises(urllib3.exceptions.MaxRetryError):
            m._getHtml("/")
        assert m.getMasterWebServerInfo() is None
    finally:
        held.close()


def test_driver_info(K, master):
    master._version, master._build, master._datum = "1.5.0", "0005", "2021/10/13"
    assert master.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005", "date": "2021/10/13"}
    assert K.BalluffMasterDriver.driverName() == "Balluff"
    assert K.BalluffMasterDriver.__doc__.split("\n\n")[0] == "Balluff webserver master."
