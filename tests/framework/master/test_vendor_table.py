import http.server
import os
import socket
import tempfile
import threading
import xml.etree.ElementTree as ET

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
B = K.IoddBaseDriver

NAME = "Vendor_ID_Table.xml"
NS = "http://www.io-link.com/VendorIdTable"
DOC = "http://www.io-link.com/Document"


def table(version, vendors, ns=NS, doc=f'<doc:DocumentInfo Version="{{v}}"/>'):
    root_ns = f' xmlns="{ns}"' if ns else ""
    entries = "".join(f'<Manufacturer ID="{vid}"><ManufacturerInfo><ManufacturerName>{name}</ManufacturerName>'
                      f'</ManufacturerInfo></Manufacturer>' for vid, name in vendors.items())
    return (f'<?xml version="1.0"?><VendorIdTable{root_ns} xmlns:doc="{DOC}">{doc.format(v=version)}{entries}'
            f'</VendorIdTable>').encode()


def write(folder, data, name=NAME):
    path = os.path.join(str(folder), name)
    with open(path, "wb") as f:
        f.write(data)
    return path


@pytest.fixture
def vendors(monkeypatch, tmp_path):
    """A clean table state, restored afterwards; `_userDir` is a fresh folder."""
    user = tmp_path / "user"
    user.mkdir()
    monkeypatch.setattr(M, "_vendors", {})
    monkeypatch.setattr(M, "_vendorsVersion", 0)
    monkeypatch.setattr(M, "_userDir", str(user))
    monkeypatch.setattr(M, "_vendorUrl", M._vendorUrl)
    return user


def test_packaged_copy(vendors):
    path = os.path.join(os.path.dirname(K.__file__), NAME)
    version, table_ = M._readVendorListEx()
    assert version >= 1 and {26, 310, 888} <= set(table_)
    assert (version, table_) == M._readVendorListEx(path)
    assert B._vidToStr(888) == table_[888] and B._vidToStr(26) == table_[26]
    assert B._vidToStr(4660) == "vid 4660" and B._vidToStr(4660, "Other") == "Other"
    assert M._vendorsVersion == version


@pytest.mark.parametrize("user_version, user_wins", [(None, False), (1, False), (0, False), (50, True)])
def test_newer_copy_is_loaded(vendors, user_version, user_wins):
    packaged = M._readVendorListEx()
    if user_version is not None:
        write(vendors, table(user_version, {26: "User SICK"}))
    M._readVendorList()
    assert M._vendors == ({26: "User SICK"} if user_wins else packaged[1])
    assert M._vendorsVersion == (user_version if user_wins else packaged[0])


def test_copies_compared_by_version(tmp_path):
    write(tmp_path, table(5, {1: "five"}))
    assert M._readVendorListEx(path=str(tmp_path)) == (5, {1: "five"})
    assert M._readVendorListEx(path=str(tmp_path / "missing")) == (0, None)


def test_without_user_dir_the_packaged_copy_is_read(vendors, monkeypatch):
    monkeypatch.setattr(M, "_userDir", None)
    M._readVendorList()
    assert M._vendors == M._readVendorListEx()[1]


def test_loaded_table_is_kept_until_cleared(vendors):
    M._readVendorList()
    write(vendors, table(99, {7: "Seven"}))
    assert B._vidToStr(7) == "vid 7"
    M.clearVendorList()
    assert (M._vendors, M._vendorsVersion) == ({}, 0)
    assert B._vidToStr(7) == "Seven" and M._vendorsVersion == 99


def test_no_copy_at_all(vendors, monkeypatch, tmp_path):
    monkeypatch.setattr(K, "__file__", str(tmp_path / "_KavrelBase.so"))
    M._readVendorList()
    assert M._vendors is None and M._vendorsVersion == 0
    assert B._vidToStr(26) == "vid 26" and B._vidToStr(26, "dflt") == "dflt"
    write(vendors, table(3, {26: "Back"}))
    assert B._vidToStr(26) == "Back"


@pytest.mark.parametrize("data, expected", [
    (table(4, {1: "a", 2: "b"}, ns=None), (4, {1: "a", 2: "b"})),
    (table(4, {1: "a"}, doc='<other:DocumentInfo xmlns:other="urn:x" Version="{v}"/>'), (4, {1: "a"})),
    (table(4, {}, doc='<DocumentInfo Version="{v}"/>', ns=None), (4, {})),
    (b'<T xmlns:doc="' + DOC.encode() + b'"><doc:DocumentInfo Version="2"/><Manufacturer ID="1"><ManufacturerInfo>'
     b'<ManufacturerName>a</ManufacturerName></ManufacturerInfo></Manufacturer><Manufacturer ID="1">'
     b'<ManufacturerInfo><ManufacturerName>b</ManufacturerName></ManufacturerInfo></Manufacturer>'
     b'<Manufacturer ID="3"/><Manufacturer ID="4"><ManufacturerInfo><ManufacturerName/></ManufacturerInfo>'
     b'</Manufacturer></T>', (2, {1: "b", 4: ""})),
])
def test_read_file_variants(tmp_path, data, expected):
    assert M._readVendorListEx(write(tmp_path, data)) == expected


