"""Every operation that takes a file name refuses one that is not a path with TypeError before it opens anything,
and closes no descriptor it did not open: a number is never taken for a descriptor."""

import os

import pytest

from sim_world import B, H, S
from tarnvik.base import _KavrelBase as FW


@pytest.fixture
def sim_master(monkeypatch, api):
    monkeypatch.setattr(B, "globalStat", H.Statistics([S.Sim]))
    drv = S.SimBaseDriver(options={"eventCheckPeriod": 0})
    m = drv.getMaster("sim", connect=True)
    yield m
    if m.connected():
        m.disconnect(force=True)
    drv.close()
    if B.commonDrivers.checkBaseDriverActive(S.SimBaseDriver):
        B.commonDrivers.removeBaseDriver(S.SimBaseDriver, force=True)


def _filesha256(value, master):
    return H.filesha256(value, None)


def _filesha256_by_keyword(value, master):
    return H.filesha256(filename=value)


def _vendor_list_file(value, master):
    return FW.IoddMasterDriver._readVendorListEx(value)


def _vendor_list_path(value, master):
    return FW.IoddMasterDriver._readVendorListEx(None, value)


def _stream_file(value, master):
    return master._preparePdStream(value, None, "")


OPERATIONS = [_filesha256, _filesha256_by_keyword, _vendor_list_file, _vendor_list_path, _stream_file]


@pytest.fixture
def descriptor(tmp_path):
    path = tmp_path / "held.bin"
    path.write_bytes(b"data")
    fd = os.open(path, os.O_RDWR)
    yield fd
    os.close(fd)


@pytest.mark.parametrize("op", OPERATIONS, ids=[op.__name__.lstrip("_") for op in OPERATIONS])
@pytest.mark.parametrize("kind", ["descriptor", "bool", "float", "list"])
def test_a_file_argument_that_is_not_a_path_is_refused_and_closes_nothing(op, kind, descriptor, sim_master):
    value = {"descriptor": descriptor, "bool": True, "float": 1.5, "list": ["x"]}[kind]
    stdout = os.fstat(1)
    with pytest.raises(TypeError) as e:
        op(value, sim_master)
    assert "must be a path" in str(e.value) and type(value).__name__ in str(e.value)
    os.fstat(descriptor)  # still open
    assert os.fstat(1) == stdout
    assert os.read(descriptor, 4) == b"data"


def test_a_stream_file_refused_leaves_the_stream_as_it_was(sim_master):
    table = getattr(sim_master, "_pdTable", None)
    with pytest.raises(TypeError):
        sim_master._preparePdStream(3, None, "")
    assert getattr(sim_master, "_pdTable", None) is table
    assert sim_master._pdFile is None


@pytest.mark.parametrize("path_kind", [str, os.fsencode, lambda p: __import__("pathlib").Path(p)],
                         ids=["str", "bytes", "PathLike"])
def test_a_path_of_each_kind_is_taken(tmp_path, path_kind):
    path = tmp_path / "f.bin"
    path.write_bytes(b"abc")
    import hashlib
    assert H.filesha256(path_kind(str(path))) == hashlib.sha256(b"abc").digest()