@pytest.mark.parametrize("data, error", [
    (table(4, {1: "a"}, doc='<Other/><other:DocumentInfo xmlns:other="urn:x" Version="{v}"/>'), H.VarneloException),
    (b"<T/>", H.VarneloException),
    (b"<T><", ET.ParseError),
    (table(4, {1: "a"}, doc="<doc:DocumentInfo/>"), TypeError),
    (table("x", {1: "a"}), ValueError),
    (table(4, {"one": "a"}), ValueError),
])
def test_read_failures_leave_the_table(vendors, data, error):
    write(vendors, data)
    M._vendorsVersion = 7
    with pytest.raises(error) as err:
        M._readVendorList()
    if error is H.VarneloException:
        assert str(err.value) == "Could not find DocumentInfo in Vendor ID file"
    assert (M._vendors, M._vendorsVersion) == ({}, 7)


def test_delete_user_copy(vendors, monkeypatch):
    path = write(vendors, table(9, {1: "a"}))
    M._readVendorList()
    M.deleteUserVendorList()
    assert not os.path.exists(path) and M._vendorsVersion == 9
    M.deleteUserVendorList()
    monkeypatch.setattr(M, "_userDir", None)
    with pytest.raises(TypeError):
        M.deleteUserVendorList()


class Server:
    """A fake download server on the loopback address; answers every GET with `status` and `body`."""

    def __init__(self):
        self.status, self.body, self.paths = 200, b"", []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                self.wfile.write(outer.body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/share/Downloads/%s" % (self.httpd.server_address[1], NAME)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def server(vendors, monkeypatch, tmp_path):
    srv = Server()
    monkeypatch.setattr(M, "_vendorUrl", srv.url)
    # The system temporary folder of the download when there is no user folder.
    systmp = tmp_path / "systmp"
    systmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(systmp))
    srv.systmp = systmp
    yield srv
    srv.close()


def user_files(vendors):
    return sorted(os.listdir(vendors))


def test_update_installs_a_newer_table(server, vendors):
    server.body = table(1000, {26: "Newer SICK"})
    assert M._updateVendorList() is True
    assert server.paths == ["/share/Downloads/" + NAME]
    assert user_files(vendors) == [NAME]
    assert (M._vendorsVersion, M._vendors) == (1000, {26: "Newer SICK"})
    assert B._vidToStr(26) == "Newer SICK"
    # The same download again is not newer.
    assert M._updateVendorList() is False and user_files(vendors) == [NAME]


def test_update_check_only(server, vendors):
    server.body = table(1000, {26: "Newer SICK"})
    assert M._updateVendorList(checkOnly=True) is True
    assert user_files(vendors) == [] and M._vendorsVersion < 1000
    assert os.listdir(server.systmp) == []


def test_update_with_an_older_table(server, vendors):
    installed = write(vendors, table(500, {1: "kept"}))
    server.body = table(2, {1: "old"})
    assert M._updateVendorList() is False
    assert user_files(vendors) == [NAME] and M._vendors == {1: "kept"}
    with open(installed, "rb") as f:
        assert f.read() == table(500, {1: "kept"})


@pytest.mark.parametrize("status", [404, 500])
def test_update_http_error(server, vendors, status):
    write(vendors, table(500, {1: "kept"}))
    server.status, server.body = status, table(1000, {1: "error page"})
    with pytest.raises(H.VarneloException) as err:
        M._updateVendorList()
    assert str(err.value) == "Failed to download vendor ID table: HTTP status %d" % status
    assert user_files(vendors) == [NAME] and M._vendors == {}


def test_update_not_a_table(server, vendors):
    write(vendors, table(500, {1: "kept"}))
    server.body = b"<html>nothing here"
    with pytest.raises(ET.ParseError):
        M._updateVendorList()
    assert user_files(vendors) == [NAME]


def test_update_without_a_server(vendors, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(M, "_vendorUrl", "http://127.0.0.1:%d/%s" % (port, NAME))
    with pytest.raises(H.VarneloException) as err:
        M._updateVendorList()
    assert str(err.value).startswith("Failed to download vendor ID table: ")
    assert user_files(vendors) == []


def test_update_without_user_dir(server, monkeypatch):
    monkeypatch.setattr(M, "_userDir", None)
    server.body = table(1000, {1: "new"})
    assert M._updateVendorList(checkOnly=True) is True
    with pytest.raises(TypeError):
        M._updateVendorList()
    assert os.listdir(server.systmp) == []
